"""Fixtures of the HTTP client tests: a scripted local server, ports that
never answer, and `http_probe`, which runs the test program that drives one
client of the engine."""
from __future__ import annotations

import os
import subprocess
from dataclasses import dataclass

import pytest

from support.httppeer import HttpPeer, MutePort, SilentPort

# Variables of the client's environment that a test sets only on purpose.
_CLIENT_VARS = ("QUARRY_HTTP_CONNECT_TIMEOUT", "QUARRY_HTTP_READ_TIMEOUT", "http_proxy", "https_proxy",
                "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy")


@dataclass
class HttpProbeResult:
    lines: list[str]
    stderr: str

    def first(self, prefix: str) -> str:
        for line in self.lines:
            if line.startswith(prefix + " ") or line.startswith(prefix + "="):
                return line[len(prefix) + 1:]
        raise AssertionError(f"no {prefix!r} line in {self.lines!r}")

    @property
    def errors(self) -> list[str]:
        return [line.split(" ", 2)[2] for line in self.lines if line.startswith("error ")]

    @property
    def statuses(self) -> list[str]:
        return [line[7:] for line in self.lines if line.startswith("status ")]


def probe_env(env: dict[str, str] | None = None) -> dict[str, str]:
    full = {k: v for k, v in os.environ.items() if k not in _CLIENT_VARS}
    full["NO_PROXY"] = full["no_proxy"] = "127.0.0.1,localhost"
    full.update(env or {})
    return full


@pytest.fixture(scope="session")
def http_probe_bin(quarry_build_dir):
    binary = quarry_build_dir / "http_probe"
    if not binary.exists():
        pytest.skip("http_probe not built")
    return binary


@pytest.fixture
def http_probe(http_probe_bin):
    def run(*args: str, env: dict[str, str] | None = None, timeout: float = 60) -> HttpProbeResult:
        res = subprocess.run([str(http_probe_bin), *args], capture_output=True, text=True,
                             timeout=timeout, env=probe_env(env))
        assert res.returncode == 0, res.stdout + res.stderr
        return HttpProbeResult(res.stdout.splitlines(), res.stderr)

    return run


@pytest.fixture
def http_peer():
    peer = HttpPeer()
    yield peer
    peer.close()


@pytest.fixture
def silent_port():
    port = SilentPort()
    yield port.port
    port.close()


@pytest.fixture
def mute_port():
    port = MutePort()
    yield port.port
    port.close()


SCOPE = "https://www.googleapis.com/auth/devstorage.read_write"


@pytest.fixture(scope="session")
def gcp_account():
    """A service account whose key pair is made for this test session only."""
    from support.oauthfake import ServiceAccount

    return ServiceAccount.generate("loader@quarry-test.iam.gserviceaccount.com")


@pytest.fixture
def oauth_fake(gcp_account):
    from support.oauthfake import OAuthFake

    fake = OAuthFake(scopes={SCOPE}).start()
    fake.accounts[gcp_account.email] = gcp_account
    yield fake
    fake.stop()
