"""A login that a database end refuses reads alike on every road: a
RuntimeError "connect: {kind} {source|destination}: " and then the server's
own words, for PostgreSQL, MySQL and ClickHouse, as source and as
destination, in bulk modes, in log_based and in a read; the password never
shows."""
from __future__ import annotations

import pytest

import _quarry

WRONG = "Wr0ngPassw0rd"
TABLE = "login_t"

# What each server says when it refuses the login.
SAID = {
    "postgres": 'password authentication failed for user "quarry"',
    "mysql": "ERROR 1045 (28000): Access denied for user 'quarry'@'127.0.0.1' (using password: YES)",
    "clickhouse": "403 Forbidden: Code: 516. DB::Exception: quarry: Authentication failed: password is incorrect, "
                  "or there is no user with such name. (AUTHENTICATION_FAILED)",
}


@pytest.fixture(scope="module")
def ends(pg, mariadb, clickhouse):
    """Each kind's URL with the right password and with a wrong one; a table
    `login_t` at each, so that nothing but the login stops a run."""
    pg.create_database("login_db")
    pg.execute(f"CREATE TABLE {TABLE} (id bigint PRIMARY KEY, v text)", db="login_db")
    pg.execute(f"INSERT INTO {TABLE} VALUES (1, 'a')", db="login_db")
    mariadb.create_database("login_db")
    mariadb.execute(f"CREATE TABLE {TABLE} (id BIGINT PRIMARY KEY, v TEXT)", db="login_db")
    mariadb.execute(f"INSERT INTO {TABLE} VALUES (1, 'a')", db="login_db")
    clickhouse.create_database("login_db")
    clickhouse.sql(f"CREATE TABLE {TABLE} (id Int64, v String) ENGINE = MergeTree ORDER BY id", "login_db")
    clickhouse.sql(f"INSERT INTO {TABLE} VALUES (1, 'a')", "login_db")
    good = {
        "postgres": pg.url(db="login_db", sslmode="disable"),
        "mysql": mariadb.url(db="login_db"),
        "clickhouse": clickhouse.url("login_db"),
    }
    bad = {
        "postgres": f"postgres://quarry:{WRONG}@127.0.0.1:{pg.port}/login_db?sslmode=disable",
        "mysql": f"mysql://quarry:{WRONG}@127.0.0.1:{mariadb.port}/login_db",
        "clickhouse": clickhouse.url("login_db", password=WRONG),
    }
    yield good, bad
    pg.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                "WHERE slot_name LIKE 'quarry_%' AND NOT active")


# (call, source kind, destination kind, mode, the end that refuses)
CASES = [
    ("transfer", "postgres", "mysql", "replace", "source"),
    ("transfer", "mysql", "postgres", "replace", "source"),
    ("transfer", "clickhouse", "clickhouse", "replace", "source"),
    ("transfer", "mysql", "postgres", "append", "destination"),
    ("transfer", "postgres", "mysql", "append", "destination"),
    ("transfer", "postgres", "clickhouse", "replace", "destination"),
    ("transfer_many", "postgres", "mysql", "replace", "destination"),
    ("transfer_many", "postgres", "clickhouse", "replace", "destination"),
    ("transfer", "postgres", "mysql", "log_based", "source"),
    ("transfer", "mysql", "postgres", "log_based", "source"),
    ("transfer", "postgres", "postgres", "log_based", "destination"),
    ("transfer", "postgres", "mysql", "log_based", "destination"),
    ("transfer", "postgres", "clickhouse", "log_based", "destination"),
    ("transfer", "mysql", "mysql", "log_based", "destination"),
    ("transfer_many", "postgres", "mysql", "log_based", "destination"),
    ("read", "postgres", None, None, "source"),
    ("read", "mysql", None, None, "source"),
]


@pytest.mark.parametrize("fn, src, dst, mode, refusing", CASES,
                         ids=[f"{f}-{s}-{d}-{m}-{r}" for f, s, d, m, r in CASES])
def test_a_refused_login_reads_alike_at_every_end(ends, fn, src, dst, mode, refusing):
    good, bad = ends
    kind = src if refusing == "source" else dst
    src_url = (bad if refusing == "source" else good)[src]
    dst_url = (bad if refusing == "destination" else good).get(dst)
    kwargs = {"cursor": "id"} if mode == "append" else {}
    message = "the call ran"
    try:
        if fn == "read":
            _quarry.read(src_url, TABLE)
        elif fn == "transfer":
            _quarry.transfer(src_url, dst_url, TABLE, mode=mode, dest_table=f"into_{src}", **kwargs)
        else:
            # A destination that connects only per table fails that table.
            _elapsed, _budget, [(_name, _rows, _ms, _lanes, message)] = _quarry.transfer_many(
                src_url, dst_url, tables=[TABLE], mode=mode, **kwargs)
    except RuntimeError as e:
        assert type(e) is RuntimeError
        message = str(e)
    assert message.startswith(f"connect: {kind} {refusing}: "), message
    assert SAID[kind] in message, message
    assert WRONG not in message
