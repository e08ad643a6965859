"""PostgreSQL-to-PostgreSQL follows whose inserts go straight into the
destination table (by COPY part by part, or by INSERTs): a key the table
already holds, or one whose index went meanwhile, takes the staged way, and a
run killed meanwhile leaves none of the transaction's rows. Two private
servers of their own, since the tests make and drop slots."""
from __future__ import annotations

import time

import pytest

from support import follower as follower_mod
from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.fixtures_log_based import (bootstrapped, bootstrapped_with, converges, drop_slots, follows_in_parts,
                                        killed_while_writing, lsn, q, quarry, same, slot_position, watermark)
from support.follower import start as follower


def primary_key_name(srv, table: str) -> str:
    return srv.execute("SELECT conname FROM pg_constraint WHERE conrelid = %s::regclass AND contype = 'p'",
                       (table,))[0][0]


def exclusion_checked_first(dst, table: str) -> None:
    """The table's key held by an exclusion constraint made before the
    primary key, so that the exclusion is checked first."""
    dst.execute(f"ALTER TABLE {table} DROP CONSTRAINT {q(primary_key_name(dst, table))}, "
                "ADD EXCLUDE USING btree (id WITH =)")
    dst.execute(f"ALTER TABLE {table} ADD PRIMARY KEY (id)")


@pytest.mark.parametrize("held", ["a key of the first part", "a key of the last part", "a key checked at commit",
                                  "a key an exclusion constraint holds too"])
def test_inserts_go_straight_into_the_table_and_a_key_it_holds_takes_the_staged_way(src, dst, monkeypatch, capfd,
                                                                                     held):
    """A transaction of inserts only, larger than the buffer, goes into the
    table part by part by COPY. Where the destination already holds one of
    the inserted keys (a row put there by hand) the part holding it is
    loaded again the staged way, which replaces that row (also when an
    exclusion constraint is what refuses it first); where the
    destination checks its key only at commit nothing goes straight in.
    Either way the destination ends equal to the source, with the state row
    at the server's head."""
    table, src_url, dst_url = bootstrapped_with(src, dst, "direct", "id int PRIMARY KEY, n int, v text",
                                                "INSERT INTO {t} VALUES (1, 0, 'seed')")
    if held == "a key checked at commit":
        dst.execute(f"ALTER TABLE {table} DROP CONSTRAINT {q(primary_key_name(dst, table))}, "
                    "ADD PRIMARY KEY (id) DEFERRABLE INITIALLY DEFERRED")
        dst.execute(f"INSERT INTO {table} VALUES (20000, -1, 'stale')")
    else:
        if held == "a key an exclusion constraint holds too":
            exclusion_checked_first(dst, table)
        dst.execute(f"INSERT INTO {table} VALUES (%s, -1, 'stale')",
                    (40999 if held == "a key of the last part" else 1000,))
    src.execute(f"INSERT INTO {table} SELECT g, g, repeat('x', 150) FROM generate_series(1000, 40999) g")
    follows_in_parts(src, dst, table, src_url, dst_url, monkeypatch, capfd)


@pytest.mark.parametrize("held", ["a primary key", "an exclusion constraint"])
def test_a_few_inserted_rows_go_straight_in_and_a_key_the_table_holds_takes_the_staged_way(src, dst, held):
    """A small transaction of inserts goes into the table by INSERTs that
    skip a row the table refuses. Where the destination already holds one
    of the keys (a row put there by hand) the window is applied again the
    staged way, which replaces that row and keeps one copy of the rows that
    went in; NULLs and text arrive as the bulk load has them."""
    table, src_url, dst_url = bootstrapped_with(src, dst, "fewdirect", "id int PRIMARY KEY, n int, v text",
                                                "INSERT INTO {t} VALUES (1, 0, 'seed')")
    if held == "an exclusion constraint":
        exclusion_checked_first(dst, table)
    dst.execute(f"INSERT INTO {table} VALUES (12, -1, 'stale')")
    src.execute(f"INSERT INTO {table} VALUES (10, 10, 'a\tb'), (11, NULL, NULL), (12, 12, 'c')")
    src.execute(f"INSERT INTO {table} VALUES (13, 13, '\\N')")
    head = lsn(src)
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    same(dst, table, src, table, "id")
    assert watermark(dst, table) >= head
    drop_slots(src)


def test_a_follow_killed_while_inserts_go_straight_into_the_table_leaves_none_of_them(
        src, dst, quarry_build_dir, monkeypatch):
    """Killed at random moments while a transaction of inserts goes part by
    part straight into the table: none of its rows stay behind, the slot is
    never confirmed past what the destination holds, and the next run lands
    every transaction whole."""
    import random

    table, src_url, dst_url = bootstrapped_with(src, dst, "directkill", "id int PRIMARY KEY, n int, v text",
                                                "INSERT INTO {t} VALUES (1, 0, 'seed')")
    env = {"QUARRY_TX_BUF_BYTES": str(1 << 20), "QUARRY_LEASE_TTL_SECS": "30"}
    rng = random.Random(540)
    killed_inside = 0
    for round_ in range(3):
        lo = 1000 + round_ * 40_000
        src.execute(f"INSERT INTO {table} SELECT g, g, repeat('x', 150) FROM generate_series({lo}, {lo + 39_999}) g")
        killed_inside += killed_while_writing(quarry_build_dir, src, dst, src_url, dst_url, table, env, rng)
        # Whole transactions only: the seed and some number of the 40,000-row inserts.
        assert (dst.execute(f"SELECT count(*) FROM {table}")[0][0] - 1) % 40_000 == 0
        assert slot_position(src) <= watermark(dst, table)
        dst.execute("UPDATE _quarry_lease SET expires_at = now() - interval '1 second'")
    assert killed_inside, "no run was killed inside the transaction"
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    converges(src, dst, table, src_url, dst_url)


@pytest.mark.parametrize("rows", [1, 20], ids=["inserts", "copy"])
def test_a_key_index_dropped_during_a_follow_doubles_no_row(src, dst, quarry_build_dir, rows):
    """New rows go straight into the table while a key there refuses them at
    once; the window does not take that from what the follow learned before.
    With the key's index dropped meanwhile, a row of a key the table already
    holds replaces that row, as the staged way does, rather than going in
    beside it (a few rows by INSERT, more by COPY)."""
    table, src_url, dst_url = bootstrapped(src, dst, "unkeyed")
    src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    proc = follower(quarry_build_dir, src_url, dst_url, table, QUARRY_FOLLOW_SECS="30")

    def until(condition, what: str) -> None:
        deadline = time.monotonic() + 30
        while not condition():
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, what
            time.sleep(0.05)

    def meanwhile():
        until(lambda: dst.execute(f"SELECT count(*) FROM {table}") == [(2,)], "the first insert never landed")
        dst.execute(f"ALTER TABLE {table} DROP CONSTRAINT {table}_pkey")
        dst.execute(f"INSERT INTO {table} VALUES (3, 'made at the destination')")
        src.execute(f"INSERT INTO {table} SELECT g, 'new' FROM generate_series(3, {2 + rows}) g")
        until(lambda: dst.execute(f"SELECT count(*) FROM {table} WHERE v = 'new'") == [(rows,)],
              "the new rows never landed")

    out, err, _took = follower_mod.terminate_after(proc, meanwhile)
    assert proc.returncode == 0, err[-3000:]
    assert dst.execute(f"SELECT id, v FROM {table} ORDER BY id, v") == \
        src.execute(f"SELECT id, v FROM {table} ORDER BY id")
    drop_slots(src)
