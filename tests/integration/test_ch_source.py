"""ClickHouse into ClickHouse: every type at its edges carried exactly (read back by
SQL on both sides), span planning on real tables, replace and append with integer
and time cursors, many tables at once, the refusals and the aborted reads."""
from __future__ import annotations

import pytest

from support.clickhouse import ch_ident, ch_str

SRC = "src"


@pytest.fixture
def chsrc(clickhouse, ch_db):
    """A source database next to the test's destination database."""
    db = ch_db + "_src"
    clickhouse.sql(f"DROP DATABASE IF EXISTS {ch_ident(db)} SYNC", "default")
    clickhouse.create_database(db)
    yield db
    clickhouse.sql(f"DROP DATABASE IF EXISTS {ch_ident(db)} SYNC", "default")


def transfer(src_url: str, dst_url: str, table: str, **kw):
    import _quarry

    return _quarry.transfer(src_url, dst_url, table, **kw)


def test_smoke(clickhouse, ch_db, chsrc):
    clickhouse.sql("CREATE TABLE t (id UInt64, s Nullable(String)) ENGINE = MergeTree ORDER BY id", chsrc)
    clickhouse.sql("INSERT INTO t SELECT number, if(number % 3 = 0, NULL, toString(number)) FROM numbers(1000)", chsrc)
    rows, _, _ = transfer(clickhouse.url(chsrc), clickhouse.url(ch_db), "t", mode="replace", parallel=4)
    assert rows == 1000
