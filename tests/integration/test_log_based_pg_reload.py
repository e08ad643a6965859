"""A fresh load of tables followed from PostgreSQL never leaves behind the slot that the destination's earlier
state followed, whichever address either call reached the destination by and whichever way led to the load (the
documented DELETE, a refusal's own remedy). Where the engine cannot know (state cleared under an earlier release)
it says so and drops nothing, and another destination of the same tables keeps its slot through all of it. Two
private PostgreSQL servers of the module's own, and the session's MariaDB."""
from __future__ import annotations

import itertools
import re

import pytest

from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.fixtures_log_based import SOURCE_DROPS as DROPS, drops_of_another_slot, run_source_drops
from support.fixtures_log_based import follow_tables as follow, fresh_tables, lsn, quarry_publications, quarry_slots
from support.fixtures_log_based import write_tables as write

_seq = itertools.count()

# What a group's refusal prints to be run at the destination.
CLEAR = r'DELETE FROM "public"\."_quarry_state" WHERE dest_table IN \([^)]*\)'


def recorded(dst, db: str, tables: list[str]) -> set[str]:
    """The slot a destination's state names, found as the docs find it."""
    return {r[0] for r in dst.execute(
        "SELECT watermark FROM _quarry_state WHERE dest_table = ANY(%s) AND source_id LIKE 'replication-slot:%%'",
        (tables,), db=db)}


def identity(dst, db: str) -> list[tuple]:
    return dst.execute("SELECT watermark FROM _quarry_state WHERE dest_table = ''", db=db)


def databases(dst, *names: str) -> list[str]:
    n = next(_seq)
    out = [f"{name}{n}" for name in names]
    for db in out:
        dst.create_database(db)
    return out


def equal(src, dst, db: str, tables: list[str]) -> None:
    for t in tables:
        assert dst.execute(f"SELECT id, v::text FROM {t} ORDER BY id", db=db) == \
            src.execute(f"SELECT id, v::text FROM {t} ORDER BY id"), t


def documented_delete(dst, db: str, tables: list[str]) -> None:
    """'Starting again from a full load': each table's rows, under both of its names."""
    for t in tables:
        dst.execute("DELETE FROM _quarry_state WHERE dest_table IN (%s, %s)", (t, f"public.{t}"), db=db)


def pack(slot: str) -> int:
    """A slot's name as an earlier release kept it: its digits as a number, its form above them."""
    group = slot.startswith("quarry_g")
    return ((2 if group else 1) << 48) | int(slot[8:] if group else slot[7:], 16)


@pytest.mark.parametrize("count", [1, 2], ids=["one table", "a group"])
@pytest.mark.parametrize("path", ["the documented delete", "a refusal's remedy"])
def test_a_fresh_load_through_another_address_leaves_one_slot_per_destination(src, dst, path, count):
    tables = fresh_tables(src, "reload", count)
    ours_db, theirs_db = databases(dst, "ours", "theirs")
    src_url = src.url(sslmode="disable")
    first = dst.url(db=ours_db, sslmode="disable")
    moved = dst.url(db=ours_db, sslmode="disable", host="localhost")
    theirs_url = dst.url(db=theirs_db, sslmode="disable")
    before = quarry_slots(src)
    follow(src_url, first, tables)
    follow(src_url, theirs_url, tables)
    (ours,), (theirs,) = recorded(dst, ours_db, tables), recorded(dst, theirs_db, tables)
    assert quarry_slots(src) - before == {ours, theirs} and ours != theirs
    write(src, tables, 2)
    follow(src_url, moved, tables)
    follow(src_url, theirs_url, tables)

    if path == "the documented delete":
        documented_delete(dst, ours_db, tables)
    else:
        for t in tables:
            src.execute(f"ALTER TABLE {t} ALTER COLUMN v TYPE varchar(40)")
        write(src, tables, 3)
        with pytest.raises(RuntimeError) as e:
            follow(src_url, moved, tables)
        text = str(e.value)
        assert "changed its type at the source" in text, text
        assert text.endswith("apply the same change at the destination, or clear the table's state and re-run to "
                             "bootstrap it" + (
                                 "" if count == 1 else
                                 f". The {count} tables of this call follow through one slot, {ours}, and load "
                                 "afresh together: before the next call, clear the state of them all with "
                                 f"{re.search(CLEAR, text).group(0)}.")), text
        # The next call makes this slot anew: nothing at the source to drop by hand.
        assert not re.findall(DROPS, text), text
        if count == 1:
            documented_delete(dst, ours_db, tables)
        else:
            dst.execute(re.search(CLEAR, text).group(0), db=ours_db)
        # The other destination takes the same change and follows on through its slot.
        for t in tables:
            dst.execute(f"ALTER TABLE {t} ALTER COLUMN v TYPE varchar(40)", db=theirs_db)
        follow(src_url, theirs_url, tables)

    write(src, tables, 4)
    reloaded_at = lsn(src)
    follow(src_url, moved, tables)
    write(src, tables, 5)
    follow(src_url, moved, tables)
    follow(src_url, theirs_url, tables)
    # One slot and one publication per destination: the reload made the slot its earlier state followed anew,
    # under the same name, and left the other destination's alone.
    assert quarry_slots(src) - before == {ours, theirs}
    assert {f"{ours}_pub", f"{theirs}_pub"} <= quarry_publications(src)
    assert recorded(dst, ours_db, tables) == {ours} and recorded(dst, theirs_db, tables) == {theirs}
    made_at = src.execute("SELECT (restart_lsn - '0/0')::bigint FROM pg_replication_slots WHERE slot_name = %s",
                          (ours,))[0][0]
    assert made_at >= reloaded_at
    equal(src, dst, ours_db, tables)
    equal(src, dst, theirs_db, tables)
    for db in (ours_db, theirs_db):
        assert identity(dst, db) == [(f"postgres://{dst.host}:{dst.port}/{db}",)]
    src.execute("SELECT pg_drop_replication_slot(s) FROM unnest(%s::text[]) s", ([ours, theirs],))


def test_state_an_earlier_release_wrote_follows_on_and_then_names_its_slot(src, dst):
    tables = fresh_tables(src, "reload", 2)
    (db,) = databases(dst, "older")
    src_url = src.url(sslmode="disable")
    first = dst.url(db=db, sslmode="disable")
    moved = dst.url(db=db, sslmode="disable", host="localhost")
    before = quarry_slots(src)
    follow(src_url, first, tables)
    (slot,) = quarry_slots(src) - before
    # What an earlier release kept: the slot's name in digits, and nothing the destination is known by.
    dst.execute("UPDATE _quarry_state SET watermark = %s WHERE source_id LIKE 'replication-slot:%%'",
                (str(pack(slot)),), db=db)
    dst.execute("DELETE FROM _quarry_state WHERE dest_table = ''", db=db)

    write(src, tables, 2)
    follow(src_url, moved, tables)
    equal(src, dst, db, tables)
    # Its rows now name the slot as the source shows it; another address adopts no identity.
    assert recorded(dst, db, tables) == {slot}
    assert identity(dst, db) == []
    write(src, tables, 3)
    follow(src_url, first, tables)
    # Through the address that made the slot, the destination keeps that address to be known by ...
    assert identity(dst, db) == [(f"postgres://{dst.host}:{dst.port}/{db}",)]
    # ... so that a fresh load through any other makes the same slot anew.
    documented_delete(dst, db, tables)
    write(src, tables, 4)
    follow(src_url, moved, tables)
    assert quarry_slots(src) - before == {slot}
    equal(src, dst, db, tables)
    src.execute("SELECT pg_drop_replication_slot(%s)", (slot,))


def test_a_refusal_names_the_slot_and_publication_the_next_call_does_not_make_again(src, dst):
    tables = fresh_tables(src, "reload", 1)
    (db,) = databases(dst, "named")
    src_url = src.url(sslmode="disable")
    moved = dst.url(db=db, sslmode="disable", host="localhost")
    before = quarry_slots(src)
    follow(src_url, dst.url(db=db, sslmode="disable"), tables)
    (slot,) = quarry_slots(src) - before
    # Made by an earlier release, which kept nothing the destination is known by, and followed through another
    # address since: a fresh load through that one makes a slot of another name.
    dst.execute("DELETE FROM _quarry_state WHERE dest_table = ''", db=db)
    write(src, tables, 2)
    follow(src_url, moved, tables)
    src.execute(f"ALTER TABLE {tables[0]} ALTER COLUMN v TYPE varchar(40)")
    write(src, tables, 3)
    with pytest.raises(RuntimeError) as e:
        follow(src_url, moved, tables)
    assert str(e.value).endswith("apply the same change at the destination, or clear the table's state and re-run "
                                 "to bootstrap it. " + drops_of_another_slot(slot)), str(e.value)
    # As printed, and the table's state cleared as the docs say.
    run_source_drops(src, str(e.value))
    documented_delete(dst, db, tables)
    follow(src_url, moved, tables)
    (reloaded,) = quarry_slots(src) - before
    assert reloaded != slot and f"{slot}_pub" not in quarry_publications(src)
    assert recorded(dst, db, tables) == {reloaded}
    equal(src, dst, db, tables)
    src.execute("SELECT pg_drop_replication_slot(%s)", (reloaded,))


def test_a_copy_of_the_destination_loads_afresh_through_a_slot_of_its_own(src, dst):
    tables = fresh_tables(src, "reload", 1)
    (orig,) = databases(dst, "orig")
    copy = f"copy{next(_seq)}"
    src_url = src.url(sslmode="disable")
    before = quarry_slots(src)
    follow(src_url, dst.url(db=orig, sslmode="disable"), tables)
    (slot,) = quarry_slots(src) - before
    # A copy keeps everything the original kept, what it is known by included.
    dst.execute(f"CREATE DATABASE {copy} TEMPLATE {orig}", db="postgres")
    documented_delete(dst, copy, tables)
    write(src, tables, 2)
    follow(src_url, dst.url(db=copy, sslmode="disable"), tables)
    (copied,) = recorded(dst, copy, tables)
    assert copied != slot and quarry_slots(src) - before == {slot, copied}
    assert identity(dst, copy) == [(f"postgres://{dst.host}:{dst.port}/{copy}",)]
    # The original goes on through its own slot.
    write(src, tables, 3)
    follow(src_url, dst.url(db=orig, sslmode="disable"), tables)
    equal(src, dst, orig, tables)
    follow(src_url, dst.url(db=copy, sslmode="disable"), tables)
    equal(src, dst, copy, tables)
    src.execute("SELECT pg_drop_replication_slot(s) FROM unnest(%s::text[]) s", ([slot, copied],))


WARNING = ("log_based: slot {slot} at the source is not in use, and its publication {slot}_pub carries exactly the "
           "tables of this call (public.{table}); it holds {held} of WAL, which the source keeps for as long as the "
           "slot is there. No state of this destination names it (state cleared under an earlier release, or "
           "another destination's): unless another destination follows these tables through it, drop it at the "
           "source with SELECT pg_drop_replication_slot('{slot}'); DROP PUBLICATION {slot}_pub")


def test_a_fresh_load_that_cannot_know_the_old_slot_says_so_and_drops_nothing(src, dst, capfd):
    (table,) = tables = fresh_tables(src, "reload", 1)
    ours_db, theirs_db = databases(dst, "cleared", "kept")
    src_url = src.url(sslmode="disable")
    moved = dst.url(db=ours_db, sslmode="disable", host="localhost")
    theirs_url = dst.url(db=theirs_db, sslmode="disable")
    before = quarry_slots(src)
    follow(src_url, dst.url(db=ours_db, sslmode="disable"), tables)
    follow(src_url, theirs_url, tables)
    (ours,), (theirs,) = recorded(dst, ours_db, tables), recorded(dst, theirs_db, tables)
    # State cleared under an earlier release, which kept nothing the destination is known by.
    dst.execute("DELETE FROM _quarry_state", db=ours_db)
    src.execute(f"INSERT INTO {table} SELECT g, repeat('w', 200) FROM generate_series(2, 400) g")
    capfd.readouterr()
    follow(src_url, moved, tables)
    err = capfd.readouterr().err
    (reloaded,) = recorded(dst, ours_db, tables)
    assert reloaded not in (ours, theirs)
    for slot in (ours, theirs):
        pattern = re.escape(WARNING.format(slot=slot, table=table, held="HELD"))
        pattern = pattern.replace("HELD", r"(\d+(?:\.\d+)? [KMG]?B)")
        found = re.search(pattern, err)
        assert found and found.group(1) != "0 B", err
    # Nothing dropped: either may be another destination's.
    assert quarry_slots(src) - before == {ours, theirs, reloaded}
    equal(src, dst, ours_db, tables)
    # As printed, for the one that was this destination's; the other destination follows on.
    for statement in re.findall(rf"SELECT pg_drop_replication_slot\('{ours}'\)|DROP PUBLICATION {ours}_pub", err):
        src.execute(statement)
    assert quarry_slots(src) - before == {theirs, reloaded}
    assert f"{ours}_pub" not in quarry_publications(src)
    follow(src_url, theirs_url, tables)
    equal(src, dst, theirs_db, tables)
    src.execute("SELECT pg_drop_replication_slot(s) FROM unnest(%s::text[]) s", ([theirs, reloaded],))


def test_a_value_mysql_cannot_hold_in_a_group_names_every_table_and_the_slot(src, mariadb):
    n = next(_seq)
    tables = [f"unheld{n}_{i}" for i in range(2)]
    db = f"unheld{n}"
    mariadb.create_database(db)
    for t in tables:
        src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, tz timestamptz)")
        src.execute(f"INSERT INTO {t} VALUES (1, '2024-05-01 10:00:00+00')")
    src_url, dst_url = src.url(sslmode="disable"), mariadb.url(db=db)
    before = quarry_slots(src)
    follow(src_url, dst_url, tables)
    (slot,) = quarry_slots(src) - before
    slot_rows = mariadb.execute(f"SELECT watermark FROM `{db}`.`_quarry_state` WHERE source_id LIKE "
                                "'replication-slot:%'", db=None)
    assert [tuple(r) for r in slot_rows] == [(slot,), (slot,)]
    src.execute(f"INSERT INTO {tables[1]} VALUES (2, 'infinity')")
    with pytest.raises(RuntimeError) as e:
        follow(src_url, dst_url, tables)
    clear = f"DELETE FROM `{db}`.`_quarry_state` WHERE dest_table IN ('{tables[0]}', '{tables[1]}')"
    assert str(e.value) == (
        f"transfer: log_based: {tables[1]}.tz holds a date MySQL has no place for (past the year 9999, BC, infinity "
        "or -infinity), which MySQL cannot store, as a bulk load refuses it. The change is in the source's log and "
        "cannot be skipped: change the row at the source to a value MySQL holds, then clear this table's quarry "
        "state on the destination and re-run, which loads it afresh. The 2 tables of this call follow through one "
        f"slot, {slot}, and load afresh together: before the next call, clear the state of them all with {clear}.")
    # As printed: the row at the source, the statement at the destination; one call loads the group again.
    src.execute(f"UPDATE {tables[1]} SET tz = '9999-12-31 00:00:00+00' WHERE id = 2")
    mariadb.execute(clear, db=None)
    follow(src_url, dst_url, tables)
    assert quarry_slots(src) - before == {slot}
    for t in tables:
        got = mariadb.execute(f"SELECT id, DATE_FORMAT(tz, '%Y-%m-%d %H:%i:%s') FROM `{db}`.`{t}` ORDER BY id",
                              db=None)
        want = src.execute(f"SELECT id, to_char(tz AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM {t} ORDER BY id")
        assert [tuple(r) for r in got] == want, t
    src.execute("SELECT pg_drop_replication_slot(%s)", (slot,))
