"""Slot groups from PostgreSQL into a MariaDB with few connections left (a
small max_connections, other clients holding most of them, the older
defaults many servers still run): the call's groups share what the server
had left when the call started, so thirty tables land in one call; a server
filled by others while the call runs is named with what the call's own
groups held; and a staging table whose drop the full server refused is
dropped once a connection is free, before the call returns."""
from __future__ import annotations

import itertools
import re
import threading

import pymysql
import pytest

from support import mariadb as mymod
from support import pg as pgmod
from support.engine import quarry
from support.fixtures_log_based import drop_slots, fresh_tables
from support.procs import wait_until

_seq = itertools.count()

LIMIT = 25
OTHERS = 12
FREE = LIMIT - OTHERS
TABLES = 30
SLOTS = 8


@pytest.fixture(scope="module")
def small(test_ca):
    s = mymod.start(test_ca, extra_args=("--explicit-defaults-for-timestamp=OFF", "--sql-mode=NO_ENGINE_SUBSTITUTION",
                                         f"--max-connections={LIMIT}"))
    yield s
    s.stop()


@pytest.fixture(scope="module")
def small_pg(test_ca):
    s = pgmod.start(test_ca)
    s.restart(max_connections=str(LIMIT))
    yield s
    s.stop()


class Others:
    """Sessions of other clients of the server, each holding a connection."""

    def __init__(self, srv, db: str):
        self.srv, self.db, self.conns = srv, db, []

    def take(self, n: int) -> Others:
        self.conns += [self.srv.connect(db=self.db) for _ in range(n)]
        return self

    def fill(self) -> None:
        """Takes connections until the server turns one away (a login with
        SUPER takes the one it keeps for such logins too)."""
        while True:
            try:
                self.conns.append(self.srv.connect(db=self.db))
            except pymysql.err.OperationalError as e:
                assert e.args[0] == 1040, e
                return

    def ids(self) -> set[int]:
        return {c.thread_id() for c in self.conns}

    def one(self, sql: str, args=None):
        """A statement on the first session."""
        with self.conns[0].cursor() as cur:
            cur.execute(sql, args)
            return cur.fetchall()

    def close(self) -> None:
        """Closes the sessions, and waits until the server has let them go
        (it counts a session until it has read its goodbye)."""
        for c in self.conns:
            c.close()
        self.conns = []
        wait_until(lambda: int(self.srv.execute("SHOW GLOBAL STATUS LIKE 'Threads_connected'")[0][1]) == 1, 60,
                   "the others gone")


class Background:
    """A call on a thread of its own: what it returned, or what it raised."""

    def __init__(self, call):
        self.result, self.raised = None, None
        self.thread = threading.Thread(target=self._run, args=(call,))
        self.thread.start()

    def _run(self, call) -> None:
        try:
            self.result = call()
        except Exception as e:  # noqa: BLE001 - handed to the test's thread
            self.raised = e


def wait_for_statement(others: Others, start: str) -> None:
    """Until a session runs a statement that starts with `start`."""
    wait_until(lambda: others.one("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE %s",
                                  (start + "%",))[0][0] > 0, 120, start)


def status(others: Others, name: str) -> int:
    return int(others.one(f"SHOW GLOBAL STATUS LIKE '{name}'")[0][1])


def shop(src, dst, rows: int) -> tuple[str, list[str]]:
    """A database of its own at the destination and TABLES source tables of
    `rows` rows each."""
    tables = fresh_tables(src, "shop", TABLES, "id bigint PRIMARY KEY, v text",
                          f"SELECT g, 'v' || g FROM generate_series(1, {rows}) g")
    db = tables[0].rpartition("_")[0]
    dst.create_database(db)
    return db, tables


def change(src, tables: list[str]) -> None:
    """Updates, deletes and an insert in every table."""
    for t in tables:
        src.execute(f"UPDATE {t} SET v = 'changed' WHERE id % 7 = 0")
        src.execute(f"DELETE FROM {t} WHERE id % 11 = 0")
        src.execute(f"INSERT INTO {t} SELECT max(id) + 1, 'new' FROM {t}")


def rows(srv, table: str, db: str | None = None) -> list[tuple]:
    sql = f"SELECT id, v FROM {'`' + table + '`' if db else table} ORDER BY id"
    return [tuple(r) for r in (srv.execute(sql, db=db) if db else srv.execute(sql))]


def staging(others: Others) -> list[str]:
    """The staging tables in the others' database."""
    return [r[0] for r in others.one("SELECT table_name FROM information_schema.tables "
                                     "WHERE table_schema = DATABASE() AND table_name LIKE %s", ("%quarry_staging",))]


def run_many(src, dst_url: str, tables: list[str]) -> dict[str, str | None]:
    """The call of the tables in SLOTS groups: each table's error."""
    _ms, _budget, results = quarry().transfer_many(src.url(sslmode="disable"), dst_url, tables=tables,
                                                   mode="log_based", slots=SLOTS)
    return {r[0]: r[4] for r in results}


def test_thirty_tables_in_eight_groups_land_in_one_call_within_the_connections_left(cdc_src, small, monkeypatch,
                                                                                     capfd):
    """Every group once sized its lanes from the same reading of the free
    connections, and every group failed with ERROR 1040: the bootstrap and
    then a follow of all thirty tables each land in one call, no connection
    of theirs is ever turned away, and they never hold more than the server
    had left. A follow that goes on for a while warns that the groups which
    wait hold their slots' WAL meanwhile, until the servers have more
    connections to give."""
    src = cdc_src
    db, tables = shop(src, small, 2000)
    others = Others(small, db).take(OTHERS)
    try:
        for step in ("bootstrap", "follow"):
            if step == "follow":
                change(src, tables)
                monkeypatch.setenv("QUARRY_FOLLOW_SECS", "1")
            others.one("FLUSH STATUS")
            capfd.readouterr()
            assert run_many(src, small.url(db=db), tables) == {t: None for t in tables}, step
            assert status(others, "Connection_errors_max_connections") == 0, step
            # FLUSH STATUS counted the others and the session that sent it.
            assert status(others, "Max_used_connections") - OTHERS <= FREE, step
            for t in tables:
                assert rows(small, t, db) == rows(src, t), (step, t)
        # 12 free and the one the reading was asked on; a group's store may
        # hold 3, and a load of one lane 2 more.
        assert ("quarry: 2 of the call's 8 slot groups run at once, the others as they end: a group holds up to 5 "
                "connections at the destination and 4 at the source while it loads, and the servers had no more left "
                f"(destination: max_connections {LIMIT}, {OTHERS + 1} in use); with QUARRY_FOLLOW_SECS set, a group "
                "that waits starts only once a running one has followed that long, and its slot holds the source's "
                "WAL until then: give the servers more connections") in capfd.readouterr().err
        # Done as it says (the others gone, room for every group's 5), every
        # group follows at once.
        others.close()
        small.execute(f"SET GLOBAL max_connections = {SLOTS * 5}")
        change(src, tables)
        assert run_many(src, small.url(db=db), tables) == {t: None for t in tables}
        assert "slot groups run at once" not in capfd.readouterr().err
        for t in tables:
            assert rows(small, t, db) == rows(src, t), t
    finally:
        small.execute(f"SET GLOBAL max_connections = {LIMIT}")
        others.close()
        drop_slots(src)


def test_thirty_tables_in_eight_groups_land_in_one_call_into_a_postgresql_destination_too(cdc_src, small_pg):
    """The same into a PostgreSQL destination with few connections left,
    where every group once failed, finding no connection left for a lane."""
    src = cdc_src
    db, tables = shop(src, small_pg, 2000)
    others = [small_pg.connect(db=db) for _ in range(OTHERS)]
    try:
        for step in ("bootstrap", "follow"):
            if step == "follow":
                change(src, tables)
            assert run_many(src, small_pg.url(db=db, sslmode="disable"), tables) == {t: None for t in tables}, step
            for t in tables:
                assert small_pg.execute(f"SELECT id, v FROM {t} ORDER BY id", db=db) == rows(src, t), (step, t)
    finally:
        for conn in others:
            conn.close()
        drop_slots(src)


def test_a_server_filled_while_the_groups_run_names_what_they_held_and_the_next_call_lands(cdc_src, small):
    """Other clients take every connection left once the groups run: a group
    turned away says how many connections the call's own groups held, group
    by group, and what they had to share; no staging table stays behind, and
    once the others have gone the next call loads every group that failed."""
    src = cdc_src
    db, tables = shop(src, small, 20000)
    others = Others(small, db).take(OTHERS)
    call = None
    try:
        call = Background(lambda: run_many(src, small.url(db=db), tables))
        wait_for_statement(others, "LOAD DATA")
        others.fill()
        call.thread.join()
        assert call.raised is None, call.raised
        failed = [e for e in call.result.values() if e]
        assert failed, "no group met the full server"
        # Turned away by the server, or refused by the call when it saw no
        # connection left for a lane: either way the group's text says what
        # the call's own groups held.
        held = (r"up to (\d+) of them held by this call's own slot groups \(((?:group \d/8: \d+(?:, )?)+)\), "
                rf"which share the {FREE} it had left when the call started")
        texts = re.compile(
            r"ERROR 1040 \(HY000\): Too many connections — the server takes no more connections: its "
            rf"max_connections are all in use, {held}\. Run again once its other clients have disconnected, or "
            r"raise max_connections there"
            r"|no connection is left for even one lane, without taking the slots the server keeps back "
            rf"\(destination: max_connections {LIMIT}, \d+ in use, {held}\); try again once other clients have "
            r"disconnected, or raise the limit")
        for text in failed:
            m = texts.search(text)
            assert m, text
            total, each = (m.group(1), m.group(2)) if m.group(1) else (m.group(3), m.group(4))
            counts = [int(n) for n in re.findall(r": (\d+)", each)]
            assert sum(counts) == int(total) and 0 < sum(counts) <= FREE, m.group(0)
        assert staging(others) == []
    finally:
        others.close()
        if call:
            call.thread.join()
    assert run_many(src, small.url(db=db), tables) == {t: None for t in tables}
    for t in tables:
        assert rows(small, t, db) == rows(src, t), t
    drop_slots(src)


def test_a_group_turned_away_by_a_server_with_one_connection_left_names_what_it_held(cdc_src, small):
    """Other clients leave one connection: the call's check takes it, its
    groups run one at a time, and each is turned away with ERROR 1040,
    which says that the group held connections of its own, how many, and
    how few the call had to share; once the others have gone, the next call
    loads every group."""
    src = cdc_src
    db, tables = shop(src, small, 100)
    others = Others(small, db)
    try:
        others.fill()
        others.conns.pop().close()
        wait_until(lambda: status(others, "Threads_connected") == len(others.conns), 60, "the session gone")
        errors = run_many(src, small.url(db=db), tables)
        assert staging(others) == []
    finally:
        others.close()
    # A group is turned away at whichever of its connections the server
    # refuses first, as it starts or as its load opens a lane: what it then
    # holds is at most what a loading group holds (5), and it names no
    # other group's.
    shown = re.compile(
        r"connect: mysql destination: ERROR 1040 \(HY000\): Too many connections — the server takes no more "
        r"connections: its max_connections are all in use, up to (\d+) of them held by this call's own slot "
        r"groups \(group (\d)/8: \1\), which share the 1 it had left when the call started\. Run again once "
        r"its other clients have disconnected, or raise max_connections there")
    # The groups of slots="auto" take the tables in the order of their names.
    named = sorted(tables)
    groups = [named[i:i + 4] for i in range(0, len(named), 4)]
    for g, members in enumerate(groups):
        for t in members:
            m = shown.search(errors[t] or "")
            assert m and int(m.group(2)) == g + 1 and 0 < int(m.group(1)) <= 5, errors[t]
    assert run_many(src, small.url(db=db), tables) == {t: None for t in tables}
    for t in tables:
        assert rows(small, t, db) == rows(src, t), t
    drop_slots(src)


def test_a_staging_drop_the_server_turned_away_is_tried_again_once_a_connection_is_free(cdc_src, small):
    """A replace waits to swap its staging in while a reader holds the
    table; the server then takes no new connection and the call's own are
    cut, so its drop of the staging is turned away. Once the server takes
    connections again, the drop is tried again and succeeds before the call
    returns, and the next replace of the table is not refused."""
    src = cdc_src
    n = next(_seq)
    db, table = f"swap{n}", f"swap{n}"
    small.create_database(db)
    src.execute(f"CREATE TABLE {table} (id bigint PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {table} SELECT g, 'v' || g FROM generate_series(1, 1000) g")
    src_url, dst_url = src.url(sslmode="disable"), small.url(db=db)
    quarry().transfer(src_url, dst_url, table, mode="replace")

    # The server's smallest max_connections is 10, and a login with SUPER
    # may take one more: the others hold 11 so that 10 turns everyone away.
    others = Others(small, db).take(11)
    reader = others.conns[1]  # the first session watches
    others.one("FLUSH STATUS")
    reader.begin()
    with reader.cursor() as cur:
        cur.execute(f"SELECT COUNT(*) FROM `{table}`")
    call = None
    try:
        call = Background(lambda: quarry().transfer(src_url, dst_url, table, mode="replace"))
        wait_for_statement(others, "RENAME TABLE")
        others.one("SET GLOBAL max_connections = 10")
        ours = others.ids()
        for (conn_id,) in others.one("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = %s",
                                     (mymod.SUPERUSER,)):
            if conn_id not in ours:
                others.one(f"KILL CONNECTION {int(conn_id)}")
        wait_until(lambda: status(others, "Connection_errors_max_connections") > 0, 60, "the drop turned away")
        assert len(staging(others)) == 1
        assert call.thread.is_alive()
    finally:
        others.one(f"SET GLOBAL max_connections = {LIMIT}")
        others.close()
        if call:
            call.thread.join()
    assert "Lost connection" in str(call.raised), call.raised
    after = Others(small, db).take(1)
    assert staging(after) == []
    after.close()
    quarry().transfer(src_url, dst_url, table, mode="replace")
    assert rows(small, table, db) == rows(src, table)
