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


def csv_bytes(columns, rows) -> bytes:
    """A CSV file as the source reads it: a header, then one record per row;
    None is an empty field (NULL), every other value its text."""
    import csv
    import io

    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(columns)
    for r in rows:
        w.writerow(["" if v is None else str(v) for v in r])
    return out.getvalue().encode()


class GithubFilesEndpoint:
    """The route-matrix endpoint of the "github" kind: each table is a CSV file
    data/<name>.csv of the repository route/files on the stand-in."""

    def __init__(self, peer: GithubFilesPeer, monkeypatch):
        self.peer = peer
        self.repo = peer.add_repo("route", "files")
        self.files: dict[str, bytes] = {}
        for k, v in {**peer.env(), "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"}.items():
            monkeypatch.setenv(k, v)
        for k in ("GITHUB_TOKEN", "GH_TOKEN"):
            monkeypatch.delenv(k, raising=False)

    def url(self) -> str:
        return "github://route/files/data"

    def create(self, table) -> None:
        self.files[f"data/{table.name}.csv"] = csv_bytes([c for c, _ in table.columns], table.rows)
        self.repo.commit(self.files)

    def insert(self, table, rows) -> None:
        raise AssertionError("github tables load in mode replace only")

    def rows(self, name: str) -> list[tuple]:
        import csv
        import io

        text = self.files[f"data/{name}.csv"].decode()
        records = list(csv.reader(io.StringIO(text, newline="")))[1:]
        return sorted((tuple(v if v != "" else None for v in r) for r in records), key=repr)


@pytest.fixture
def github_endpoint(github_files_peer, monkeypatch):
    return GithubFilesEndpoint(github_files_peer, monkeypatch)
