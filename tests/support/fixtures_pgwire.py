"""Fixtures of the engine's own PostgreSQL client tests: `pgwire_probe` runs
the test program that drives one client connection and returns its output."""
from __future__ import annotations

import os
import subprocess
import time
from dataclasses import dataclass

import pytest


@dataclass
class ProbeResult:
    lines: list[str]
    stderr: str
    seconds: float

    @property
    def errors(self) -> list[str]:
        return [line.split(" ", 2)[2] for line in self.lines if line.startswith("error ")]

    @property
    def error(self) -> str:
        assert self.errors, f"no error in {self.lines!r}"
        return self.errors[0]

    @property
    def error_kind(self) -> str:
        return next(line.split(" ", 2)[1] for line in self.lines if line.startswith("error "))

    @property
    def connected(self) -> bool:
        return "connected" in self.lines

    @property
    def rows(self) -> list[str]:
        return [line[4:] for line in self.lines if line.startswith("row ")]

    @property
    def copies(self) -> list[str]:
        return [line[5:] for line in self.lines if line.startswith("copy ")]


def _runner(binary, keep_env):
    """Runs `binary URL ARGS...` with the environment entries `keep_env` accepts."""
    def run(url: str, *args: str, env: dict[str, str] | None = None, timeout: float = 120) -> ProbeResult:
        full_env = {k: v for k, v in os.environ.items() if keep_env(k)}
        full_env.update(env or {})
        t0 = time.monotonic()
        res = subprocess.run([str(binary), url, *args], capture_output=True, text=True,
                             timeout=timeout, env=full_env)
        assert res.returncode == 0, res.stderr
        return ProbeResult(res.stdout.splitlines(), res.stderr, time.monotonic() - t0)

    return run


@pytest.fixture(scope="session")
def pgwire_probe(quarry_build_dir):
    binary = quarry_build_dir / "pgwire_probe"
    if not binary.exists():
        pytest.skip("pgwire_probe not built")
    return _runner(binary, lambda k: k not in ("QUARRY_ALLOW_INSECURE_AUTH", "QUARRY_DECODE_WORKMEM",
                                                "SSL_CERT_FILE"))


@pytest.fixture(scope="session")
def pgrepl_probe(quarry_build_dir):
    """Runs the replication-stream probe: `run(url, *actions, env=..., timeout=...)`."""
    binary = quarry_build_dir / "pgrepl_probe"
    if not binary.exists():
        pytest.skip("pgrepl_probe not built")
    return _runner(binary, lambda k: not k.startswith("QUARRY_") and k != "SSL_CERT_FILE")


@pytest.fixture(scope="session")
def drain_probe(quarry_build_dir):
    """Runs the change-stream drain probe: `run(url, *actions, env=..., timeout=...)`."""
    binary = quarry_build_dir / "drain_probe"
    if not binary.exists():
        pytest.skip("drain_probe not built")
    return _runner(binary, lambda k: not k.startswith("QUARRY_") and k != "SSL_CERT_FILE")


@pytest.fixture(scope="session")
def follow_probe(quarry_build_dir):
    """Runs the follow-loop probe: `run(url, slot, pub, resume, target, tables, *options, env=..., timeout=...)`."""
    binary = quarry_build_dir / "follow_probe"
    if not binary.exists():
        pytest.skip("follow_probe not built")
    return _runner(binary, lambda k: not k.startswith("QUARRY_") and k != "SSL_CERT_FILE")
