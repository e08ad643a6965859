"""Fixtures of the Google Sheets source: one local Sheets peer (support.sheets)
for the session, with QUARRY_SHEETS_URL pointing at it while a test uses it.

Outside those tests QUARRY_SHEETS_URL names a 127.0.0.1 port nothing listens
on, so a test that forgets the fixture fails at once and never reaches the
real service."""
from __future__ import annotations

import os

import pytest

from support.procs import free_port

os.environ["QUARRY_SHEETS_URL"] = f"http://127.0.0.1:{free_port()}"


@pytest.fixture(scope="session")
def sheets_peer():
    from support.sheets import SheetsPeer

    peer = SheetsPeer().start()
    yield peer
    peer.stop()


@pytest.fixture
def sheets(sheets_peer, monkeypatch):
    """The peer with no spreadsheets, faults or log."""
    sheets_peer.reset()
    monkeypatch.setenv("QUARRY_SHEETS_URL", sheets_peer.base)
    monkeypatch.delenv("QUARRY_GSHEETS_PAGE_ROWS", raising=False)
    return sheets_peer


class SheetsEndpoint:
    """The route-matrix source side: each table a tab of one spreadsheet, its
    generic columns all text."""

    def __init__(self, peer):
        self.peer = peer

    def url(self) -> str:
        return self.peer.url("routes")

    @staticmethod
    def _cells(row) -> list[str]:
        return ["" if v is None else str(v) for v in row]

    def create(self, table) -> None:
        self.peer.add("routes", table.name, [[c for c, _ in table.columns]] + [self._cells(r) for r in table.rows])

    def insert(self, table, rows) -> None:
        with self.peer.lock:
            tab = next(t for t in self.peer.books["routes"] if t.title == table.name)
            tab.cells.extend(self._cells(r) for r in rows)

    def rows(self, name: str) -> list[tuple]:
        with self.peer.lock:
            tab = next(t for t in self.peer.books["routes"] if t.title == name)
            width = len(tab.cells[0])
            out = [tuple((list(r) + [""] * width)[:width]) for r in tab.cells[1:]]
        return sorted((tuple(None if c == "" else c for c in r) for r in out), key=repr)


@pytest.fixture
def gs_endpoint(sheets):
    return SheetsEndpoint(sheets)
