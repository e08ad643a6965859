"""Fixtures of the engine's own MySQL client tests: `my_probe` runs the test
program that drives one client connection and returns its output."""
from __future__ import annotations

import os
import subprocess
import time

import pytest


@pytest.fixture(scope="session")
def my_probe(quarry_build_dir):
    binary = quarry_build_dir / "my_probe"
    if not binary.exists():
        pytest.skip("my_probe not built")

    # The same result reader as the PostgreSQL probe's; imported here, once
    # pytest has loaded that fixture module itself.
    from support.fixtures_pgwire import ProbeResult

    def run(url: str, *args: str, env: dict[str, str] | None = None, timeout: float = 60) -> ProbeResult:
        full_env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
        full_env.update(env or {})
        t0 = time.monotonic()
        res = subprocess.run([str(binary), url, *args], capture_output=True, text=True,
                             timeout=timeout, env=full_env)
        assert res.returncode == 0, res.stderr
        return ProbeResult(res.stdout.splitlines(), res.stderr, time.monotonic() - t0)

    return run
