"""Fixtures of the GitHub tests: the local GitHub (support.github: the API and
the raw-contents server) for the session.

Outside the `github` fixture no test can reach the real service or carry a
real token: for the whole session both base-URL settings point at a port of
127.0.0.1 that nothing listens on, and GITHUB_TOKEN and GH_TOKEN are unset.
"""
from __future__ import annotations

import os

import pytest

from support import procs

TOKEN_VARS = ("GITHUB_TOKEN", "GH_TOKEN")


@pytest.fixture(scope="session", autouse=True)
def _github_unreachable():
    saved = {k: os.environ.get(k) for k in ("QUARRY_GITHUB_API_URL", "QUARRY_GITHUB_RAW_URL", *TOKEN_VARS)}
    nowhere = f"http://127.0.0.1:{procs.free_port()}"
    os.environ["QUARRY_GITHUB_API_URL"] = nowhere
    os.environ["QUARRY_GITHUB_RAW_URL"] = nowhere
    for k in TOKEN_VARS:
        os.environ.pop(k, None)
    yield
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


@pytest.fixture(scope="session")
def github_peer():
    """The peer (support.github.GithubPeer), in threads of this process."""
    from support.github import GithubPeer

    peer = GithubPeer().start()
    yield peer
    peer.stop()


class GithubSession:
    """The peer as one test sees it: its base URLs in the environment, and a
    token set (and accepted by the peer) only when the test asks."""

    def __init__(self, peer, monkeypatch):
        self.peer = peer
        self._mp = monkeypatch
        monkeypatch.setenv("QUARRY_GITHUB_API_URL", peer.api)
        monkeypatch.setenv("QUARRY_GITHUB_RAW_URL", peer.raw)

    def __getattr__(self, name):
        return getattr(self.peer, name)

    def use_token(self, token: str, var: str = "GITHUB_TOKEN", accepted: bool = True,
                  require: str = "none") -> None:
        """Sets `var` to `token`; the peer accepts it unless told otherwise."""
        self._mp.setenv(var, token)
        self.peer.auth(tokens=[token] if accepted else [], require=require)


@pytest.fixture
def github(github_peer, monkeypatch):
    """The session's peer, cleared of its log, faults and switches."""
    github_peer.reset()
    yield GithubSession(github_peer, monkeypatch)
    github_peer.reset()


class GhApiEndpoint:
    """The "github+api" endpoint of the route matrix (source only): a table's
    rows are (number, updated_at) pairs, each made into an object of the
    table's list endpoint by support.github.item; `rows` gives them back."""

    LISTS = {"issues": "issues", "issue_comments": "issues/comments", "commits": "commits"}

    def __init__(self, session):
        self.session = session
        self.items: dict[str, list] = {}

    def url(self) -> str:
        return "github+api://acme/route"

    def _publish(self) -> None:
        self.session.repo("acme", "route", items={self.LISTS[t]: rows for t, rows in self.items.items()})

    def create(self, table) -> None:
        self.items[table.name] = []
        self.insert(table, table.rows)

    def insert(self, table, rows) -> None:
        from support.github import item

        path = self.LISTS[table.name]
        self.items[table.name] += [item(path, n, at) for n, at in rows]
        self._publish()

    def rows(self, name: str) -> list[tuple]:
        return sorted((o["number"], o["updated_at"]) for o in self.items[name])


@pytest.fixture
def gh_api_endpoint(github):
    return GhApiEndpoint(github)
