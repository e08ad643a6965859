"""PostgreSQL and MariaDB into the local BigQuery peer: values of every type on
the Parquet and the gzip CSV lane, replace and append with the state rows,
the staging tables, the peer guard, and the upload faults the loader must
survive or refuse."""
from __future__ import annotations

import datetime as dt
import json
import threading
import time
from decimal import Decimal

import pytest

import _quarry
from support.fixtures_bq_dst import dataset_url, set_faults

DS = "lake"


def url(peer, **params) -> str:
    return dataset_url(peer, DS) + "".join(f"&{k}={v}" for k, v in params.items())


fault = set_faults


def rows(peer, sql):
    return peer.fetch(sql)


def tables(peer) -> list[str]:
    with peer.lock:
        return sorted(r[0] for r in peer.db.execute(
            "SELECT table_name FROM duckdb_tables() WHERE schema_name = ?", [DS]).fetchall())


def working(peer) -> list[str]:
    return [t for t in tables(peer) if "__quarry_" in t]


def formats(peer) -> set[str]:
    with peer.lock:
        return {j.config["load"]["sourceFormat"] for j in peer.jobs.values()
                if "load" in j.config and j.config["load"]["sourceFormat"] != "NEWLINE_DELIMITED_JSON"}


def state(peer, table):
    if "_quarry_state" not in tables(peer):
        return []
    return rows(peer, f"SELECT source_id, cursor_col, watermark, mode, last_rows FROM {DS}._quarry_state "
                      f"WHERE dest_table = '{table}' ORDER BY synced_at")


def fill(src, table: str, n: int) -> None:
    src.execute(f'DROP TABLE IF EXISTS "{table}"')
    src.execute(f'CREATE TABLE "{table}" (id bigint PRIMARY KEY, pad text)')
    src.execute(f"INSERT INTO \"{table}\" SELECT g, repeat('x', 40) FROM generate_series(1, {n}) g")


PG_TYPES = ("id int PRIMARY KEY, i2 smallint, i8 bigint, n numeric(38,9), r real, d double precision, b boolean, "
            "day date, ts timestamp(6), tz timestamptz, u uuid, j jsonb, t text")
PG_ROWS = ("(1, -32768, -9223372036854775808, -12345678901234567890123456789.123456789, 1.5, -2.25e300, true, "
           "'2024-02-29', '2024-02-29 23:59:59.999999', '2024-01-01 12:00:00.5+02', "
           "'6f1c1c02-2f5b-4d51-9a35-1d7b8f1e6e11', '{\"a\": [1, \"x\"]}', E'tab\\there\\n,\"q\" \\u00e9'), "
           "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), (3, 32767, "
           "9223372036854775807, 0, 0, 0, false, '1000-01-01', '1970-01-01 00:00:00', "
           "'1970-01-01 00:00:00.000001+00', '00000000-0000-0000-0000-000000000000', '[]', '')")


# The BigQuery type of every column; the text lane selects a boolean as 1 or 0.
PG_FIELDS = {"id": "INT64", "i2": "INT64", "i8": "INT64", "n": "NUMERIC", "r": "FLOAT64", "d": "FLOAT64",
             "b": "BOOL", "day": "DATE", "ts": "DATETIME", "tz": "TIMESTAMP", "u": "STRING", "j": "STRING",
             "t": "STRING"}


@pytest.mark.parametrize("parallel, fmt, field_b, flags", [(8, "PARQUET", "BOOL", (True, False)),
                                                           (3, "CSV", "INT64", (1, 0))])
def test_postgres_types_read_back_equal_on_both_lanes(road, bq, parallel, fmt, field_b, flags):
    src, _ = road
    src.execute(f"CREATE TABLE every ({PG_TYPES})")
    src.execute(f"INSERT INTO every VALUES {PG_ROWS}")
    got_rows, _ms, lanes = _quarry.transfer(src.url(), url(bq), "every", parallel=parallel)
    assert got_rows == 3 and lanes >= 1
    assert formats(bq) == {fmt}
    got = rows(bq, f"SELECT * FROM {DS}.every ORDER BY id")
    assert got[0][:8] == (1, -32768, -9223372036854775808, Decimal("-12345678901234567890123456789.123456789"),
                          1.5, -2.25e300, True, dt.date(2024, 2, 29))
    assert got[0][8] == dt.datetime(2024, 2, 29, 23, 59, 59, 999999)
    assert got[0][9] == dt.datetime(2024, 1, 1, 10, 0, 0, 500000, tzinfo=dt.timezone.utc)
    assert got[0][10:] == ("6f1c1c02-2f5b-4d51-9a35-1d7b8f1e6e11", '{"a": [1, "x"]}', 'tab\there\n,"q" é')
    assert got[1] == (2,) + (None,) * 12
    assert got[2][:10] == (3, 32767, 9223372036854775807, Decimal(0), 0.0, 0.0, False, dt.date(1000, 1, 1),
                           dt.datetime(1970, 1, 1), dt.datetime(1970, 1, 1, 0, 0, 0, 1, tzinfo=dt.timezone.utc))
    # An empty text stays apart from NULL.
    assert got[2][10:] == ("00000000-0000-0000-0000-000000000000", "[]", "")
    fields = {f["name"]: f["type"] for f in bq.tables[(DS, "every")]["fields"]}
    assert fields == {**PG_FIELDS, "b": field_b}
    assert [(type(r[6]), r[6]) for r in (got[0], got[2])] == [(type(f), f) for f in flags]
    assert working(bq) == []


# Columns the Parquet lane cannot hold, so that 8 workers load gzip CSV too:
# (name, declaration, BigQuery type, [(SQL literal, read back) of rows 1 and 3]).
TEXT_LANE = [
    ("w", "numeric(40,2)", "BIGNUMERIC", [("12345678901234567890123456789012345678.99",
                                           Decimal("12345678901234567890123456789012345678.99")),
                                          ("0", Decimal(0))]),
    ("f", "numeric(38,12)", "BIGNUMERIC", [("1.000000000001", Decimal("1.000000000001")), ("0", Decimal(0))]),
    ("x", "numeric(50,2)", "STRING", [("123456789012345678901234567890123456789012345678.01",
                                       "123456789012345678901234567890123456789012345678.01"), ("0", "0.00")]),
    # Without a declared precision every digit stays: no float carries them.
    ("un", "numeric", "BIGNUMERIC", [("12345678901234567.89", Decimal("12345678901234567.89")),
                                     ("-0.00000000000000000000000000000000000001",
                                      Decimal("-0.00000000000000000000000000000000000001"))]),
    ("huge", "numeric(90,2)", "BIGNUMERIC", [("-578960446186580977117854925043439539266.34",
                                             Decimal("-578960446186580977117854925043439539266.34")),
                                            ("1.50", Decimal("1.5"))]),
    # The text lane carries bytea as PostgreSQL's hex text.
    ("raw", "bytea", "STRING", [("'\\x00ff0a2c225c4e'::bytea", "\\x00ff0a2c225c4e"), ("''::bytea", "\\x")]),
]


def test_wide_decimals_numeric_and_bytea_take_the_csv_lane(road, bq):
    src, _ = road
    src.execute(f"CREATE TABLE wide (id int PRIMARY KEY, {', '.join(f'{n} {decl}' for n, decl, _, _ in TEXT_LANE)})")
    literal = [", ".join(vals[k][0] for _, _, _, vals in TEXT_LANE) for k in (0, 1)]
    src.execute(f"INSERT INTO wide VALUES (1, {literal[0]}), (2{', NULL' * len(TEXT_LANE)}), (3, {literal[1]})")
    # 8 workers would take Parquet, which cannot hold these columns.
    assert _quarry.transfer(src.url(), url(bq), "wide", parallel=8)[0] == 3
    assert formats(bq) == {"CSV"}
    fields = {f["name"]: f["type"] for f in bq.tables[(DS, "wide")]["fields"]}
    assert fields == {"id": "INT64", **{n: ty for n, _, ty, _ in TEXT_LANE}}
    [first, nulls, third] = rows(bq, f"SELECT * FROM {DS}.wide ORDER BY id")
    for k, got in ((0, first), (1, third)):
        # The peer keeps BIGNUMERIC as text; its number is what must match.
        back = [Decimal(v) if ty == "BIGNUMERIC" else v for v, (_, _, ty, _) in zip(got[1:], TEXT_LANE)]
        assert back == [vals[k][1] for _, _, _, vals in TEXT_LANE]
        assert [type(v) for v in back] == [type(vals[k][1]) for _, _, _, vals in TEXT_LANE]
    assert nulls == (2,) + (None,) * len(TEXT_LANE)
    assert working(bq) == []


@pytest.mark.parametrize("parallel, fmt", [(8, "PARQUET"), (3, "CSV")])
def test_a_time_of_day_arrives_as_postgres_writes_it_on_both_lanes(road, bq, parallel, fmt):
    # The binary lane delivers a time as its microseconds; the Parquet file must
    # hold the text, as the CSV lane does.
    src, _ = road
    src.execute("CREATE TABLE clock (id int PRIMARY KEY, tod time)")
    src.execute("INSERT INTO clock VALUES (1, '00:00:00'), (2, '12:00:00.5'), (3, '23:59:59.999999'), (4, NULL), "
                "(5, '24:00:00')")
    assert _quarry.transfer(src.url(), url(bq), "clock", parallel=parallel)[0] == 5
    assert formats(bq) == {fmt}
    assert rows(bq, f"SELECT id, tod FROM {DS}.clock ORDER BY id") == [
        (1, "00:00:00"), (2, "12:00:00.5"), (3, "23:59:59.999999"), (4, None), (5, "24:00:00")]


@pytest.mark.parametrize("parallel", [8, 2])
def test_a_mariadb_time_arrives_as_its_text_on_the_lane_it_takes(mariadb, bq, parallel):
    # A MariaDB time is a duration, negative or past a day: the lane carries its
    # text, on the same lane form that carries PostgreSQL's time as a number.
    db = "bq_clock"
    mariadb.create_database(db)
    mariadb.execute("CREATE TABLE clock (id INT PRIMARY KEY, tod TIME(6), whole TIME)", db=db)
    mariadb.execute("INSERT INTO clock VALUES (1, '00:00:00', '-00:00:01'), (2, '23:59:59.999999', '100:00:00'), "
                    "(3, '-838:59:59', '838:59:59'), (4, NULL, NULL)", db=db)
    assert _quarry.transfer(mariadb.url(db=db), url(bq), "clock", parallel=parallel)[0] == 4
    assert formats(bq) == {"PARQUET"}
    fields = {f["name"]: f["type"] for f in bq.tables[(DS, "clock")]["fields"]}
    assert (fields["tod"], fields["whole"]) == ("STRING", "STRING")
    assert rows(bq, f"SELECT id, tod, whole FROM {DS}.clock ORDER BY id") == [
        (1, "00:00:00.000000", "-00:00:01"), (2, "23:59:59.999999", "100:00:00"),
        (3, "-838:59:59.000000", "838:59:59"), (4, None, None)]


@pytest.mark.parametrize("decl, value, cast", [
    ("b BIT(8)", "b'1010'", "BIN(b)"),
    ("b DECIMAL(65,30)", "1.5", "CAST(b AS CHAR)"),
    ("b BINARY(2)", "X'00ff'", "HEX(b)"),
    ("b VARBINARY(8)", "X'00ff'", "HEX(b)"),
    ("b BLOB", "X'00ff'", "TO_BASE64(b)"),
    ("b LONGBLOB", "X'00ff'", "HEX(b)"),
], ids=["bit", "decimal-past-bignumeric-scale", "binary", "varbinary", "blob", "longblob"])
def test_a_mariadb_column_no_lane_carries_is_refused_naming_it(mariadb, bq, decl, value, cast):
    """Named with its table and type, before anything is made; the cast in a
    source view that the refusal asks for loads."""
    db = "bq_unlaned"
    mariadb.create_database(db)
    mariadb.execute("DROP VIEW IF EXISTS cast_view", db=db)
    mariadb.execute("DROP TABLE IF EXISTS unlaned", db=db)
    mariadb.execute(f"CREATE TABLE unlaned (id INT PRIMARY KEY, {decl})", db=db)
    mariadb.execute(f"INSERT INTO unlaned VALUES (1, {value})", db=db)
    udt = decl.split()[1].split("(")[0].lower()
    with pytest.raises(ValueError) as refused:
        _quarry.transfer(mariadb.url(db=db), url(bq), "unlaned")
    assert str(refused.value).startswith(
        "no common wire format for mysql → this destination (it accepts: binary COPY, PG text). Columns of unlaned "
        f"its wire format can't carry: b ({udt}) — cast them in a source view."), str(refused.value)
    assert (DS, "unlaned") not in bq.tables
    mariadb.execute(f"CREATE VIEW cast_view AS SELECT id, {cast} AS b FROM unlaned", db=db)
    assert _quarry.transfer(mariadb.url(db=db), url(bq), "cast_view")[0] == 1


@pytest.mark.parametrize("parallel", [8, 2])
def test_replace_append_and_the_state_rows(road, bq, parallel):
    src, _ = road
    fill(src, "ev", 1000)
    assert _quarry.transfer(src.url(), url(bq), "ev", parallel=parallel)[0] == 1000
    # No state table yet: a replace creates none.
    assert "_quarry_state" not in tables(bq)
    src.execute("INSERT INTO ev SELECT g, 'new' FROM generate_series(1001, 1500) g")
    assert _quarry.transfer(src.url(), url(bq), "ev", mode="append", parallel=parallel)[0] == 500
    [(source, cursor, wm, mode, last)] = state(bq, "ev")
    assert (cursor, wm, mode, last) == ("id", "1500", "append", 500) and source
    src.execute("INSERT INTO ev SELECT g, 'more' FROM generate_series(1501, 1600) g")
    assert _quarry.transfer(src.url(), url(bq), "ev", mode="append", parallel=parallel)[0] == 100
    assert rows(bq, f"SELECT count(*), count(DISTINCT id), max(id) FROM {DS}.ev") == [(1600, 1600, 1600)]
    assert [s[2] for s in state(bq, "ev")] == ["1500", "1600"]
    # A replace hides the older rows behind its barrier, one millisecond before the server time.
    assert _quarry.transfer(src.url(), url(bq), "ev", parallel=parallel)[0] == 1600
    last = state(bq, "ev")[-1]
    assert last == ("*", None, None, "replace-barrier", 0)
    assert rows(bq, f"SELECT count(*) FROM {DS}.ev") == [(1600,)]
    assert working(bq) == []


@pytest.mark.parametrize("value, why", [
    ("0.000000000000000000000000000000000000001", "a value with more than 38 digits after the point"),
    ("578960446186580977117854925043439539267", "a value beyond the range"),
    ("1e400", "a value beyond the range"),
    ("'NaN'", "NaN or an infinity"),
    ("'-Infinity'", "NaN or an infinity"),
])
def test_an_unconstrained_numeric_that_bignumeric_cannot_hold_is_refused_naming_the_column(road, bq, value, why):
    src, _ = road
    src.execute("DROP TABLE IF EXISTS free")
    src.execute("CREATE TABLE free (id int PRIMARY KEY, amount numeric)")
    src.execute(f"INSERT INTO free VALUES (1, 1.5), (2, {value}::numeric)")
    with pytest.raises(RuntimeError) as refused:
        _quarry.transfer(src.url(), url(bq), "free", dest_table="kept2", parallel=8)
    text = str(refused.value)
    assert text.startswith(f"transfer: column amount holds {why}"), text
    assert text.endswith("— declare the column numeric(p,s) with a scale of at most 38 at the source, "
                         "or cast it to text in a source view")
    # No value in the message: a whole number may be anything the source holds.
    assert "578960446186580977117854925043439539267" not in text and "0000000001" not in text
    assert "kept2" not in tables(bq) and working(bq) == []


def test_an_empty_source_keeps_the_table_and_writes_no_state(road, bq):
    src, _ = road
    fill(src, "keep", 10)
    _quarry.transfer(src.url(), url(bq), "keep")
    src.execute("DELETE FROM keep")
    for mode in ("replace", "append"):
        got, _ms, lanes = _quarry.transfer(src.url(), url(bq), "keep", mode=mode)
        assert (got, lanes) == (0, 0)
    assert rows(bq, f"SELECT count(*) FROM {DS}.keep") == [(10,)]
    assert state(bq, "keep") == []
    assert working(bq) == []


def test_refusals_name_the_remedy(road, bq):
    src, _ = road
    src.execute('CREATE TABLE odd (id int PRIMARY KEY, "bad-name" text)')
    with pytest.raises(ValueError) as refused:
        _quarry.transfer(src.url(), url(bq), "odd")
    assert str(refused.value).startswith("column name 'bad-name' is not a valid BigQuery column name "
                                         "([A-Za-z_][A-Za-z0-9_]*) — rename it at the source")
    fill(src, "q", 3)
    with pytest.raises(ValueError) as refused:
        _quarry.transfer(src.url(), url(bq), "q", dest_table="other.q")
    assert str(refused.value) == ("dest_table qualifier 'other' doesn't match the url dataset 'lake' — the "
                                  "dataset comes from the url")
    assert _quarry.transfer(src.url(), url(bq), "q", dest_table=f"{DS}.q2")[0] == 3
    src.execute("ALTER TABLE q ADD COLUMN extra int")
    with pytest.raises(ValueError) as refused:
        _quarry.transfer(src.url(), url(bq), "q", dest_table="q2", mode="append")
    assert str(refused.value) == ('destination columns ["id", "pad"] don\'t match the source ["id", "pad", '
                                  '"extra"] — run once with mode=\'replace\' to realign the schema')
    with pytest.raises(ValueError) as refused:
        _quarry.transfer(src.url(), url(bq), "q", dest_table="q2", mode="merge")
    assert "merge is not supported for BigQuery destinations yet — use append" in str(refused.value)
    assert working(bq) == []


def test_two_concurrent_runs_one_is_locked_out(road, bq):
    src, _ = road
    fill(src, "busy", 200)
    fault(bq, load_polls=400)
    outcome = []
    first = threading.Thread(target=lambda: outcome.append(_quarry.transfer(src.url(), url(bq), "busy")))
    first.start()
    try:
        deadline = time.monotonic() + 30
        while not any(t.endswith("__quarry_lock") for t in tables(bq)):
            assert time.monotonic() < deadline
            time.sleep(0.01)
        with pytest.raises(_quarry.LockedError):
            _quarry.transfer(src.url(), url(bq), "busy")
    finally:
        first.join()
    assert outcome and outcome[0][0] == 200
    assert rows(bq, f"SELECT count(*) FROM {DS}.busy") == [(200,)]
    assert working(bq) == []


def test_fan_in_resumes_from_this_sources_own_watermark(road, bq):
    src, _ = road
    fill(src, "shared", 100)
    _quarry.transfer(src.url(), url(bq), "shared", mode="append")
    # Another source's rows above this source's watermark, with that source's own state row.
    with bq.lock:
        bq.db.execute(f"INSERT INTO {DS}.shared VALUES (500, 'other'), (501, 'other')")
        bq.db.execute(f"INSERT INTO {DS}._quarry_state VALUES ('shared', 'other-source', 'id', '501', 'append', 2, "
                      f"now())")
    src.execute("INSERT INTO shared SELECT g, 'pg' FROM generate_series(101, 110) g")
    assert _quarry.transfer(src.url(), url(bq), "shared", mode="append")[0] == 10
    assert rows(bq, f"SELECT count(*) FROM {DS}.shared") == [(112,)]
    # A source without a state row of its own is refused rather than skipping rows.
    with bq.lock:
        bq.db.execute(f"DELETE FROM {DS}._quarry_state WHERE source_id <> 'other-source'")
    with pytest.raises(ValueError) as refused:
        _quarry.transfer(src.url(), url(bq), "shared", mode="append")
    assert str(refused.value).startswith("destination shared is fed by other sources (fan-in) but has no state row "
                                         "for THIS source")


def test_a_run_of_the_same_source_finishing_meanwhile_is_refused(road, bq):
    src, _ = road
    fill(src, "race", 10)
    _quarry.transfer(src.url(), url(bq), "race", mode="append")
    src.execute("INSERT INTO race VALUES (11, 'x')")
    # A second run's state row lands between this run's read of the state and its peer check.
    done = []
    real = bq._route

    def racing(method, raw, body):
        if method == "GET" and "/tables?" in raw and not done:
            done.append(1)
            with bq.lock:
                bq.db.execute(f"INSERT INTO {DS}._quarry_state SELECT dest_table, source_id, cursor_col, '11', "
                              f"mode, 1, now() FROM {DS}._quarry_state WHERE dest_table = 'race' LIMIT 1")
        return real(method, raw, body)

    bq._route = racing
    try:
        with pytest.raises(_quarry.LockedError) as refused:
            _quarry.transfer(src.url(), url(bq), "race", mode="append")
    finally:
        bq._route = real
    assert "its watermark moved from 10 to 11" in str(refused.value)
    assert rows(bq, f"SELECT count(*) FROM {DS}.race") == [(10,)]
    assert working(bq) == []


@pytest.mark.parametrize("parallel, fmt", [(4, "PARQUET"), (2, "CSV")])
def test_many_tables_share_one_connection(road, bq, parallel, fmt):
    src, _ = road
    sizes = {"m_small": 10, "m_mid": 3000, "m_big": 20000}
    for name, n in sizes.items():
        fill(src, name, n)
    src.execute("DROP SCHEMA IF EXISTS other CASCADE")
    src.execute("CREATE SCHEMA other")
    src.execute("CREATE TABLE other.m_q (id bigint PRIMARY KEY, pad text)")
    src.execute("INSERT INTO other.m_q VALUES (1, 'q')")
    _ms, used, results = _quarry.transfer_many(src.url(), url(bq), tables=[*sizes, "other.m_q"], parallel=parallel)
    assert used == parallel
    landed = {r[0].rsplit(".", 1)[-1]: (r[1], r[4]) for r in results}
    assert landed == {**{name: (n, None) for name, n in sizes.items()}, "m_q": (1, None)}
    for name, n in sizes.items():
        # A table's sum is only right when each of its rows landed once.
        assert rows(bq, f"SELECT count(*) FROM {DS}.{name}") == [(n,)]
        assert rows(bq, f"SELECT sum(id) FROM {DS}.{name}") == [(n * (n + 1) // 2,)]
    assert rows(bq, f"SELECT * FROM {DS}.m_q") == [(1, "q")]
    assert formats(bq) == {fmt}
    # One token request for the whole call: the tables share the connection.
    assert bq.oauth.requests == 1
    assert working(bq) == []


def test_mariadb_types_read_back_equal(mariadb, bq):
    db = "bq_types"
    mariadb.create_database(db)
    mariadb.execute("CREATE TABLE every (id INT PRIMARY KEY, u BIGINT UNSIGNED, i BIGINT, s SMALLINT, "
                    "n DECIMAL(38,9), w DECIMAL(38,12), f DOUBLE, day DATE, at DATETIME(6), ts TIMESTAMP(6) NULL, "
                    "t VARCHAR(40), j JSON)", db=db)
    mariadb.execute("INSERT INTO every VALUES (1, 18446744073709551615, -9223372036854775808, -32768, "
                    "-12345678901234567890123456789.123456789, 12345678901234567890123456.123456789012, -2.5e300, "
                    "'2024-02-29', '2024-02-29 23:59:59.999999', '2024-01-01 10:00:00.5', 'tab\\there,\"q\" é', "
                    "'{\"a\": 1}'), (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)", db=db)
    assert _quarry.transfer(mariadb.url(db=db), url(bq), "every", parallel=2)[0] == 2
    assert formats(bq) == {"PARQUET"}
    fields = {f["name"]: f["type"] for f in bq.tables[(DS, "every")]["fields"]}
    assert (fields["u"], fields["n"], fields["w"], fields["at"], fields["ts"]) == (
        "NUMERIC", "NUMERIC", "BIGNUMERIC", "DATETIME", "TIMESTAMP")
    [one, two] = rows(bq, f"SELECT * FROM {DS}.every ORDER BY id")
    assert one[:7] == (1, Decimal(18446744073709551615), -9223372036854775808, -32768,
                       Decimal("-12345678901234567890123456789.123456789"), one[5], -2.5e300)
    assert Decimal(one[5]) == Decimal("12345678901234567890123456.123456789012")
    assert one[7:11] == (dt.date(2024, 2, 29), dt.datetime(2024, 2, 29, 23, 59, 59, 999999),
                         dt.datetime(2024, 1, 1, 10, 0, 0, 500000, tzinfo=dt.timezone.utc), 'tab\there,"q" é')
    assert json.loads(one[11]) == {"a": 1}
    assert two == (2,) + (None,) * 11
    assert working(bq) == []


def test_a_first_append_keeps_a_table_created_meanwhile(road, bq):
    src, _ = road
    fill(src, "late", 5)
    # The destination table appears between dest_state (which found none) and the copy.
    made = []
    real = bq._route

    def creating(method, raw, body):
        if method == "GET" and "/tables?" in raw and not made:
            made.append(1)
            with bq.lock:
                bq._table_insert(bq.project, DS, {"tableReference": {"tableId": "late"}, "schema": {"fields": [
                    {"name": "id", "type": "INT64"}, {"name": "pad", "type": "STRING"}]}})
                bq.db.execute(f"INSERT INTO {DS}.late VALUES (100, 'theirs')")
        return real(method, raw, body)

    bq._route = creating
    try:
        assert _quarry.transfer(src.url(), url(bq), "late", mode="append")[0] == 5
    finally:
        bq._route = real
    assert made
    assert rows(bq, f"SELECT count(*) FROM {DS}.late") == [(6,)]
    assert rows(bq, f"SELECT pad FROM {DS}.late WHERE id = 100") == [("theirs",)]
