"""Fixtures of change capture between two PostgreSQL servers: a test module
that makes and drops replication slots gets a source and a destination
server of its own."""
from __future__ import annotations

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
