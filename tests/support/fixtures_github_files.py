"""Fixtures of the repository-file source: the local GitHub stand-in and the
probe program that drives one source of the engine against it."""
from __future__ import annotations

import os
import subprocess

import pytest

from support.github_files import GithubFilesPeer

# Variables that would change what the probe does unless a test sets them.
_CLEARED = ("GITHUB_TOKEN", "GH_TOKEN", "QUARRY_HTTP_CONNECT_TIMEOUT", "QUARRY_HTTP_READ_TIMEOUT",
            "QUARRY_GITHUB_API_URL", "QUARRY_GITHUB_RAW_URL", "http_proxy", "https_proxy", "HTTP_PROXY",
            "HTTPS_PROXY", "ALL_PROXY", "all_proxy")


@pytest.fixture
def github_files_peer():
    peer = GithubFilesPeer()
    yield peer
    peer.stop()


@pytest.fixture
def github_files_probe(quarry_build_dir, github_files_peer):
    binary = quarry_build_dir / "github_files_probe"
    if not binary.exists():
        pytest.skip("github_files_probe not built")

    def run(url: str, *actions: str, env: dict[str, str] | None = None, timeout: float = 60) -> list[str]:
        full = {k: v for k, v in os.environ.items() if k not in _CLEARED}
        # Anything that is not the stand-in is unreachable: a stray request to
        # the real service goes to a proxy that refuses it.
        full.update({"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
                     "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"})
        full.update(github_files_peer.env())
        full.update(env or {})
        res = subprocess.run([str(binary), url, *actions], capture_output=True, text=True, timeout=timeout,
                             env=full)
        assert res.returncode == 0, res.stdout + res.stderr
        return res.stdout.splitlines()

    return run
