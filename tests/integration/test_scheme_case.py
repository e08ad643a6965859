"""A URL's scheme is read in any letter case (RFC 3986), on every road:
bulk transfers of one table and of several, log_based from either source
(with slot groups too), and reads."""
from __future__ import annotations

import pyarrow as pa
import pytest

import _quarry

TABLES = ["case_a", "case_b"]


def spelt(url: str, scheme: str) -> str:
    return scheme + url[url.index("://"):]


@pytest.fixture(scope="module")
def ends(pg, mariadb, clickhouse):
    pg.create_database("case_src")
    mariadb.create_database("case_src")
    for t in TABLES:
        pg.execute(f"CREATE TABLE {t} (id bigint PRIMARY KEY, v text)", db="case_src")
        pg.execute(f"INSERT INTO {t} SELECT g, 'v' || g FROM generate_series(1, 5) g", db="case_src")
        mariadb.execute(f"CREATE TABLE {t} (id BIGINT PRIMARY KEY, v TEXT)", db="case_src")
        mariadb.execute(f"INSERT INTO {t} VALUES (1, 'a'), (2, 'b')", db="case_src")
    yield {"postgres": pg.url(db="case_src", sslmode="disable"), "mysql": mariadb.url(db="case_src")}
    pg.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
               "WHERE slot_name LIKE 'quarry_%' AND NOT active")


@pytest.fixture
def dst(pg, mariadb, clickhouse, ch_db):
    """A fresh destination of each kind."""
    pg.create_database("case_dst")
    mariadb.create_database("case_dst")
    return {"postgres": pg.url(db="case_dst", sslmode="disable"), "mysql": mariadb.url(db="case_dst"),
            "clickhouse": clickhouse.url(ch_db)}


CASES = [
    ("transfer", "POSTGRES", "MySQL", "replace", {}),
    ("transfer", "PostgreSQL", "CLICKHOUSE", "replace", {}),
    ("transfer", "MYSQL", "Postgres", "append", {"cursor": "id"}),
    ("transfer_many", "Postgres", "MYSQL", "replace", {}),
    ("transfer", "POSTGRES", "MySQL", "log_based", {}),
    ("transfer", "MySQL", "POSTGRESQL", "log_based", {}),
    ("transfer_many", "POSTGRES", "MYSQL", "log_based", {"slots": 2}),
    ("read", "POSTGRES", None, None, {}),
    ("read", "MySQL", None, None, {}),
]


@pytest.mark.parametrize("fn, src_scheme, dst_scheme, mode, kwargs", CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}-{c[3]}" for c in CASES])
def test_a_scheme_is_read_in_any_letter_case(ends, dst, fn, src_scheme, dst_scheme, mode, kwargs):
    src_kind = "mysql" if src_scheme.lower() == "mysql" else "postgres"
    src_url = spelt(ends[src_kind], src_scheme)
    if fn == "read":
        rows = pa.RecordBatchReader.from_stream(_quarry.read(src_url, TABLES[0])).read_all().num_rows
        assert rows == (5 if src_kind == "postgres" else 2)
        return
    dst_kind = "postgres" if dst_scheme.lower().startswith("postgres") else dst_scheme.lower()
    dst_url = spelt(dst[dst_kind], dst_scheme)
    want = 5 if src_kind == "postgres" else 2
    if fn == "transfer":
        assert _quarry.transfer(src_url, dst_url, TABLES[0], mode=mode, **kwargs)[0] == want
    else:
        _elapsed, _budget, results = _quarry.transfer_many(src_url, dst_url, tables=TABLES, mode=mode, **kwargs)
        assert [(r[0], r[1], r[4]) for r in sorted(results)] == [(t, want, None) for t in TABLES], results
