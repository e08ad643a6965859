"""Fixtures of the ClickHouse tests: one local ClickHouse peer (support.clickhouse)
for the session, and a fresh database per test that asks for one."""
from __future__ import annotations

import re

import pytest


@pytest.fixture(scope="session")
def clickhouse(test_ca):
    """The peer (support.clickhouse.ChPeer), in a process of its own."""
    from support.clickhouse import ChPeer

    peer = ChPeer(test_ca).start()
    yield peer
    peer.stop()


@pytest.fixture
def ch_db(clickhouse, request):
    """A fresh database named after the test; the peer's log and counted faults cleared."""
    name = "t_" + re.sub(r"[^0-9A-Za-z_]", "_", request.node.name)[:60]
    clickhouse.reset()
    clickhouse.create_database(name)
    yield name
    clickhouse.reset()
    clickhouse.sql(f"DROP DATABASE IF EXISTS `{name}` SYNC", "default")
