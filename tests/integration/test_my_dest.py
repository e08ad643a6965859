"""PostgreSQL to MySQL against the private servers: values of every type, the
staging table and its swap, the state row, the peer guard, and the ways a
LOAD DATA can lose rows or stall."""
from __future__ import annotations

import datetime as dt
import json
import os
import subprocess
import sys
import threading
import time
import uuid
from decimal import Decimal

import pytest

import _quarry
from support import procs
from support.fixtures_my_dst import TRICKY_BYTES, qi


def transfer(src, dst, table, **kw):
    return _quarry.transfer(src.url(), dst.url(), table, **kw)


def fill(src, table: str, n: int) -> None:
    src.execute(f'DROP TABLE IF EXISTS "{table}"')
    src.execute(f'CREATE TABLE "{table}" (id bigint PRIMARY KEY, pad text)')
    src.execute(f"INSERT INTO \"{table}\" SELECT g, repeat('x', 40) FROM generate_series(1, {n}) g")


def test_every_type_reads_back_equal(road, my_dst):
    src, _ = road
    src.execute(
        "CREATE TABLE every (id int PRIMARY KEY, i2 smallint, i8 bigint, n numeric(20,5), r real, d double precision, "
        "b boolean, day date, ts timestamp(6), tz timestamptz, u uuid, j json, jb jsonb, t text, "
        "vc varchar(40), c char(5), raw bytea)")
    u = uuid.uuid4()
    src.execute(
        "INSERT INTO every VALUES (1, -32768, -9223372036854775808, -123456789012345.12345, 1.5, -2.25e300, true, "
        "'2024-02-29', '2024-02-29 23:59:59.999999', '2024-01-01 12:00:00+02', %s, '{\"a\": [1, \"x\"]}', "
        "'{\"k\": null}', E'tab\\there\\nnew\\\\back ''q'' \\u00e9 \\U0001F600', 'forty', 'ab', "
        "'\\x00ff0a095c4e'::bytea), (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL, NULL, NULL), (3, 32767, 9223372036854775807, 0, 0, 0, false, '1000-01-01', "
        "'1970-01-01 00:00:00', '1970-01-01 00:00:00.000001+00', %s, '[]', '[]', '', '', '', ''::bytea)",
        (u, u))
    rows, _ms, _lanes = transfer(src, my_dst, "every")
    assert rows == 3
    got = my_dst.execute("SELECT * FROM every ORDER BY id")
    assert got[0][:9] == (1, -32768, -9223372036854775808, Decimal("-123456789012345.12345"), 1.5, -2.25e300, 1,
                          dt.date(2024, 2, 29), dt.datetime(2024, 2, 29, 23, 59, 59, 999999))
    # An instant arrives in UTC.
    assert got[0][9] == dt.datetime(2024, 1, 1, 10, 0, 0)
    assert got[0][10] == str(u)
    assert json.loads(got[0][11]) == {"a": [1, "x"]} and json.loads(got[0][12]) == {"k": None}
    # char(5) arrives padded, as PostgreSQL gives it.
    assert got[0][13:] == ("tab\there\nnew\\back 'q' é 😀", "forty", "ab   ", b"\x00\xff\n\t\\N")
    assert got[1] == (2,) + (None,) * 16
    assert got[2][:9] == (3, 32767, 9223372036854775807, Decimal("0.00000"), 0.0, 0.0, 0, dt.date(1000, 1, 1),
                          dt.datetime(1970, 1, 1))
    assert got[2][9:] == (dt.datetime(1970, 1, 1, 0, 0, 0, 1), str(u), "[]", "[]", "", "", "     ", b"")
    types = dict(my_dst.execute(
        "SELECT column_name, column_type FROM information_schema.columns WHERE table_schema = DATABASE() AND "
        "table_name = 'every'"))
    assert types["vc"] == "varchar(40)" and types["c"] == "varchar(5)" and types["raw"] == "longblob"
    assert my_dst.working_tables() == []


def test_colliding_keys_fail_the_run_and_leave_the_table_whole(road, my_dst):
    src, _ = road
    src.execute("CREATE TABLE ci (k varchar(10) PRIMARY KEY, v int)")
    src.execute("INSERT INTO ci VALUES ('x', 1)")
    transfer(src, my_dst, "ci")
    # 'a' and 'A' are one key under the destination's case-insensitive collation.
    src.execute("INSERT INTO ci VALUES ('a', 2), ('A', 3)")
    with pytest.raises(RuntimeError) as failed:
        transfer(src, my_dst, "ci")
    assert "ADD PRIMARY KEY (`k`)]: ERROR 1062 (23000): Duplicate entry" in str(failed.value)
    assert my_dst.execute("SELECT k, v FROM ci") == [("x", 1)]
    assert my_dst.working_tables() == []


def test_append_keeps_its_state_row_and_replace_clears_it(road, my_dst):
    src, _ = road
    fill(src, "inc", 3)
    assert transfer(src, my_dst, "inc", mode="append", cursor="id")[0] == 3
    state = "SELECT dest_table, cursor_col, watermark, mode, last_rows FROM _quarry_state"
    assert my_dst.execute(state) == [("inc", "id", "3", "append", 3)]
    src.execute("INSERT INTO inc VALUES (4, 'four'), (5, 'five')")
    assert transfer(src, my_dst, "inc", mode="append", cursor="id")[0] == 2
    assert my_dst.execute(state) == [("inc", "id", "5", "append", 2)]
    assert my_dst.one("SELECT COUNT(*) FROM inc") == 5
    # Nothing new: the destination and its state stay as they were.
    assert transfer(src, my_dst, "inc", mode="append", cursor="id")[0] == 0
    assert my_dst.execute(state) == [("inc", "id", "5", "append", 2)]
    transfer(src, my_dst, "inc")
    assert my_dst.execute(state) == []
    assert my_dst.one("SELECT COUNT(*) FROM inc") == 5


@pytest.mark.parametrize("engine", ["Aria", "MyISAM"])
def test_an_append_into_a_table_that_cannot_roll_back_is_refused_before_it_loads(road, my_dst, engine):
    """A failed append would leave part of its rows in such a table with the
    watermark behind them, and the next run would add them again: the append
    is refused before anything is made, naming the engine and the ALTER
    TABLE that converts the table, which run as written lets it append. A
    replace swaps in a table of its own making and goes ahead."""
    src, _ = road
    fill(src, "myi", 3)
    assert transfer(src, my_dst, "myi", mode="append", cursor="id")[0] == 3
    my_dst.execute(f"ALTER TABLE myi ENGINE={engine}")
    src.execute("INSERT INTO myi VALUES (4, 'four')")
    with pytest.raises(ValueError) as refused:
        transfer(src, my_dst, "myi", mode="append", cursor="id")
    target = f"`{my_dst.name}`.`myi`"
    assert str(refused.value) == (
        f"mode='append' into {target} cannot append: the table's engine is {engine}, which cannot roll back — an "
        "append that failed part-way would leave part of its rows in the table while its watermark stayed behind "
        "them, and the next run would add them again. Nothing has been created or copied yet. Convert it with "
        f"ALTER TABLE {target} ENGINE=InnoDB and run again.")
    assert my_dst.one("SELECT COUNT(*) FROM myi") == 3
    assert my_dst.working_tables() == []

    my_dst.execute(str(refused.value).split("Convert it with ", 1)[1].removesuffix(" and run again."))
    assert transfer(src, my_dst, "myi", mode="append", cursor="id")[0] == 1
    assert my_dst.one("SELECT COUNT(*) FROM myi") == 4

    my_dst.execute(f"ALTER TABLE myi ENGINE={engine}")
    assert transfer(src, my_dst, "myi")[0] == 4
    assert my_dst.one("SELECT engine FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                      "table_name = 'myi'") == "InnoDB"


def test_a_replace_from_an_empty_source_keeps_the_table(road, my_dst):
    src, _ = road
    fill(src, "gone", 2)
    transfer(src, my_dst, "gone")
    src.execute("DELETE FROM gone")
    assert transfer(src, my_dst, "gone")[0] == 0
    assert my_dst.one("SELECT COUNT(*) FROM gone") == 2
    assert my_dst.working_tables() == []


def test_local_infile_off_is_refused_before_the_run(road, my_dst, mariadb):
    src, _ = road
    fill(src, "noinfile", 1000)
    mariadb.execute("SET GLOBAL local_infile = 0")
    try:
        with pytest.raises(ValueError) as failed:
            transfer(src, my_dst, "noinfile", parallel=2)
    finally:
        mariadb.execute("SET GLOBAL local_infile = 1")
    assert "LOAD DATA LOCAL INFILE — turn it on at the server with SET GLOBAL local_infile = 1" in str(failed.value)
    assert "noinfile" not in my_dst.tables()
    assert my_dst.working_tables() == []


def test_a_low_server_read_timeout_does_not_end_a_slow_load(road, my_dst, mariadb):
    src, _ = road
    src.execute("CREATE TABLE slow_base (id int PRIMARY KEY, t text)")
    src.execute("INSERT INTO slow_base SELECT g, 'v' FROM generate_series(1, 4) g")
    # Each row takes 0.8 s to read, longer than the server waits by default here.
    src.execute("CREATE VIEW slow AS SELECT id, t FROM slow_base WHERE pg_sleep(0.8) IS NOT NULL")
    old = mariadb.execute("SELECT @@global.net_read_timeout")[0][0]
    mariadb.execute("SET GLOBAL net_read_timeout = 1")
    try:
        rows, _ms, _lanes = transfer(src, my_dst, "slow", parallel=1)
    finally:
        mariadb.execute(f"SET GLOBAL net_read_timeout = {int(old)}")
    assert rows == 4
    assert my_dst.one("SELECT COUNT(*) FROM slow") == 4


def test_two_runs_of_one_table_never_both_load(road, my_dst):
    src, _ = road
    fill(src, "busy", 300000)
    start = threading.Barrier(2)
    outcomes: list[object] = [None, None]

    def run(i: int) -> None:
        start.wait()
        try:
            outcomes[i] = transfer(src, my_dst, "busy", parallel=2)
        except Exception as e:  # noqa: BLE001 - the outcome is what is checked
            outcomes[i] = e

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    refused = [o for o in outcomes if isinstance(o, _quarry.LockedError)]
    assert refused, outcomes
    assert all(isinstance(o, (tuple, _quarry.LockedError)) for o in outcomes), outcomes
    if len(refused) == 2:
        transfer(src, my_dst, "busy")
    assert my_dst.one("SELECT COUNT(*) FROM busy") == 300000
    assert my_dst.working_tables() == []


KILLED_RUN = """
import sys
sys.path.insert(0, sys.argv[1])
import _quarry
_quarry.transfer(sys.argv[2], sys.argv[3], "big", parallel=2)
"""


def test_a_killed_run_leaves_the_table_and_the_next_run_names_its_leftover(road, my_dst, quarry_build_dir):
    src, _ = road
    fill(src, "big", 1000000)
    my_dst.execute("CREATE TABLE big (id BIGINT PRIMARY KEY, pad LONGTEXT)")
    my_dst.execute("INSERT INTO big VALUES (1, 'old'), (2, 'rows')")
    env = {**os.environ, "QUARRY_PROGRESS": "0"}
    proc = subprocess.Popen([sys.executable, "-c", KILLED_RUN, str(quarry_build_dir), src.url(), my_dst.url()],
                            env=env, stderr=subprocess.PIPE)
    procs.kill_once(proc, lambda: my_dst.one(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'LOAD DATA%%'"))
    assert my_dst.execute("SELECT * FROM big ORDER BY id") == [(1, "old"), (2, "rows")]
    leftovers = my_dst.working_tables()
    assert len(leftovers) == 1 and leftovers[0].startswith("big_") and leftovers[0].endswith("__quarry_staging")
    with pytest.raises(_quarry.LockedError) as refused:
        transfer(src, my_dst, "big")
    assert f"remove {leftovers[0]} and re-run" in str(refused.value)
    assert my_dst.execute("SELECT * FROM big ORDER BY id") == [(1, "old"), (2, "rows")]
    deadline = time.monotonic() + 30
    while my_dst.one("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'LOAD DATA%%'"):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    my_dst.execute(f"DROP TABLE {qi(leftovers[0])}")
    assert transfer(src, my_dst, "big", parallel=4)[0] == 1000000
    assert my_dst.one("SELECT COUNT(*) FROM big") == 1000000
    assert my_dst.working_tables() == []


@pytest.mark.parametrize("dest", [
    "back`tick and space",
    "schema.ignored.dotted",
    "n" * 64,
])
def test_hostile_names_load(road, my_dst, dest):
    src, _ = road
    fill(src, "named", 5)
    src.execute('ALTER TABLE named RENAME COLUMN pad TO "pa`d x"')
    assert transfer(src, my_dst, "named", dest_table=dest)[0] == 5
    bare = dest.rsplit(".", 1)[-1]
    assert my_dst.one(f"SELECT COUNT(*) FROM {qi(bare)}") == 5
    assert my_dst.one(f"SELECT MAX({qi('pa`d x')}) FROM {qi(bare)}") == "x" * 40
    # Again, through the swap.
    assert transfer(src, my_dst, "named", dest_table=dest)[0] == 5
    assert my_dst.working_tables() == []


def test_a_name_past_the_limit_is_refused_cleanly(road, my_dst):
    src, _ = road
    fill(src, "named", 1)
    with pytest.raises(Exception) as refused:
        transfer(src, my_dst, "named", dest_table="n" * 65)
    # The server's own refusal; the staging table goes with the run.
    assert "Incorrect table name" in str(refused.value)
    assert my_dst.tables() == []


def test_multi_table_calls_share_one_destination(road, my_dst):
    src, _ = road
    for name, n in (("m1", 10), ("m2", 20), ("m3", 0)):
        fill(src, name, n)
    _quarry.transfer_many(src.url(), my_dst.url(), tables=["m1", "m2", "m3"])
    assert [my_dst.one(f"SELECT COUNT(*) FROM {t}") for t in ("m1", "m2")] == [10, 20]
    assert my_dst.working_tables() == []


def test_a_first_append_never_drops_a_table_created_while_it_loads(road, my_dst):
    src, _ = road
    src.execute("CREATE TABLE first_base (id int PRIMARY KEY, t text)")
    src.execute("INSERT INTO first_base SELECT g, 'v' FROM generate_series(1, 4) g")
    src.execute("CREATE VIEW first AS SELECT id, t FROM first_base WHERE pg_sleep(0.5) IS NOT NULL")
    outcome: list[object] = []
    run = threading.Thread(target=lambda: outcome.append(_catch(
        lambda: transfer(src, my_dst, "first", mode="append", cursor="id", parallel=1))))
    run.start()
    deadline = time.monotonic() + 30
    while not my_dst.working_tables():
        assert time.monotonic() < deadline, "the run never staged"
        time.sleep(0.01)
    # Another writer creates the table while this run, which found none, loads.
    my_dst.execute("CREATE TABLE first (id INT PRIMARY KEY, t TEXT)")
    my_dst.execute("INSERT INTO first VALUES (100, 'theirs')")
    run.join()
    assert isinstance(outcome[0], RuntimeError) and "already exists" in str(outcome[0]), outcome
    assert my_dst.execute("SELECT * FROM first") == [(100, "theirs")]
    assert my_dst.working_tables() == []


def _catch(fn):
    try:
        return fn()
    except Exception as e:  # noqa: BLE001 - the outcome is what is checked
        return e


def test_raw_bytes_of_every_value_read_back_equal(road, my_dst):
    src, _ = road
    src.execute("CREATE TABLE raw (id int PRIMARY KEY, b bytea)")
    for i, b in enumerate(TRICKY_BYTES):
        src.execute("INSERT INTO raw VALUES (%s, %s)", (i, b))
    src.execute("INSERT INTO raw VALUES (999, NULL)")
    assert transfer(src, my_dst, "raw")[0] == len(TRICKY_BYTES) + 1
    assert my_dst.execute("SELECT id, b FROM raw ORDER BY id") == [
        *((i, b) for i, b in enumerate(TRICKY_BYTES)), (999, None)]
