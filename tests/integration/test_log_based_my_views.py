"""Following into a MariaDB name that is a view. Rows written through a view
land in the tables it reads, whose engines need not roll back (here MyISAM):
a window that failed part-way would stay there in part while the position
stayed behind it. So a view is refused with nothing of it applied: by a first
load before anything is made at either end, by a call's start, and by the
window that finds it put in the table's place while a follow runs; each
refusal's remedy, run as printed, lets the next call follow exactly. From a
PostgreSQL and from a MariaDB source alike."""
from __future__ import annotations

import itertools

import pytest

from support import follower
from support.engine import quarry

_seq = itertools.count()

RISK = ("is a view, and a follow through a view writes into the tables the view reads, which need not roll back "
        "with it: a window that failed part-way could stay applied in part while the follow's position stayed "
        "behind it.")


class Source:
    """Either source, as the tests use it: its URL, its statements, and what
    a call made there (a PostgreSQL source's slots and publications)."""

    def __init__(self, kind: str, srv):
        self.kind, self.srv = kind, srv

    def url(self) -> str:
        return self.srv.url(sslmode="disable") if self.kind == "pg" else self.srv.url()

    def execute(self, sql: str) -> list[tuple]:
        return [tuple(r) for r in self.srv.execute(sql)]

    def made(self) -> list[tuple]:
        if self.kind != "pg":
            return []
        return self.execute("SELECT 'slot', slot_name FROM pg_replication_slots UNION ALL "
                            "SELECT 'publication', pubname FROM pg_publication ORDER BY 1, 2")


@pytest.fixture(params=["pg", "my"])
def src(request):
    kind = request.param
    return Source(kind, request.getfixturevalue("cdc_src" if kind == "pg" else "my_src"))


def fresh(src: Source, mariadb, n: int = 1) -> tuple[str, list[str]]:
    """`n` source tables (id, v) with rows 1 and 2, and a destination
    database for them: its name and the tables'."""
    db = f"views{next(_seq)}"
    mariadb.create_database(db)
    tables = [f"{db}_{i}" for i in range(n)]
    for t in tables:
        src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v varchar(20))")
        src.execute(f"INSERT INTO {t} VALUES (1, 'a'), (2, 'b')")
    return db, tables


def follow(src: Source, mariadb, db: str, tables: list[str]):
    if len(tables) == 1:
        return quarry().transfer(src.url(), mariadb.url(db=db), tables[0], mode="log_based")
    return quarry().transfer_many(src.url(), mariadb.url(db=db), tables=tables, mode="log_based")


def as_view(mariadb, db: str, t: str) -> None:
    """The table renamed away, converted to an engine that cannot roll back,
    and a view in its place that reads it."""
    for statement in (f"RENAME TABLE `{t}` TO `{t}_base`", f"ALTER TABLE `{t}_base` ENGINE=MyISAM",
                      f"CREATE VIEW `{t}` AS SELECT id, v FROM `{t}_base`"):
        mariadb.execute(statement, db=db)


def rows(db_or_src, table: str, db: str | None = None) -> list[tuple]:
    if db is None:
        return db_or_src.execute(f"SELECT id, v FROM {table} ORDER BY id")
    return [tuple(r) for r in db_or_src.execute(f"SELECT id, v FROM `{table}` ORDER BY id", db=db)]


def kinds(mariadb, db: str) -> list[tuple]:
    return [tuple(r) for r in mariadb.execute(
        "SELECT table_name, table_type, engine FROM information_schema.tables WHERE table_schema = %s ORDER BY 1",
        (db,), db=None)]


def state(mariadb, db: str) -> list[tuple]:
    return [tuple(r) for r in mariadb.execute("SELECT dest_table, source_id, watermark FROM _quarry_state "
                                              "ORDER BY 1, 2", db=db)]


def run_remedy(mariadb, db: str, message: str) -> None:
    """The statements a refusal names ("… with A; B and run again…"), run as
    they stand."""
    remedy = message.rsplit(" with ", 1)[1].split(" and run again", 1)[0]
    for statement in remedy.split("; "):
        mariadb.execute(statement, db=db)


@pytest.mark.parametrize("members", [1, 2], ids=["one table", "a group"])
def test_a_view_put_in_a_followed_tables_place_is_refused_and_the_printed_remedy_loads_it_afresh(
        src, mariadb, members):
    """Between two calls the followed table becomes a view over a MyISAM
    table. The next call is refused before anything is applied, the view's
    base table and every position as they were; the statements it prints
    drop the view and clear the state of the call's tables, and the call
    after them loads the tables afresh and follows on exactly."""
    db, tables = fresh(src, mariadb, members)
    follow(src, mariadb, db, tables)
    t = tables[0]
    as_view(mariadb, db, t)
    for table in tables:
        src.execute(f"INSERT INTO {table} VALUES (3, 'c')")
    kept, positions, made = rows(mariadb, f"{t}_base", db), state(mariadb, db), src.made()

    with pytest.raises(ValueError) as e:
        follow(src, mariadb, db, tables)
    message = str(e.value)
    targets = ", ".join(f"`{db}`.`{table}`" for table in tables)
    head = (f"mode='log_based' into {targets} cannot follow: `{db}`.`{t}` {RISK} Nothing has been created or "
            "copied yet. Drop the view and clear ")
    if members == 1:
        assert message == head + (f"the table's state with DROP VIEW `{db}`.`{t}`; DELETE FROM `{db}`.`_quarry_state` "
                                  f"WHERE dest_table = '{t}' and run again: the next call loads the table afresh.")
    else:
        listed = ", ".join(f"'{table}'" for table in tables)
        assert message == head + (f"the state of the call's tables with DROP VIEW `{db}`.`{t}`; DELETE FROM "
                                  f"`{db}`.`_quarry_state` WHERE dest_table IN ({listed}) and run again: the next "
                                  "call loads them afresh.")
    assert rows(mariadb, f"{t}_base", db) == kept == [(1, "a"), (2, "b")]
    assert state(mariadb, db) == positions
    assert src.made() == made

    run_remedy(mariadb, db, message)
    follow(src, mariadb, db, tables)
    assert (t, "BASE TABLE", "InnoDB") in kinds(mariadb, db)
    for table in tables:
        src.execute(f"UPDATE {table} SET v = 'b2' WHERE id = 2")
    follow(src, mariadb, db, tables)
    for table in tables:
        assert rows(mariadb, table, db) == rows(src, table) == [(1, "a"), (2, "b2"), (3, "c")]
    # The slot of the group went with its state and came back under its name.
    assert src.made() == made


def test_a_view_put_in_the_tables_place_while_a_follow_runs_takes_no_window(src, mariadb, quarry_build_dir):
    """The view is made between two windows of a running follow: the next
    window reads it in the statement that holds the table and is refused
    with nothing of it applied; the printed remedy lets the next call load
    the table afresh and follow exactly."""
    db, (t,) = fresh(src, mariadb)
    follow(src, mariadb, db, [t])
    src.execute(f"UPDATE {t} SET v = 'one' WHERE id = 1")
    with follower.running(quarry_build_dir, src.url(), mariadb.url(db=db), t, QUARRY_FOLLOW_SECS="30") as proc:
        follower.wait_while_running(proc, lambda: rows(mariadb, t, db)[0] == (1, "one"),
                                    "the first change never landed")
        as_view(mariadb, db, t)
        positions = state(mariadb, db)
        src.execute(f"INSERT INTO {t} VALUES (3, 'c')")
        out, err = proc.communicate(timeout=60)
    assert proc.returncode != 0, out + err
    said = (f"log_based: {t}: `{db}`.`{t}` {RISK} Nothing of the window was applied. Drop the view and clear the "
            f"table's state with DROP VIEW `{db}`.`{t}`; DELETE FROM `{db}`.`_quarry_state` WHERE dest_table = "
            f"'{t}' and run again: the next call loads the table afresh.")
    assert said in err, err[-3000:]
    assert rows(mariadb, f"{t}_base", db) == [(1, "one"), (2, "b")]
    assert state(mariadb, db) == positions

    run_remedy(mariadb, db, said)
    follow(src, mariadb, db, [t])
    src.execute(f"DELETE FROM {t} WHERE id = 1")
    follow(src, mariadb, db, [t])
    assert rows(mariadb, t, db) == rows(src, t) == [(2, "b"), (3, "c")]


@pytest.mark.parametrize("remedy", ["drop the view", "follow the table it reads"])
def test_a_first_load_into_a_view_is_refused_before_anything_is_made(src, mariadb, remedy):
    """A first call into a name that is a view is refused before anything is
    made at either end: no slot or publication at the source, no state or
    claims table, the view and its table as they were. Either way the
    refusal names works as printed: the view dropped, the call loads a table
    of its own under the name; or the call follows into the table the view
    reads, which the view then shows."""
    db, (t,) = fresh(src, mariadb)
    mariadb.execute(f"CREATE TABLE `{t}_base` (id int PRIMARY KEY, v varchar(20)) ENGINE=MyISAM", db=db)
    mariadb.execute(f"INSERT INTO `{t}_base` VALUES (9, 'old')", db=db)
    mariadb.execute(f"CREATE VIEW `{t}` AS SELECT id, v FROM `{t}_base`", db=db)
    before, made = kinds(mariadb, db), src.made()

    with pytest.raises(ValueError) as e:
        follow(src, mariadb, db, [t])
    message = str(e.value)
    assert message == (f"mode='log_based' into `{db}`.`{t}` cannot follow: `{db}`.`{t}` {RISK} Nothing has been "
                       "created or copied yet. Follow into the table the view reads (dest_table=…), or drop the view "
                       f"with DROP VIEW `{db}`.`{t}` and run again.")
    assert kinds(mariadb, db) == before
    assert rows(mariadb, f"{t}_base", db) == [(9, "old")]
    assert src.made() == made

    if remedy == "drop the view":
        run_remedy(mariadb, db, message)
        target = t
        call = {}
    else:
        target = f"{t}_base"
        call = {"dest_table": target}
    quarry().transfer(src.url(), mariadb.url(db=db), t, mode="log_based", **call)
    src.execute(f"UPDATE {t} SET v = 'b2' WHERE id = 2")
    quarry().transfer(src.url(), mariadb.url(db=db), t, mode="log_based", **call)
    assert (target, "BASE TABLE", "InnoDB") in kinds(mariadb, db)
    assert rows(mariadb, t, db) == rows(src, t) == [(1, "a"), (2, "b2")]
