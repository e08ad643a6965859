"""What a run into MySQL refuses before any row moves, and how long its swap
and its append wait for another session's lock: a table that other tables'
foreign keys refer to, a view under the table's name and a login without the
privileges the run uses are refused with what to do, and a table held by
another session fails the run after three short tries, naming the session;
the destination stays as it was and nothing of the run is left behind."""
from __future__ import annotations

import secrets
import threading

import pytest

import _quarry


def fill(src, table: str, first: int, last: int) -> None:
    src.execute(f'CREATE TABLE IF NOT EXISTS "{table}" (id bigint PRIMARY KEY, v text)')
    src.execute(f"INSERT INTO \"{table}\" SELECT g, 'v' || g FROM generate_series({first}, {last}) g")


def table_rows(db, table: str) -> list[tuple]:
    return db.execute(f"SELECT * FROM `{table}` ORDER BY 1")


@pytest.fixture
def login(mariadb, my_dst):
    """Makes a login of the destination database with the privileges given;
    returns its destination URL."""
    made: list[str] = []

    def make(privileges: str) -> str:
        name = "lim_" + secrets.token_hex(4)
        password = secrets.token_hex(12)
        mariadb.execute(f"CREATE USER {name}@'%' IDENTIFIED BY '{password}'", db=None)
        mariadb.execute(f"GRANT {privileges} ON `my_dst`.* TO {name}@'%'", db=None)
        made.append(name)
        mariadb.passwords[name] = password
        return mariadb.url(name, db="my_dst")

    yield make
    for name in made:
        mariadb.execute(f"DROP USER IF EXISTS {name}@'%'", db=None)
        mariadb.execute("DROP ROLE IF EXISTS " + name + "_role", db=None)
        mariadb.passwords.pop(name, None)


SHAPES = [
    ("CREATE TABLE child (id INT PRIMARY KEY, t_id BIGINT, CONSTRAINT child_t FOREIGN KEY (t_id) REFERENCES t (id))",
     "mode='replace' into `my_dst`.`t` cannot swap the table: foreign key `child_t` on `my_dst`.`child` refers to "
     "it, and no swap can keep a table that other tables check their rows against."),
    ("RENAME TABLE t TO t_base; CREATE VIEW t AS SELECT * FROM t_base",
     "mode='replace' into `my_dst`.`t` cannot swap the table: it is a view, and a replace would rename the view "
     "away and publish a table under its name."),
]


@pytest.mark.parametrize("shape, reason", SHAPES, ids=["referenced", "view"])
def test_what_a_replace_cannot_swap_is_refused_before_any_row_moves(road, my_dst, shape, reason):
    src, _ = road
    fill(src, "t", 1, 50)
    my_dst.execute("CREATE TABLE t (id BIGINT PRIMARY KEY, v LONGTEXT)")
    my_dst.execute("INSERT INTO t VALUES (1, 'old')")
    for stmt in shape.split("; "):
        my_dst.execute(stmt)
    with pytest.raises(ValueError) as refused:
        _quarry.transfer(src.url(), my_dst.url(), "t")
    message = str(refused.value)
    assert message.startswith(reason), message
    assert "Nothing has been copied yet" in message and "run again" not in message
    assert table_rows(my_dst, "t") == [(1, "old")]
    assert my_dst.working_tables() == []
    # An append never drops the table, so it goes through.
    if "view" not in reason:
        rows, _ms, _lanes = _quarry.transfer(src.url(), my_dst.url(), "t", mode="append", cursor="id")
        assert rows == 49 and my_dst.one("SELECT COUNT(*) FROM t") == 50


@pytest.mark.parametrize("mode, privileges, lacks", [
    ("replace", "SELECT, CREATE, INSERT, ALTER, DELETE", "lacks DROP (the table it replaces and the run's marker "
                                                          "table) — grant it with GRANT DROP ON `my_dst`.* TO "),
    ("replace", "SELECT, CREATE, DROP, INSERT", "lacks DELETE (the table's rows in _quarry_state) and ALTER (the key "
                                                "and the swap) — grant them with GRANT DELETE, ALTER ON `my_dst`.* TO "),
    ("append", "SELECT, CREATE, INSERT, ALTER, DELETE, UPDATE", "lacks DROP (the staging table and the run's marker "
                                                                "table) — grant it with GRANT DROP ON `my_dst`.* TO "),
])
def test_a_login_without_the_privileges_a_run_uses_is_refused_before_it_stages(road, my_dst, login, mode,
                                                                              privileges, lacks):
    src, _ = road
    fill(src, "t", 1, 20)
    my_dst.execute("CREATE TABLE t (id BIGINT PRIMARY KEY, v LONGTEXT)")
    my_dst.execute("INSERT INTO t VALUES (1, 'old')")
    url = login(privileges)
    with pytest.raises(ValueError) as refused:
        _quarry.transfer(src.url(), url, "t", mode=mode, cursor="id")
    message = str(refused.value)
    assert message.startswith(f"mode='{mode}' into `my_dst`.`t` needs "), message
    assert lacks in message and message.endswith(" Nothing has been created or copied yet."), message
    assert table_rows(my_dst, "t") == [(1, "old")]
    # No marker, no staging table: the next run is not held off by leftovers.
    assert my_dst.working_tables() == []
    assert _quarry.transfer(src.url(), my_dst.url(), "t", mode=mode, cursor="id")[0] >= 19


def test_privileges_through_a_role_count(road, my_dst, login, mariadb):
    src, _ = road
    fill(src, "t", 1, 20)
    url = login("SELECT, INSERT")
    name = url.split("://", 1)[1].split(":", 1)[0]
    mariadb.execute(f"CREATE ROLE {name}_role", db=None)
    mariadb.execute(f"GRANT CREATE, DROP, ALTER, DELETE ON `my_dst`.* TO {name}_role", db=None)
    mariadb.execute(f"GRANT {name}_role TO {name}@'%'", db=None)
    mariadb.execute(f"SET DEFAULT ROLE {name}_role FOR {name}@'%'", db=None)
    assert _quarry.transfer(src.url(), url, "t")[0] == 20
    assert _quarry.transfer(src.url(), url, "t")[0] == 20
    assert my_dst.one("SELECT COUNT(*) FROM t") == 20
    assert my_dst.working_tables() == []


class Holder:
    """A session in an open transaction that read the table (replace's rename
    waits behind it) or locked its rows (append's insert waits behind it), and
    then runs a statement that mentions a password, until released."""

    def __init__(self, mariadb, lock: str):
        self.server = mariadb
        self.conn = mariadb.connect(db="my_dst", autocommit=False)
        cur = self.conn.cursor()
        cur.execute("START TRANSACTION")
        cur.execute("SELECT * FROM t" + (" FOR UPDATE" if lock == "rows" else ""))
        self.id = self.conn.thread_id()
        self.sleeper = threading.Thread(target=self._sleep)
        self.sleeper.start()

    def _sleep(self) -> None:
        try:
            self.conn.cursor().execute("SELECT SLEEP(60), 'the password is hunter2'")
        except Exception:  # noqa: BLE001 - ended by release
            pass

    def release(self, after: float = 0.0) -> None:
        def stop() -> None:
            self.server.execute(f"KILL {self.id}", db=None)
        if after:
            threading.Timer(after, stop).start()
            return
        stop()
        self.sleeper.join()
        try:
            self.conn.close()
        except Exception:  # noqa: BLE001 - killed already
            pass


@pytest.fixture
def short_lock_waits(mariadb):
    """Lock waits of new sessions end after a second, so that a try ends soon."""
    old = mariadb.execute("SELECT @@global.lock_wait_timeout, @@global.innodb_lock_wait_timeout", db=None)[0]
    mariadb.execute("SET GLOBAL lock_wait_timeout = 1, innodb_lock_wait_timeout = 1", db=None)
    yield
    mariadb.execute(f"SET GLOBAL lock_wait_timeout = {old[0]}, innodb_lock_wait_timeout = {old[1]}", db=None)


@pytest.mark.parametrize("mode, lock, step", [("replace", "read", "swap"), ("append", "rows", "append insert")])
def test_a_held_table_fails_the_run_after_three_short_tries_naming_its_holder(road, my_dst, mariadb,
                                                                              short_lock_waits, mode, lock, step):
    src, _ = road
    fill(src, "t", 1, 30)
    my_dst.execute("CREATE TABLE t (id BIGINT PRIMARY KEY, v LONGTEXT)")
    my_dst.execute("INSERT INTO t VALUES (1, 'old')")
    # Waited for without a limit, the run would wait the minute the holder sleeps.
    holder = Holder(mariadb, lock)
    try:
        with pytest.raises(_quarry.LockedError) as locked:
            _quarry.transfer(src.url(), my_dst.url(), "t", mode=mode, cursor="id")
    finally:
        holder.release()
    message = str(locked.value)
    assert message.startswith(f"locked: {step}: `my_dst`.`t` stayed locked by another session through 3 tries of "
                              "1s each — "), message
    assert f"id {holder.id} (user quarry, host 127.0.0.1:" in message
    assert "running a statement not shown here (it mentions a password)" in message and "hunter2" not in message
    assert message.endswith("Nothing was published; the destination is as it was. End or commit that session, "
                            "then run again.")
    assert table_rows(my_dst, "t") == [(1, "old")]
    assert my_dst.working_tables() == []

    # A holder that lets go while the run still tries: the run goes through.
    holder = Holder(mariadb, lock)
    holder.release(after=0.5)
    rows, _ms, _lanes = _quarry.transfer(src.url(), my_dst.url(), "t", mode=mode, cursor="id")
    holder.sleeper.join()
    assert rows == {"replace": 30, "append": 29}[mode]
    assert my_dst.one("SELECT COUNT(*) FROM t") == 30
    assert my_dst.working_tables() == []


def test_a_table_held_by_lock_tables_is_not_said_to_be_free(road, my_dst, mariadb, short_lock_waits):
    """A LOCK TABLES holder is in no transaction, and a MariaDB without the
    metadata-lock views cannot name it: the refusal says so rather than that
    nobody holds the table."""
    src, _ = road
    fill(src, "t", 1, 30)
    my_dst.execute("CREATE TABLE t (id BIGINT PRIMARY KEY, v LONGTEXT)")
    my_dst.execute("INSERT INTO t VALUES (1, 'old')")
    plugins = mariadb.execute("SELECT COUNT(*) FROM information_schema.PLUGINS WHERE PLUGIN_NAME = "
                              "'METADATA_LOCK_INFO' AND PLUGIN_STATUS = 'ACTIVE'", db=None)[0][0]
    assert plugins == 0, "this test wants the server as it starts, without the metadata-lock views"
    with mariadb.connect(db="my_dst") as holder, holder.cursor() as cur:
        cur.execute("LOCK TABLES t READ")
        with pytest.raises(_quarry.LockedError) as locked:
            _quarry.transfer(src.url(), my_dst.url(), "t")
    assert str(locked.value) == (
        "locked: swap: `my_dst`.`t` stayed locked by another session through 3 tries of 1s each — the server does "
        "not say which session holds it. Nothing was published; the destination is as it was. End or commit that "
        "session, then run again."), str(locked.value)
    assert table_rows(my_dst, "t") == [(1, "old")]
    assert my_dst.working_tables() == []
    assert _quarry.transfer(src.url(), my_dst.url(), "t")[0] == 30
