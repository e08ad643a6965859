"""Two-phase XA transactions of a MariaDB source: each lands at its outcome's
place in the log, whole, or not at all; a follow waits while one is prepared
and says so. The source is a MariaDB of this module's own (tests leave
transactions prepared there). First loads beside XA transactions are in
test_log_based_my_xa_load.py."""
from __future__ import annotations

import re
import threading
import time

import pytest

from support import follower
from support.engine import quarry
from support.my_follow import (MyDst, PgDst, as_session, follow, follow_once_claims_lapse, fresh, position_of,
                               rows_of, settled_head)
from support.my_follow import src, other, dst  # noqa: F401 (module fixtures)
from support.my_xa import prepare_xa, xa_left_alone, xa_text  # noqa: F401 (a fixture)


def wait_line(name: str) -> str:
    """What a follow writes when it begins to wait for the outcome of the XA transaction 'name'."""
    return (f"quarry: the follow waits for the outcome of the prepared XA transaction {xa_text(name)}, which changed "
            "a followed table: the binary log does not show its XA COMMIT or XA ROLLBACK yet, so nothing from its XA "
            "PREPARE on is applied until it does; a call that ends first keeps its position before that XA PREPARE, "
            "and the next call reads on from there\n")


@pytest.mark.parametrize("shape", ["another database, committed", "the followed table, rolled back",
                                   "the followed table, committed", "the followed table, one phase"])
def test_a_two_phase_xa_transaction_is_followed_at_its_outcome(src, dst, xa_left_alone, shape):
    table = fresh(src, "id INT PRIMARY KEY, v VARCHAR(20)", "xu")
    src.execute(f"INSERT INTO {table} VALUES (1, 'before'), (2, 'b')")
    src.execute("CREATE DATABASE IF NOT EXISTS xa_other")
    src.execute(f"CREATE TABLE xa_other.{table} (id INT PRIMARY KEY, v INT)")
    src.execute(f"INSERT INTO xa_other.{table} VALUES (1, 1)")
    follow(src, dst, table)
    name = f"x{table}"
    target = f"xa_other.{table}" if shape.startswith("another") else table
    work = [f"XA START '{name}'", f"UPDATE {target} SET v = 2 WHERE id = 1", f"XA END '{name}'"]
    if shape.endswith("one phase"):
        as_session(src, [*work, f"XA COMMIT '{name}' ONE PHASE"])
    else:
        as_session(src, [*work, f"XA PREPARE '{name}'"])
        # Behind the prepare: another row of the table, and a table made elsewhere.
        src.execute(f"UPDATE {table} SET v = 'beside' WHERE id = 2")
        src.execute(f"CREATE TABLE xa_other.{table}_made (id INT)")
        src.execute(f"XA {'ROLLBACK' if 'rolled back' in shape else 'COMMIT'} '{name}'")
    src.execute(f"UPDATE {table} SET v = 'after' WHERE id = 1")
    follow(src, dst, table)
    assert rows_of(dst, table) == rows_of(src, table)
    assert position_of(dst, table) == settled_head(src)


@pytest.mark.parametrize("rotate", [False, True])
def test_a_prepared_xa_transaction_waits_for_its_outcome_across_calls(src, dst, xa_left_alone, capfd, rotate):
    table = fresh(src, "id INT PRIMARY KEY, v VARCHAR(20)", "xwait")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a'), (2, 'b')")
    follow(src, dst, table)
    src.execute(f"INSERT INTO {table} VALUES (3, 'before')")
    before = settled_head(src)
    name = f"x{table}"
    prepare_xa(src, name, [f"UPDATE {table} SET v = 'xa' WHERE id = 1"])
    src.execute(f"INSERT INTO {table} VALUES (4, 'behind')")
    if rotate:
        src.execute("FLUSH BINARY LOGS")
    capfd.readouterr()
    # The call ends before the prepare: what came before it is applied, the
    # transaction and what came after it are not, and the position stays.
    follow(src, dst, table)
    assert rows_of(dst, table) == [(1, "a"), (2, "b"), (3, "before")]
    assert position_of(dst, table) == before
    err = capfd.readouterr().err
    assert wait_line(name) in err
    follow(src, dst, table)
    assert rows_of(dst, table) == [(1, "a"), (2, "b"), (3, "before")]
    if rotate:
        src.execute("FLUSH BINARY LOGS")
    src.execute(f"XA COMMIT '{name}'")
    # The checkpoints the server writes a moment after each rotation.
    head = settled_head(src)
    follow(src, dst, table)
    assert rows_of(dst, table) == rows_of(src, table) == [(1, "xa"), (2, "b"), (3, "before"), (4, "behind")]
    assert position_of(dst, table) == head


def test_what_commits_behind_a_prepared_xa_transaction_goes_in_parts_and_lands_with_it(src, dst, xa_left_alone,
                                                                                        monkeypatch, capfd):
    """Far more than QUARRY_TX_BUF_BYTES commits between a prepare and its
    outcome: the follow sends it in parts and the destination ends equal to
    the source, its position moved to the outcome."""
    table = fresh(src, "id INT PRIMARY KEY, v VARCHAR(200)", "xparts")
    src.execute(f"INSERT INTO {table} VALUES (0, 'seed')")
    follow(src, dst, table)
    src.execute(f"INSERT INTO {table} VALUES (1, 'before')")
    name = f"x{table}"
    prepare_xa(src, name, [f"UPDATE {table} SET v = 'xa' WHERE id = 0"])
    for part in range(3):
        src.execute(f"INSERT INTO {table} SELECT seq, REPEAT('x', 150) FROM seq_{2 + part * 20000}_to_"
                    f"{1 + (part + 1) * 20000}")
    src.execute(f"XA COMMIT '{name}'")
    monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(1 << 20))
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    follow(src, dst, table)
    assert capfd.readouterr().err.count("[log_based] window=") >= 4
    assert rows_of(dst, table, "id") == rows_of(src, table, "id")
    assert position_of(dst, table) == settled_head(src)


def test_a_follow_killed_between_prepare_and_commit_loses_nothing(src, other, xa_left_alone, quarry_build_dir):
    dst = MyDst(other)
    table = fresh(src, "id INT PRIMARY KEY, v VARCHAR(20)", "xkill")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    follow(src, dst, table)
    name = f"x{table}"

    def asked() -> int:
        return int(src.execute("SHOW GLOBAL STATUS LIKE 'Com_xa_recover'")[0][1])

    with follower.running(quarry_build_dir, src.url(), dst.url(), table, QUARRY_FOLLOW_SECS="600",
                          QUARRY_LEASE_TTL_SECS="30") as proc:
        src.execute(f"INSERT INTO {table} VALUES (2, 'first')")
        follower.wait_while_running(proc, lambda: (2, "first") in rows_of(dst, table), "the follow never applied")
        since = asked()
        prepare_xa(src, name, [f"UPDATE {table} SET v = 'xa' WHERE id = 1"])
        src.execute(f"INSERT INTO {table} VALUES (3, 'behind')")
        # The follow has read the prepare and asks the server, again and again, whether it is still prepared.
        follower.wait_while_running(proc, lambda: asked() >= since + 3, "the follow never waited for the outcome")
        proc.kill()
        proc.wait()
    assert rows_of(dst, table) == [(1, "a"), (2, "first")]
    src.execute(f"XA COMMIT '{name}'")
    other.execute("UPDATE _quarry_lease SET expires_at = UTC_TIMESTAMP(6) - INTERVAL 1 SECOND")
    follow_once_claims_lapse(src, dst, table)
    assert rows_of(dst, table) == rows_of(src, table) == [(1, "xa"), (2, "first"), (3, "behind")]


def test_a_follow_says_it_waits_when_the_wait_begins(src, pg, xa_left_alone, quarry_build_dir):
    """A follow with a follow time that meets a prepared transaction writes
    its line while it waits, once, and reads on at the outcome."""
    dst = PgDst(pg)
    table = fresh(src, "id INT PRIMARY KEY, v VARCHAR(20)", "xsay")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    follow(src, dst, table)
    name = f"x{table}"
    err = []
    with follower.running(quarry_build_dir, src.url(), dst.url(), table, QUARRY_FOLLOW_SECS="600") as proc:
        reader = threading.Thread(target=lambda: err.extend(iter(proc.stderr.readline, "")))
        reader.start()
        prepare_xa(src, name, [f"UPDATE {table} SET v = 'xa' WHERE id = 1"])
        follower.wait_while_running(proc, lambda: wait_line(name) in "".join(err), "the wait was never reported")
        assert rows_of(dst, table) == [(1, "a")]
        src.execute(f"XA COMMIT '{name}'")
        follower.wait_while_running(proc, lambda: rows_of(dst, table) == [(1, "xa")], "the outcome never landed")
        proc.terminate()
        proc.wait()
        reader.join()
    assert "".join(err).count(wait_line(name)) == 1


def test_a_position_held_at_a_prepare_that_was_purged_names_the_transaction(src, pg, xa_left_alone):
    """The server purges the file of a position a prepared transaction holds
    back: the refusal says the transaction may be why, and its remedy, run as
    printed, lets the table load afresh."""
    dst = PgDst(pg)
    table = fresh(src, "id INT PRIMARY KEY, v VARCHAR(20)", "xpurge")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    follow(src, dst, table)
    name = f"x{table}"
    prepare_xa(src, name, [f"UPDATE {table} SET v = 'xa' WHERE id = 1"])
    src.execute(f"INSERT INTO {table} VALUES (2, 'behind')")
    follow(src, dst, table)
    held = position_of(dst, table)
    file = f"binlog.{held >> 32:06}"
    src.execute("FLUSH BINARY LOGS")
    newest = src.execute("SHOW MASTER STATUS")[0][0]
    deadline = time.monotonic() + 60
    while any(r[0] == file for r in src.execute("SHOW BINARY LOGS")):
        assert time.monotonic() < deadline, f"{file} was never purged"
        src.execute(f"PURGE BINARY LOGS TO '{newest}'")
    with pytest.raises(ValueError) as e:
        follow(src, dst, table)
    xid = xa_text(name)
    assert str(e.value).startswith(f"log_based: the binlog this run must resume from ({file},")
    assert str(e.value).endswith(
        f"longer than the longest gap between runs. The server lists a prepared XA transaction ({xid}), and that "
        "may be what kept the position back: while an XA transaction that changed a followed table is prepared, "
        "every call keeps the position at its XA PREPARE, however often it runs. A longer gap between runs is then "
        "not the cause, and more frequent runs do not help: end such a transaction "
        f"(XA COMMIT {xid}, or XA ROLLBACK instead of XA COMMIT) before the server's retention reaches its XA "
        "PREPARE, or keep binlog retention longer than such a transaction stays prepared.")
    # As printed: the transaction ended, the table's state cleared.
    [end] = re.findall(r"\((XA COMMIT [^,]*,[^,]*,\d+), or", str(e.value))
    src.execute(end)
    pg.execute("DELETE FROM _quarry_state WHERE dest_table = %s", (table,))
    follow(src, dst, table)
    assert rows_of(dst, table) == rows_of(src, table) == [(1, "xa"), (2, "behind")]


@pytest.mark.parametrize("behind, refusal", [
    # Read after the prepare, the statement itself is refused: the stretch lands as one.
    ([], "{b}: the statement \"ALTER TABLE {tb} ADD COLUMN w INT\" changed its definition after the XA PREPARE of "
         "the transaction {xid} and before that transaction's outcome; what lies between is applied as one at that "
         "outcome, and cannot be across a change of a followed table's definition. Clear the quarry state of every "
         "table of this follow ({a}, {b}) on the destination and re-run, which loads them afresh: its tables are "
         "loaded together."),
    # A change of the table before the statement meets its catalog of now first.
    (["UPDATE {tb} SET v = 3 WHERE id = 1"],
     "{b} has 3 columns in the source catalog but the binlog events in this window describe 2 — the table's "
     "definition changed while these changes were being written, and column positions are the only way the two are "
     "matched. quarry will not guess which column is which. Recovery: clear the quarry state of every table of this "
     "follow ({a}, {b}) on the destination and re-run, which bootstraps them from the schemas they have now: its "
     "tables are loaded together. Re-running as-is replays the same events against the same catalog and stops here "
     "again."),
], ids=["the statement read behind the prepare", "a change of the table before the statement"])
def test_a_definition_change_behind_a_held_transaction_in_a_group_names_every_table(src, pg, xa_left_alone, behind,
                                                                                    refusal):
    """A group waits at a prepared transaction of one of its tables; another
    one's definition changes before the outcome: the refusal names every
    table of the group, and clearing them as printed loads them afresh."""
    dst = PgDst(pg)
    tables = [fresh(src, "id INT PRIMARY KEY, v INT", "xga"), fresh(src, "id INT PRIMARY KEY, v INT", "xgb")]
    for t in tables:
        src.execute(f"INSERT INTO {t} VALUES (1, 1)")
    many = quarry().transfer_many
    many(src.url(), dst.url(), tables=tables, mode="log_based")
    name = f"x{tables[0]}"
    prepare_xa(src, name, [f"UPDATE {tables[0]} SET v = 2 WHERE id = 1"])
    many(src.url(), dst.url(), tables=tables, mode="log_based")
    for s in [*behind, "ALTER TABLE {tb} ADD COLUMN w INT"]:
        src.execute(s.format(tb=tables[1]))
    src.execute(f"XA COMMIT '{name}'")
    with pytest.raises(ValueError) as e:
        many(src.url(), dst.url(), tables=tables, mode="log_based")
    a, b = (f"quarry.{t}" for t in tables)
    assert str(e.value) == "log_based: " + refusal.format(a=a, b=b, tb=tables[1], xid=xa_text(name))
    for t in tables:
        pg.execute("DELETE FROM _quarry_state WHERE dest_table = %s", (t,))
    many(src.url(), dst.url(), tables=tables, mode="log_based")
    for t in tables:
        assert rows_of(dst, t) == rows_of(src, t)
