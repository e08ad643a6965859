"""Fixtures of change capture between two PostgreSQL servers: a test module
that makes and drops replication slots gets a source and a destination
server of its own."""
from __future__ import annotations

import threading

import pytest

from support import pg as pgmod


@pytest.fixture(scope="module")
def cdc_src(test_ca):
    """A source server of the module's own; a commit is in the WAL when its statement returns."""
    s = pgmod.start(test_ca)
    s.execute("ALTER SYSTEM SET synchronous_commit = on")
    s.execute("SELECT pg_reload_conf()")
    yield s
    s.stop()


@pytest.fixture(scope="module")
def cdc_dst(test_ca):
    s = pgmod.start(test_ca)
    yield s
    s.stop()


def writer(srv, tables: list[str], stop: threading.Event, start: int) -> threading.Thread:
    """Transactions that insert, update and delete rows of every (id, v) table in `tables` at once, until
    stopped; the rows inserted are numbered from `start`."""
    def run():
        i = start
        with srv.connect() as c:
            while not stop.is_set():
                with c.transaction():
                    for t in tables:
                        c.execute(f"INSERT INTO {t} VALUES (%s, 'w')", (i,))
                        c.execute(f"UPDATE {t} SET v = v || '+' WHERE id = %s", (i - 7,))
                        c.execute(f"DELETE FROM {t} WHERE id = %s", (i - 13,))
                i += 1
    t = threading.Thread(target=run)
    t.start()
    return t
