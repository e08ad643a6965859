"""A PostgreSQL-to-PostgreSQL follow whose replication slot cannot deliver
(lost, gone, behind the destination's watermark, or in use by another
reader) refuses and leaves the destination alone; a slot over the warning
size is reported. Two private servers of their own, since the tests make,
hold and lose slots."""
from __future__ import annotations

import itertools
import os
import re
import subprocess
import time

import pytest

from support import pg as pgmod
from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.fixtures_log_based import SOURCE_DROPS as DROPS
from support.fixtures_log_based import bootstrapped, checksum, drop_slots, fresh_tables, quarry, quarry_publications
from support.fixtures_log_based import follow_tables as follow, quarry_slots, same, watermark, write_tables as write

_seq = itertools.count()


def slot_name(srv) -> str:
    rows = srv.execute("SELECT slot_name FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%'")
    assert len(rows) == 1
    return rows[0][0]


def state_rows(dst) -> list[tuple]:
    return dst.execute("SELECT dest_table, source_id, watermark, last_rows FROM _quarry_state ORDER BY 1, 2")


def hold_slot(srv, slot: str):
    """pg_recvlogical streaming from the slot until stopped."""
    env = {**os.environ, "PGPASSWORD": srv.passwords[pgmod.SUPERUSER]}
    recv = subprocess.Popen(
        [str(pgmod.bindir() / "pg_recvlogical"), "-h", srv.host, "-p", str(srv.port), "-U", pgmod.SUPERUSER,
         "-d", pgmod.DATABASE, "--slot", slot, "--start", "-f", os.devnull, "-o", "proto_version=1",
         "-o", f"publication_names={slot}_pub"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while srv.execute("SELECT active FROM pg_replication_slots WHERE slot_name = %s", (slot,)) != [(True,)]:
        assert recv.poll() is None, recv.stderr.read()
        assert time.monotonic() < deadline, "pg_recvlogical never took the slot"
        time.sleep(0.05)
    return recv


def release_slot(srv, recv) -> None:
    recv.terminate()
    recv.wait(timeout=10)
    deadline = time.monotonic() + 20
    while srv.execute("SELECT count(*) FROM pg_replication_slots WHERE active")[0][0]:
        assert time.monotonic() < deadline
        time.sleep(0.05)


def lose_slot(srv, slot: str) -> None:
    """Makes the server remove WAL the slot still needs; the server's cap is put back after."""
    srv.execute("CREATE TABLE IF NOT EXISTS wal_filler (v text)")
    srv.execute("ALTER SYSTEM SET max_slot_wal_keep_size = '1MB'")
    srv.execute("SELECT pg_reload_conf()")
    try:
        for _ in range(12):
            if srv.execute("SELECT wal_status FROM pg_replication_slots WHERE slot_name = %s", (slot,)) == [("lost",)]:
                break
            srv.execute("INSERT INTO wal_filler SELECT repeat('x', 1000) FROM generate_series(1, 2000)")
            srv.execute("SELECT pg_switch_wal()")
            srv.execute("CHECKPOINT")
    finally:
        srv.execute("ALTER SYSTEM RESET max_slot_wal_keep_size")
        srv.execute("SELECT pg_reload_conf()")
        srv.execute("TRUNCATE wal_filler")
    assert srv.execute("SELECT wal_status FROM pg_replication_slots WHERE slot_name = %s", (slot,)) == [("lost",)]


@pytest.mark.parametrize("condition, text", [
    ("lost", "log_based: slot {slot} is LOST on the source — Postgres removed the WAL its drain had not confirmed "
             "(max_slot_wal_keep_size), so the changes since the watermark no longer exist. Drop the slot"),
    ("gone", "log_based: destination has a watermark but slot {slot} is GONE on the source"),
    ("behind", "log_based: destination watermark {mark} is BEHIND the slot's confirmed LSN "),
    ("active", "log_based: slot {slot} is already active — another drain is running"),
])
def test_a_slot_that_cannot_deliver_refuses_and_leaves_the_destination_alone(src, dst, condition, text):
    table, src_url, dst_url = bootstrapped(src, dst, f"slot{condition}")
    slot, mark = slot_name(src), watermark(dst, table)
    src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    recv = None
    if condition == "gone":
        drop_slots(src)
    elif condition == "lost":
        lose_slot(src, slot)
    elif condition == "behind":
        src.execute("SELECT pg_replication_slot_advance(%s, pg_current_wal_lsn())", (slot,))
    else:
        recv = hold_slot(src, slot)
    before, states = checksum(dst, table, "id"), state_rows(dst)
    try:
        with pytest.raises(RuntimeError) as e:
            quarry().transfer(src_url, dst_url, table, mode="log_based")
    finally:
        if recv is not None:
            release_slot(src, recv)
    assert str(e.value).startswith("transfer: " + text.format(slot=slot, mark=mark)), str(e.value)
    assert checksum(dst, table, "id") == before
    assert state_rows(dst) == states
    drop_slots(src)


def test_a_slot_over_the_warning_size_is_reported(src, dst, capfd, monkeypatch):
    table, src_url, dst_url = bootstrapped(src, dst, "warn")
    src.execute(f"INSERT INTO {table} SELECT g, repeat('w', 100) FROM generate_series(2, 200) g")
    monkeypatch.setenv("QUARRY_SLOT_WAL_WARN", "1K")
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    rows, _ms, _lanes = quarry().transfer(src_url, dst_url, table, mode="log_based")
    err = capfd.readouterr().err
    assert rows == 199
    assert "slot.wal" in err and "over_threshold=true" in err, err
    assert "[log_based] window=1 tables=1 drain=" in err and "events=199 budget_hit=false" in err, err
    same(dst, table, src, table, "id")
    drop_slots(src)


GONE = ("transfer: log_based: destination has a watermark but slot {slot} is GONE on the source — WAL continuity is "
        "lost. Re-run after clearing the state row (the next run re-bootstraps with a full load)")
# What a group adds: every table's state, in one statement the destination's login runs.
GROUP_RELOAD = (". The {n} tables of this call follow through one slot, {slot}, and load afresh together: before the "
                "next call, clear the state of them all with DELETE FROM \"public\".\"_quarry_state\" WHERE dest_table "
                "IN ({names}).")


def group_reload(slot: str, tables: list[str]) -> str:
    names = ", ".join(f"'{t}', 'public.{t}'" for t in tables)
    return GROUP_RELOAD.format(n=len(tables), slot=slot, names=names) if len(tables) > 1 else ""


@pytest.mark.parametrize("count", [1, 2], ids=["one table", "a group"])
def test_the_destination_reached_by_another_address_follows_on_from_its_slot(src, dst, count):
    tables = fresh_tables(src, "moved", count)
    src_url = src.url(sslmode="disable")
    first, moved = dst.url(sslmode="disable"), dst.url(sslmode="disable", host="localhost")
    before = quarry_slots(src)
    follow(src_url, first, tables)
    (slot,) = quarry_slots(src) - before
    for key, address in ((2, moved), (3, first), (4, moved)):
        write(src, tables, key)
        follow(src_url, address, tables)
        for t in tables:
            same(dst, t, src, t, "id")
        assert quarry_slots(src) - before == {slot}
    # Truly gone: the refusal names the slot the state was made with.
    src.execute("SELECT pg_drop_replication_slot(%s)", (slot,))
    write(src, tables, 5)
    states = state_rows(dst)
    with pytest.raises(RuntimeError) as e:
        follow(src_url, moved, tables)
    assert str(e.value) == GONE.format(slot=slot) + group_reload(slot, tables)
    assert state_rows(dst) == states


def test_two_destinations_of_one_table_follow_slots_of_their_own(src, dst):
    (table,) = fresh_tables(src, "twice", 1)
    src_url = src.url(sslmode="disable")
    dbs = [f"twice{next(_seq)}" for _ in range(2)]
    before = quarry_slots(src)
    for db in dbs:
        dst.create_database(db)
        follow(src_url, dst.url(db=db, sslmode="disable"), [table])
    made = quarry_slots(src) - before
    assert len(made) == 2
    write(src, [table], 2)
    # Each through the other's address form: neither takes the other's slot.
    follow(src_url, dst.url(db=dbs[0], sslmode="disable", host="localhost"), [table])
    write(src, [table], 3)
    for db, host in zip(dbs, ("localhost", None)):
        follow(src_url, dst.url(db=db, sslmode="disable", host=host), [table])
        assert dst.execute(f"SELECT id, v FROM {table} ORDER BY id", db=db) == \
            src.execute(f"SELECT id, v FROM {table} ORDER BY id")
    assert quarry_slots(src) - before == made


@pytest.mark.parametrize("remedy", ["through its address", "re-bootstrap"])
def test_state_that_names_no_slot_follows_its_address_and_elsewhere_names_the_slot(src, dst, remedy):
    before = quarry_slots(src)
    table, src_url, first = bootstrapped(src, dst, "older")
    moved = dst.url(sslmode="disable", host="localhost")
    (slot,) = quarry_slots(src) - before
    # What an earlier release kept: the position alone, and nothing the destination is known by.
    dst.execute("DELETE FROM _quarry_state WHERE source_id LIKE 'replication-slot:%%' OR dest_table = ''")
    states = state_rows(dst)
    with pytest.raises(ValueError) as e:
        follow(src_url, moved, [table])
    drop = f"SELECT pg_drop_replication_slot('{slot}'); DROP PUBLICATION {slot}_pub"
    assert str(e.value).endswith(
        f" is not on the source; slot {slot} still exists there and follows these tables — if the state was made "
        "through another address of this destination, run once through that address, which records its slot in "
        "the state so that any address follows on from it; to re-bootstrap instead, clear the state row and "
        f"re-run, first running {drop} on the source unless another destination follows these tables through that "
        "slot"), str(e.value)
    assert str(e.value).startswith("log_based: destination has a watermark but its state does not name the slot it "
                                   "was made with (an earlier quarry wrote it), and slot quarry_")
    assert state_rows(dst) == states and quarry_slots(src) - before == {slot}
    if remedy == "through its address":
        # It records the slot even with nothing to apply.
        follow(src_url, first, [table])
        write(src, [table], 2)
        follow(src_url, moved, [table])
        assert quarry_slots(src) - before == {slot}
    else:
        for statement in re.findall(DROPS, str(e.value)):
            src.execute(statement)
        dst.execute("DELETE FROM _quarry_state WHERE dest_table = %s", (table,))
        write(src, [table], 2)
        follow(src_url, moved, [table])
        assert len(quarry_slots(src) - before) == 1 and slot not in quarry_slots(src)
    same(dst, table, src, table, "id")
    drop_slots(src)


# How the state was made (the calls, by table index), the call that is refused, and what it says.
OTHER_TABLES = {
    "fewer": ([[0, 1]], [0],
              "log_based: the state of {t0} was made with slot {s0}, which still exists on the source and follows "
              "public.{t0}, public.{t1} — name the same tables as the call that made it, or, to re-bootstrap these, "
              "run SELECT pg_drop_replication_slot('{s0}'); DROP PUBLICATION {s0}_pub on the source, clear these "
              "tables' state rows and re-run"),
    "more": ([[0], [1]], [0, 1],
             "log_based: the state of this call's tables was made with more than one slot ({s0} for {t0}; {s1} for "
             "{t1}) — a call follows all its tables through one slot: name the tables as the calls that made their "
             "state did, or, to re-bootstrap them together, run SELECT pg_drop_replication_slot('{s0}'); "
             "DROP PUBLICATION {s0}_pub; SELECT pg_drop_replication_slot('{s1}'); DROP PUBLICATION {s1}_pub on the "
             "source, clear the tables' state rows and re-run"),
}


@pytest.mark.parametrize("remedy", ["the calls that made it", "re-bootstrap"])
@pytest.mark.parametrize("case", sorted(OTHER_TABLES))
def test_a_slot_made_for_other_tables_is_not_followed(src, dst, case, remedy):
    made, called, text = OTHER_TABLES[case]
    tables = fresh_tables(src, case, 2)
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    slots = []
    for call in made:
        before = quarry_slots(src)
        follow(src_url, dst_url, [tables[i] for i in call])
        slots += sorted(quarry_slots(src) - before)
    write(src, tables, 2)
    states = state_rows(dst)
    named = [tables[i] for i in called]
    with pytest.raises(ValueError) as e:
        follow(src_url, dst_url, named)
    # A group's slot follows both tables; each table alone has one of its own.
    by_table = {tables[i]: slot for call, slot in zip(made, slots) for i in call}
    assert str(e.value) == text.format(t0=tables[0], t1=tables[1], s0=by_table[tables[0]], s1=by_table[tables[1]])
    assert state_rows(dst) == states
    if remedy == "the calls that made it":
        for call in made:
            follow(src_url, dst_url, [tables[i] for i in call])
        checked = tables
    else:
        for drop in re.findall(DROPS, str(e.value)):
            src.execute(drop)
        dst.execute("DELETE FROM _quarry_state WHERE dest_table = ANY(%s)", (named,))
        follow(src_url, dst_url, named)
        assert not set(slots) & quarry_slots(src)
        assert not {f"{s}_pub" for s in slots} & quarry_publications(src)
        checked = named
    for t in checked:
        same(dst, t, src, t, "id")
    drop_slots(src)


def test_a_mariadb_destination_reached_by_another_address_follows_on_from_its_slot(src, mariadb):
    (table,) = fresh_tables(src, "mymoved", 1)
    mariadb.create_database(table)
    src_url = src.url(sslmode="disable")
    before = quarry_slots(src)
    follow(src_url, mariadb.url(db=table), [table])
    (slot,) = quarry_slots(src) - before
    write(src, [table], 2)
    follow(src_url, mariadb.url(db=table, host="localhost"), [table])
    assert [tuple(r) for r in mariadb.execute(f"SELECT id, v FROM `{table}` ORDER BY id", db=table)] == \
        src.execute(f"SELECT id, v FROM {table} ORDER BY id")
    assert quarry_slots(src) - before == {slot}
    src.execute("SELECT pg_drop_replication_slot(%s)", (slot,))
