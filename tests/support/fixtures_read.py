"""Fixtures of the columnar read: a source database of its own on the
private server, and a helper that watches the server for a read's COPY."""
from __future__ import annotations

import time

import pytest

from support.fixtures_pg_road import PgDatabase


@pytest.fixture(scope="session")
def read_db(pg):
    """A fresh database for the read tests; tables are made per test."""
    pg.create_database("read_src")
    return PgDatabase(pg, "read_src")


def copies_running(db: PgDatabase, table: str) -> int:
    """Server sessions (other than this one) running a COPY of `table`."""
    return db.one(
        "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND datname = current_database() "
        "AND state = 'active' AND upper(left(query, 4)) = 'COPY' AND position(%s in query) > 0", (table,))


def wait_until(check, what: str, limit: float = 30.0) -> None:
    """Polls `check` until it holds; fails naming `what` after `limit` seconds."""
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            pytest.fail(f"still waiting for: {what}")
        time.sleep(0.05)
