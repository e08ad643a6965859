"""Multi-table change capture through the module: one group on the calling
thread, or slot groups side by side, each with its own replication slot and
watermarks; a failing group marks only its own tables. Two private servers of
their own, since the tests make and drop slots."""
from __future__ import annotations

import itertools
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from support import pg as pgmod
from support.engine import quarry
from support.fixtures_log_based import POSITION_ROW, writer
from support.follower import start_many

_seq = itertools.count()

TAIL = (" — the other groups own independent slots and watermarks, their committed progress is durable, "
        "and a retry resumes every group from its own state")
OTHER = "log_based needs a Postgres source (logical replication) or a MySQL source (binlog) — got '{}'"
MYSQL = ("slots applies to Postgres sources — MySQL has ONE binlog stream, so N groups would each decode the "
         "full binlog for no shared gain")


@pytest.fixture
def src(cdc_src):
    return cdc_src


@pytest.fixture
def dst(cdc_dst):
    return cdc_dst


@pytest.fixture
def urls(src, dst):
    yield src.url(sslmode="disable"), dst.url(sslmode="disable")
    src.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                "WHERE slot_name LIKE 'quarry_%' AND NOT active")


def tables_with_rows(src, prefix: str, names: list[str]) -> list[str]:
    """(id, v) tables named prefix, a number of the call, "_" and name; the i-th holds i + 1 rows."""
    out, k = [], next(_seq)
    for i, name in enumerate(names):
        table = f"{prefix}{k}_{name}"
        src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
        src.execute(f"INSERT INTO {table} SELECT g, 'r' || g FROM generate_series(1, {i + 1}) g")
        out.append(table)
    return out


def rows_of(srv, table: str, db: str = pgmod.DATABASE) -> list[tuple]:
    return srv.execute(f"SELECT id, v FROM {table} ORDER BY id", db=db)


POSITIONS = f"SELECT dest_table, watermark FROM _quarry_state WHERE {POSITION_ROW}"


def quarry_slots(src) -> set[str]:
    return {r[0] for r in src.execute("SELECT slot_name FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%'")}


def many(src_url, dst_url, tables, **kwargs):
    return quarry().transfer_many(src_url, dst_url, tables=tables, mode="log_based", **kwargs)


def test_slot_groups_bootstrap_then_each_resumes_from_its_own_state(src, dst, urls):
    src_url, _ = urls
    tables = tables_with_rows(src, "five", ["e", "d", "c", "b", "a"])
    # A fresh database: the groups' first writes there race to create quarry's own tables.
    db = f"fresh{next(_seq)}"
    dst.create_database(db)
    dst_url = dst.url(db=db, sslmode="disable")
    old = quarry_slots(src)
    _ms, lanes, results = many(src_url, dst_url, tables, slots=4)
    # 2, 2 and 1 tables: three groups, three slots.
    slots = quarry_slots(src) - old
    assert len(slots) == 3
    assert [(t, rows, err) for t, rows, _ms, _lanes, err in results] == [
        (t, i + 1, None) for i, t in enumerate(tables)]
    assert lanes >= 1
    for t in tables:
        assert rows_of(dst, t, db) == rows_of(src, t)

    # Changes to every table, each group's slot and watermarks moving on their own.
    for i, t in enumerate(tables):
        src.execute(f"INSERT INTO {t} SELECT g, 'new' FROM generate_series(100, {100 + i}) g")
        src.execute(f"UPDATE {t} SET v = 'changed' WHERE id = 1")
    before = dict(dst.execute(POSITIONS, db=db))
    _ms, _lanes, results = many(src_url, dst_url, tables, slots=4)
    assert [(t, rows, err) for t, rows, _ms, _lanes, err in results] == [
        (t, i + 2, None) for i, t in enumerate(tables)]
    assert quarry_slots(src) - old == slots
    after = dict(dst.execute(POSITIONS, db=db))
    for t in tables:
        assert rows_of(dst, t, db) == rows_of(src, t)
        assert int(after[t]) > int(before[t]), (before, after)


SLOT_GROUPS_WITH_PROGRESS = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import _quarry
    _quarry.transfer_many(sys.argv[2], sys.argv[3], tables=sys.argv[4].split(","), mode="log_based", slots=2)
""")


def test_a_slot_group_bootstrap_prints_one_done_line_with_the_calls_bytes(src, dst, urls, quarry_build_dir):
    # Every group's bootstrap loads count towards the one call: one final
    # line, with the bytes its lanes moved.
    src_url, _ = urls
    tables = tables_with_rows(src, "prog", ["a", "b", "c"])
    db = f"fresh{next(_seq)}"
    dst.create_database(db)
    env = {**os.environ, "QUARRY_PROGRESS": "lines"}
    out = subprocess.run([sys.executable, "-c", SLOT_GROUPS_WITH_PROGRESS, str(quarry_build_dir), src_url,
                          dst.url(db=db, sslmode="disable"), ",".join(tables)],
                         env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    done = [line for line in out.stderr.splitlines() if " quarry done " in line]
    assert len(done) == 1, out.stderr
    fields = dict(kv.split("=", 1) for kv in done[0].split()[3:] if "=" in kv)
    assert int(fields["bytes"]) > 0, done[0]
    for t in tables:
        assert rows_of(dst, t, db) == rows_of(src, t)


FOLLOWER = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import _quarry
    _quarry.transfer(sys.argv[2], sys.argv[3], sys.argv[4], mode="log_based")
    print("done", flush=True)
""")


def test_groups_report_in_the_callers_order_and_a_held_group_fails_alone(src, dst, urls, quarry_build_dir):
    src_url, dst_url = urls
    b, a, c = tables_with_rows(src, "order", ["b", "a", "c"])
    assert sorted([b, a, c]) == [a, b, c]
    # c is bootstrapped on its own and then followed by another process,
    # which holds its destination table.
    quarry().transfer(src_url, dst_url, c, mode="log_based")
    proc = subprocess.Popen([sys.executable, "-c", FOLLOWER, str(quarry_build_dir), src_url, dst_url, c],
                            env={**os.environ, "QUARRY_FOLLOW_SECS": "60"},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while not src.execute("SELECT count(*) FROM pg_replication_slots WHERE active")[0][0]:
            assert proc.poll() is None, proc.stderr.read()
            assert time.monotonic() < deadline
            time.sleep(0.05)
        _ms, lanes, results = many(src_url, dst_url, [b, a, c], slots=3)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=30)
    assert [r[0] for r in results] == [b, a, c]
    by_name = {r[0]: r for r in results}
    for t in (a, b):
        assert by_name[t][1] == len(rows_of(src, t)) and by_name[t][4] is None
        assert rows_of(dst, t) == rows_of(src, t)
    _t, rows, _ms, lanes_c, error = by_name[c]
    assert (rows, lanes_c) == (0, 1)
    assert error.startswith(f"slot group 3/3 ({c}) failed: locked: public.{c}: another quarry run holds a claim on "
                            "this table — a change-capture run that started "), error
    assert error.endswith(TAIL)
    assert lanes >= 1


@pytest.mark.parametrize("case", ["unreachable destination", "changelog into postgres", "bad sslmode"])
def test_what_would_fail_every_group_fails_the_call(src, urls, case):
    src_url, dst_url = urls
    tables = tables_with_rows(src, "down", ["x", "y", "z"])
    old = quarry_slots(src)
    kwargs = {"slots": 2}
    if case == "unreachable destination":
        # Nothing listens on port 1.
        dst_url, kind, text = "postgres://127.0.0.1:1/d", RuntimeError, "connect: postgres destination: "
    elif case == "changelog into postgres":
        kwargs["changelog"] = True
        kind, text = ValueError, ("log_based: changelog=True lands in ClickHouse and BigQuery — Postgres, MySQL and "
                                  "Iceberg destinations stay replicas (changelog=False)")
    else:
        src_url = src_url.replace("sslmode=disable", "sslmode=bogus")
        kind, text = ValueError, "sslmode"
    with pytest.raises(kind) as failed:
        many(src_url, dst_url, tables, **kwargs)
    assert str(failed.value).startswith(text) or text in str(failed.value), str(failed.value)
    assert "slot group" not in str(failed.value)
    assert quarry_slots(src) == old


def test_per_table_modes_run_the_log_based_group_after_the_bulk_ones(src, dst, urls):
    src_url, dst_url = urls
    followed, copied = tables_with_rows(src, "mixed", ["f", "r"])
    old = quarry_slots(src)
    _ms, _budget, results = quarry().transfer_many(
        src_url, dst_url, specs=[(followed, "log_based"), (copied, "replace")])
    assert [(r[0], r[1], r[4]) for r in results] == [(copied, 2, None), (followed, 1, None)]
    assert rows_of(dst, followed) == rows_of(src, followed)
    assert len(quarry_slots(src) - old) == 1


@pytest.mark.parametrize("src_url, tables, kwargs, message", [
    ("postgres://127.0.0.1:1/d", ["a", "b"], {"slots": 0},
     "slots must be at least 1 (or omitted for the single-slot default)"),
    ("mysql://u@127.0.0.1:1/d", ["a"], {"slots": 2}, MYSQL),
    ("mysql://u@127.0.0.1:1/d", ["a", "b"], {"slots": "AUTO"}, MYSQL),
    ("127.0.0.1:1/d", ["a", "b"], {"slots": 2}, OTHER.format("127.0.0.1:1/…")),
    # A scheme in any letter case is the scheme (upper-case POSTGRES:// runs: test_scheme_case.py).
    ("S3://127.0.0.1:1/d", ["a", "b"], {"slots": 2}, OTHER.format("s3")),
    ("postgres://127.0.0.1:1/d", ["a", "b", "a"], {"slots": 2}, "log_based: the tables list has duplicates"),
])
def test_refusals_before_any_connection(src_url, tables, kwargs, message):
    # Nothing listens on port 1: a refusal after connecting would read differently.
    with pytest.raises(ValueError) as e:
        many(src_url, "postgres://127.0.0.1:1/d", tables, **kwargs)
    assert str(e.value) == message


def test_a_torn_group_names_the_missing_tables_and_the_slot(src, dst, urls):
    src_url, dst_url = urls
    tables = tables_with_rows(src, "torn", ["a", "b", "c"])
    old = quarry_slots(src)
    many(src_url, dst_url, tables)
    (slot,) = quarry_slots(src) - old
    a, _b, c = tables
    dst.execute("DELETE FROM _quarry_state WHERE dest_table IN (%s, %s)", (a, c))
    src.execute(f"INSERT INTO {a} VALUES (100, 'new')")
    states = dst.execute("SELECT dest_table, source_id, watermark FROM _quarry_state ORDER BY 1, 2")
    with pytest.raises(ValueError) as e:
        many(src_url, dst_url, tables)
    keys = ", ".join(f"'{t}', 'public.{t}'" for t in tables)
    clear = f'DELETE FROM "public"."_quarry_state" WHERE dest_table IN ({keys})'
    assert str(e.value) == (
        f"log_based: the group has state for 1 of 3 tables (missing: {a}, {c}) — group membership changed, or a "
        f"bootstrap was interrupted. Clear the group's state rows with {clear} (the next call drops slot {slot} and "
        "makes it anew) to re-bootstrap")
    assert dst.execute("SELECT dest_table, source_id, watermark FROM _quarry_state ORDER BY 1, 2") == states
    assert rows_of(dst, a) == [(1, "r1")]
    # As printed, by the destination's login: the group loads afresh through one slot of the same name.
    dst.execute(clear)
    many(src_url, dst_url, tables)
    assert quarry_slots(src) - old == {slot}
    assert rows_of(dst, a) == [(1, "r1"), (100, "new")]


def test_kill_9_during_a_group_follow_confirms_no_further_than_every_member_holds(
        src, dst, urls, quarry_build_dir, monkeypatch):
    src_url, dst_url = urls
    tables = tables_with_rows(src, "killed", ["a", "b", "c"])
    old = quarry_slots(src)
    many(src_url, dst_url, tables)
    (slot,) = quarry_slots(src) - old

    def watermarks() -> list[int]:
        return [int(w) for (w,) in dst.execute(
            f"SELECT watermark FROM _quarry_state WHERE dest_table = ANY(%s) AND {POSITION_ROW}", (tables,))]

    env = {"QUARRY_FOLLOW_SECS": "600", "QUARRY_LEASE_TTL_SECS": "30",
           "QUARRY_CDC_APPLY_LANES": "3", "QUARRY_CDC_WINDOW_BYTES": "1"}
    stop = threading.Event()
    writing = writer(src, tables, stop, 1000)
    try:
        # Two kills, early and later in a follow; each claim is expired here rather than waited out.
        for after in (2.5, 5.5):
            before = max(watermarks())
            proc = start_many(quarry_build_dir, src_url, dst_url, tables, **env)
            time.sleep(after)
            assert proc.poll() is None, proc.communicate()
            proc.kill()
            proc.wait()
            marks = watermarks()
            assert len(marks) == 3 and max(marks) > before  # it was applying windows when it died
            # The server was never told more than every member holds.
            (confirmed,) = src.execute("SELECT (confirmed_flush_lsn - '0/0')::bigint FROM pg_replication_slots "
                                       "WHERE slot_name = %s", (slot,))[0]
            assert confirmed <= min(marks), (confirmed, marks)
            dst.execute("UPDATE _quarry_lease SET expires_at = now() - interval '1 second'")
    finally:
        stop.set()
        writing.join()
    monkeypatch.setenv("QUARRY_LEASE_TTL_SECS", "30")
    results = many(src_url, dst_url, tables)[2]
    assert [err for *_r, err in results] == [None] * 3
    for t in tables:
        assert rows_of(dst, t) == rows_of(src, t), t
