"""First loads from a MariaDB source beside an application that keeps
two-phase XA transactions in flight. A prepared transaction that changed no
followed table holds nothing back; one that did is waited for, and the load
then starts before its XA PREPARE, or, held past the wait, is refused with
what to do, which works as printed. Loads racing a prepare, loads beside XA
writers and the follows after them end equal to the source; a load whose
binary log the server purges meanwhile says so, and running again loads. The
sources are MariaDBs of this module's own (tests leave transactions prepared
there, and purge the log)."""
from __future__ import annotations

import random
import re
import threading
import time

import pytest

from support import mariadb as mymod
from support.engine import quarry
from support.my_follow import PgDst, follow, fresh, position_of, rows_of, settled_head
from support.my_follow import src, other, dst  # noqa: F401 (module fixtures)
from support.my_xa import prepare_starts, prepare_xa, xa_left_alone, xa_reads, xa_text  # noqa: F401

# The seconds a first load waits for a prepared transaction's outcome (docs/change-capture.md).
WAIT = 5


class Call(threading.Thread):
    """A call on a thread of its own; `error` holds what it raised."""

    def __init__(self, call):
        super().__init__()
        self.call = call
        self.error = None

    def run(self):
        try:
            self.call()
        except Exception as e:  # noqa: BLE001 - judged on the test's thread
            self.error = e


def wait_for(condition, what: str, call: Call | None = None, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert call is None or call.is_alive(), f"{what}: the call ended first ({call.error!r})"
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


def cleared(dst, tables) -> None:
    """The destination without the tables and their state: the next call is a first one."""
    for t in tables:
        dst.execute(f"DROP TABLE IF EXISTS `{t}`")
        if dst.execute("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = '_quarry_state'")[0][0]:
            dst.execute("DELETE FROM `_quarry_state` WHERE dest_table = %s", (t,))


def settled_rotation(src) -> int:
    """A new binary-log file, once the server's checkpoint names it: every
    prepare before it lies before the file a first load reads from."""
    src.execute("FLUSH BINARY LOGS")
    return settled_head(src)


def purge_all_but_newest(src) -> None:
    newest = src.execute("SHOW MASTER STATUS")[0][0]
    src.execute(f"PURGE BINARY LOGS TO '{newest}'")
    assert [r[0] for r in src.execute("SHOW BINARY LOGS")] == [newest]


@pytest.fixture
def seeded(src):
    """A table of two rows, and one of the same name in another database."""
    table = fresh(src, "id INT PRIMARY KEY, v INT", "xl")
    src.execute(f"INSERT INTO {table} VALUES (1, 1), (2, 2)")
    src.execute("CREATE DATABASE IF NOT EXISTS xa_other")
    src.execute(f"CREATE TABLE xa_other.{table} (id INT PRIMARY KEY, v INT)")
    return table


@pytest.mark.parametrize("rotated", [False, True], ids=["beside", "in an earlier file"])
def test_a_prepared_transaction_of_another_database_holds_nothing_back(src, dst, xa_left_alone, seeded, rotated):
    table = seeded
    name = f"x{table}"
    prepare_xa(src, name, [f"INSERT INTO xa_other.{table} VALUES (1, 1)"])
    head = settled_rotation(src) if rotated else settled_head(src)
    follow(src, dst, table)
    # The load starts at the log's head: nothing held it back.
    assert position_of(dst, table) == head
    assert rows_of(dst, table) == rows_of(src, table)
    src.execute(f"XA COMMIT {xa_text(name)}")
    src.execute(f"UPDATE {table} SET v = 3 WHERE id = 2")
    follow(src, dst, table)
    assert rows_of(dst, table) == rows_of(src, table) == [(1, 1), (2, 3)]


@pytest.mark.parametrize("outcome", ["COMMIT", "ROLLBACK"])
@pytest.mark.parametrize("rotated", [False, True], ids=["beside", "in an earlier file"])
def test_a_prepared_change_of_a_followed_table_is_waited_for_and_the_load_starts_before_it(
        src, dst, xa_left_alone, seeded, outcome, rotated):
    """The application ends the transaction while the load waits: the load
    starts before its XA PREPARE, and what committed behind it is applied
    again by the follow, which ends equal to the source."""
    table = seeded
    name = f"x{table}"
    prepare_xa(src, name, [f"UPDATE {table} SET v = 10 WHERE id = 1", f"INSERT INTO {table} VALUES (5, 5)"])
    if rotated:
        settled_rotation(src)
    src.execute(f"INSERT INTO {table} VALUES (3, 3)")
    read = xa_reads(src)
    load = Call(lambda: follow(src, dst, table))
    load.start()
    # The load has its position and the server's list of prepared transactions.
    wait_for(lambda: xa_reads(src) > read, "the load never read the prepared transactions", load)
    src.execute(f"XA {outcome} {xa_text(name)}")
    load.join()
    assert load.error is None, load.error
    assert position_of(dst, table) == prepare_starts(src)[xa_text(name)]
    assert rows_of(dst, table) == rows_of(src, table)
    src.execute(f"UPDATE {table} SET v = 4 WHERE id = 2")
    follow(src, dst, table)
    expected = [(1, 10), (2, 4), (3, 3), (5, 5)] if outcome == "COMMIT" else [(1, 1), (2, 4), (3, 3)]
    assert rows_of(dst, table) == rows_of(src, table) == expected
    assert position_of(dst, table) == settled_head(src)


def test_a_definition_change_behind_a_waited_transaction_starts_the_load_past_both(src, dst, xa_left_alone):
    """In a group, one table's transaction is prepared, then the other
    table's definition changes: a load that started before the prepare would
    meet that change behind the held transaction, where the follow cannot
    apply it. Once the application ends the transaction, the load reads the
    position anew, past both, and the follow after it ends equal."""
    tables = [fresh(src, "id INT PRIMARY KEY, v INT", "xdg") for _ in range(2)]
    for t in tables:
        src.execute(f"INSERT INTO {t} VALUES (1, 1)")
    name = f"x{tables[0]}"
    prepare_xa(src, name, [f"UPDATE {tables[0]} SET v = 10 WHERE id = 1"])
    src.execute(f"ALTER TABLE {tables[1]} ADD COLUMN w INT")
    src.execute(f"INSERT INTO {tables[1]} VALUES (2, 2, 2)")
    many = quarry().transfer_many
    read = xa_reads(src)
    load = Call(lambda: many(src.url(), dst.url(), tables=tables, mode="log_based"))
    load.start()
    wait_for(lambda: xa_reads(src) > read, "the load never read the prepared transactions", load)
    src.execute(f"XA COMMIT {xa_text(name)}")
    load.join()
    assert load.error is None, load.error
    assert position_of(dst, tables[0]) > prepare_starts(src)[xa_text(name)]
    src.execute(f"UPDATE {tables[1]} SET w = 3 WHERE id = 1")
    many(src.url(), dst.url(), tables=tables, mode="log_based")
    for t in tables:
        assert rows_of(dst, t) == rows_of(src, t)
    assert rows_of(dst, tables[0]) == [(1, 10)]


@pytest.mark.parametrize("where, changed", [
    ("beside", "which changed quarry.{t}"),
    ("in an earlier file", "which changed quarry.{t}"),
    ("in a purged file", "whose XA PREPARE lies in no binary log file the server still holds, so which tables it "
                         "changed cannot be told"),
])
def test_a_prepared_change_held_past_the_wait_is_refused_and_its_remedy_works(src, dst, xa_left_alone, seeded,
                                                                               where, changed):
    table = seeded
    name = f"x{table}"
    # Which tables a transaction whose prepare is purged changed cannot be told, whatever they are.
    target = f"xa_other.{table}" if where == "in a purged file" else table
    prepare_xa(src, name, [f"REPLACE INTO {target} VALUES (1, 10)"])
    if where != "beside":
        settled_rotation(src)
    if where == "in a purged file":
        purge_all_but_newest(src)
    with pytest.raises(ValueError) as e:
        follow(src, dst, table)
    xid = xa_text(name)
    assert str(e.value) == (
        f"log_based: the source holds a prepared XA transaction ({xid}, {changed.format(t=table)}) from before the "
        f"first load's position, and its XA COMMIT or XA ROLLBACK did not come within the {WAIT} seconds a first "
        "load waits: the load cannot start while a change of a followed table that it does not see has no outcome in "
        "the binary log. Nothing was loaded. Wait for the application that prepared it to end it, then run again. "
        "Only if it is abandoned (its application will never end it), end it by hand, as its application would "
        f"have: XA COMMIT {xid} or XA ROLLBACK {xid}, then run again.")
    assert dst.execute("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = %s", (table,))[0][0] == 0
    # The remedy as printed: the transaction ended by hand, and the call run again.
    [commit] = re.findall(r"as its application would have: (XA COMMIT \S+) or", str(e.value))
    src.execute(commit)
    follow(src, dst, table)
    assert rows_of(dst, table) == rows_of(src, table)
    assert position_of(dst, table) == settled_head(src)


def xa_writer(src, table: str, ids: range, seed: int, stop: threading.Event, ended: list,
              failed: list) -> threading.Thread:
    """An application's two-phase transactions on `table`, each holding its
    rows of `ids` prepared for up to 0.2 seconds before its coordinator
    commits it (or, one in five, rolls it back), until `stop`; `ended` counts
    those that ended, `failed` takes what a session raised."""
    def run():
        try:
            work()
        except Exception as e:  # noqa: BLE001 - judged on the test's thread
            failed.append(e)

    def work():
        rng = random.Random(seed)
        with src.connect() as c, c.cursor() as cur:
            n = 0
            while not stop.is_set():
                xid = f"app{seed}-{n}"
                n += 1
                cur.execute(f"XA START '{xid}'")
                cur.execute(f"UPDATE {table} SET v = v + 1 WHERE id = %s", (rng.choice(ids),))
                cur.execute(f"INSERT INTO {table} VALUES (%s, 0) ON DUPLICATE KEY UPDATE v = v + 100",
                            (rng.choice(ids) + 1000,))
                cur.execute(f"XA END '{xid}'")
                cur.execute(f"XA PREPARE '{xid}'")
                time.sleep(rng.uniform(0, 0.2))  # the coordinator's other participants
                cur.execute(f"XA {'ROLLBACK' if rng.random() < 0.2 else 'COMMIT'} '{xid}'")
                ended.append(xid)
    t = threading.Thread(target=run)
    t.start()
    return t


@pytest.mark.parametrize("group", [1, 2], ids=["one table", "a group of two"])
def test_first_loads_beside_an_application_that_keeps_xa_transactions_in_flight(src, dst, xa_left_alone, group):
    """Four sessions loop XA transactions, two on the followed tables and two
    on a table of another database, while first loads run, each after its
    tables' state was cleared: every load starts, and it and the follows
    after it, also while the application goes on, end equal to the source."""
    tables = [fresh(src, "id INT PRIMARY KEY, v INT", "xapp") for _ in range(group)]
    for t in tables:
        src.execute(f"INSERT INTO {t} SELECT seq, 0 FROM seq_1_to_40")
    src.execute("CREATE DATABASE IF NOT EXISTS xa_other")
    src.execute(f"CREATE TABLE xa_other.{tables[0]} (id INT PRIMARY KEY, v INT)")
    src.execute(f"INSERT INTO xa_other.{tables[0]} SELECT seq, 0 FROM seq_1_to_40")
    # Each session its own rows, so that none waits on another's locks.
    targets = [tables[0], tables[-1], f"xa_other.{tables[0]}", f"xa_other.{tables[0]}"]
    many = quarry().transfer_many
    positions = []
    for n in range(4):
        cleared(dst, tables)
        stop = threading.Event()
        ended, failed = [], []
        writers = [xa_writer(src, t, range(1 + k, 41, 4), 10 * n + k, stop, ended, failed)
                   for k, t in enumerate(targets)]
        try:
            # The application is well under way.
            wait_for(lambda: len(ended) >= 8, "the application's transactions never ended")
            many(src.url(), dst.url(), tables=tables, mode="log_based")
            positions.append(position_of(dst, tables[0]))
            for _ in range(2):
                many(src.url(), dst.url(), tables=tables, mode="log_based")
        finally:
            stop.set()
            for w in writers:
                w.join()
        assert failed == []
        many(src.url(), dst.url(), tables=tables, mode="log_based")
        for t in tables:
            assert rows_of(dst, t) == rows_of(src, t), f"round {n}, {t}"
            assert position_of(dst, t) == settled_head(src)
    # Some load started before an XA PREPARE its followed tables were waiting on.
    assert set(positions) & set(prepare_starts(src).values()), positions


@pytest.fixture(scope="module")
def durable(test_ca):
    """A source that flushes each commit and prepare to disk, as a server does
    by default: a prepare then spends a while between its write to the binary
    log and the server's list of prepared transactions. Its binary-log files
    are small, so that a first load reads little of the log."""
    s = mymod.start(test_ca, extra_args=("--innodb-flush-log-at-trx-commit=1", "--max-binlog-size=16M"))
    yield s
    s.stop()


def positions_read(cur) -> int:
    """How many times the server has been asked its binary log's position."""
    cur.execute("SHOW GLOBAL STATUS LIKE 'Com_show_binlog_status'")
    return int(cur.fetchone()[1])


def waits_at_the_end(src) -> bool:
    """A binary-log dump of the source has waited at the end of the log for
    a while (a load reading on for an outcome; the dump that reads the log up
    to a load's position stays there for a moment only)."""
    return src.execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND = 'Binlog Dump' "
                       "AND STATE LIKE '%waiting for more updates%' AND TIME_MS > 100")[0][0] > 0


def test_first_loads_racing_a_prepare_follow_equal_to_the_source(durable, pg):
    """First loads, the state cleared before each, race an XA transaction
    that is prepared about when the load reads the log's position, and that
    its application commits once the load waits for it (or has ended). A
    load whose position lies past a prepare the server does not list yet
    must wait for its outcome and start before it: every load, and the
    follow after it, ends equal to the source."""
    dst = PgDst(pg)
    table = fresh(durable, "id INT PRIMARY KEY, v INT", "lr")
    durable.execute(f"INSERT INTO {table} SELECT seq, 0 FROM seq_1_to_20")
    # A wider table the transaction rewrites too, more of it each round, so
    # that its prepare meets the load's position at ever other moments.
    durable.execute(f"CREATE TABLE {table}_pad (id INT PRIMARY KEY, p CHAR(100))")
    durable.execute(f"INSERT INTO {table}_pad SELECT seq, 'a' FROM seq_1_to_8000")
    with durable.connect() as c, c.cursor() as cur, durable.connect() as w, w.cursor() as xa:
        for n in range(40):
            cleared(dst, [table])
            before = positions_read(cur)
            load = Call(lambda: follow(durable, dst, table))
            load.start()
            # The load's checks read the position first; the load's own
            # reading of it comes a few statements later.
            while positions_read(cur) == before and load.is_alive():
                pass
            xid = f"{table}-{n}"
            xa.execute(f"XA START '{xid}'")
            xa.execute(f"UPDATE {table} SET v = v + 1 WHERE id = {1 + n % 20}")
            xa.execute(f"UPDATE {table}_pad SET p = '{n}' WHERE id <= {400 * (n % 20)}")
            xa.execute(f"XA END '{xid}'")
            xa.execute(f"XA PREPARE '{xid}'")
            # Its application commits it once the load waits for it, or has
            # ended: a load that lets a prepare before its position pass
            # reads the table before the commit.
            while load.is_alive() and not waits_at_the_end(durable):
                pass
            xa.execute(f"XA COMMIT '{xid}'")
            load.join()
            assert load.error is None, f"round {n}: {load.error!r}"
            follow(durable, dst, table)
            assert rows_of(dst, table) == rows_of(durable, table), f"round {n}"


PURGED = re.compile(r"transfer: log_based: the binary log file binlog\.\d{6}, which this first load had to read, was "
                    r"purged \(PURGE BINARY LOGS, or the server's binlog retention\) while the load was reading the "
                    r"log; the server said: .+\. Nothing was loaded\. Run again: the next call reads the binary log "
                    r"the server holds then\.")


def test_a_first_load_whose_log_is_purged_meanwhile_says_so_and_running_again_loads(src, pg):
    """The server rotates and purges its binary log over and over while first
    loads run: a load that loses a file it had to read says what happened,
    never the server's bare words, and once the purges stop, running again
    loads, and the follow after it ends equal."""
    dst = PgDst(pg)
    table = fresh(src, "id INT PRIMARY KEY, v INT", "xpg")
    src.execute(f"INSERT INTO {table} VALUES (1, 1)")
    stop = threading.Event()

    def purge():
        with src.connect() as c, c.cursor() as cur:
            while not stop.is_set():
                cur.execute("FLUSH BINARY LOGS")
                cur.execute("SHOW MASTER STATUS")
                cur.execute(f"PURGE BINARY LOGS TO '{cur.fetchone()[0]}'")

    purger = threading.Thread(target=purge)
    purger.start()
    refused = None
    try:
        for _ in range(300):
            cleared(dst, [table])
            try:
                follow(src, dst, table)
            except RuntimeError as e:
                assert PURGED.fullmatch(str(e)), e
                refused = e
                break
    finally:
        stop.set()
        purger.join()
    assert refused is not None, "no load lost a file it had to read"
    # As printed: run again.
    cleared(dst, [table])
    follow(src, dst, table)
    src.execute(f"INSERT INTO {table} VALUES (2, 2)")
    follow(src, dst, table)
    assert rows_of(dst, table) == rows_of(src, table) == [(1, 1), (2, 2)]
