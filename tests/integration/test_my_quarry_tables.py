"""What a call into MariaDB writes besides the rows it moves: its position
or watermark in `_quarry_state` and its claims in `_quarry_lease` must roll
back with the rows, and an append must write into a table that does. A follow
or an append refuses a `_quarry_state` or `_quarry_lease` whose engine cannot
roll back, or a view in its place, and an append refuses a view in the place
of its table, before anything is made; a window
refuses one converted, or a view put in its place, while the follow runs,
before any of the window is sent. Each remedy, run as printed, lets the next
call go in exactly."""
from __future__ import annotations

import itertools
import time

import pytest

from support import follower
from support.fixtures_log_based import drop_slots
from support.engine import quarry

_seq = itertools.count()


def rows(srv, table: str, db: str | None = None) -> list[tuple]:
    kw = {} if db is None else {"db": db}
    return sorted(tuple(r) for r in srv.execute(f"SELECT * FROM {table}", **kw))


def remedy_of(message: str) -> list[str]:
    """The statements the refusal says to run, as printed."""
    said = message.split(" Convert ", 1)[1].split(" with ", 1)[1].removesuffix(" and run again.")
    return said.split("; ")


RISK = {
    "_quarry_state": "It keeps its {mark} in {fq}: the table's engine is MEMORY, which cannot roll back \u2014 a call "
                     "that failed or was stopped before its commit would keep its new {mark} there while the rows it "
                     "accounts for were rolled back, and the next call would skip them for good.",
    "_quarry_lease": "It keeps its claims in {fq}: the table's engine is MEMORY, which cannot roll back \u2014 no "
                     "claim row would stay locked to a window's commit, and another call could take the table over "
                     "while a window of this one went in.",
}


def followed(cdc_src, my_src, mariadb, source: str, prefix: str):
    """A two-row table of `source` followed into a database of its own:
    (table, database, source server, source URL, destination URL)."""
    t = f"{prefix}{next(_seq)}"
    db = t
    mariadb.create_database(db)
    src = cdc_src if source == "postgres" else my_src
    src_url = cdc_src.url(sslmode="disable") if source == "postgres" else my_src.url()
    dst_url = mariadb.url(db=db)
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v varchar(20))")
    src.execute(f"INSERT INTO {t} VALUES (1, 'one'), (2, 'two')")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    return t, db, src, src_url, dst_url


def refusal(asked: str, db: str, tables: tuple[str, ...], mark: str) -> str:
    said = " ".join(RISK[t].format(mark=mark, fq=f"`{db}`.`{t}`") for t in tables)
    remedy = "; ".join(f"ALTER TABLE `{db}`.`{t}` ENGINE=InnoDB" for t in tables)
    return (f"{asked} cannot go on. {said} Nothing has been created or copied yet. Convert "
            f"{'it' if len(tables) == 1 else 'them'} with {remedy} and run again.")


@pytest.mark.parametrize("source", ["postgres", "mariadb"])
@pytest.mark.parametrize("converted", [("_quarry_state",), ("_quarry_lease",), ("_quarry_state", "_quarry_lease")],
                         ids=["state", "lease", "both"])
def test_a_follow_refuses_bookkeeping_that_cannot_roll_back(cdc_src, my_src, mariadb, source, converted):
    """After a first load, quarry's own tables converted to MEMORY: the next
    follow is refused before anything is made or applied, naming each table
    and the ALTER TABLE that converts it back; run as printed, the call after
    it follows exactly."""
    t, db, src, src_url, dst_url = followed(cdc_src, my_src, mariadb, source, "bk")
    for table in converted:
        mariadb.execute(f"ALTER TABLE {table} ENGINE=MEMORY", db=db)
    state = rows(mariadb, "_quarry_state", db)
    src.execute(f"UPDATE {t} SET v = concat(v, '!')")

    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert str(e.value) == refusal(f"mode='log_based' into `{db}`.`{t}`", db, converted, "position"), str(e.value)
    assert rows(mariadb, t, db) == [(1, "one"), (2, "two")]
    assert rows(mariadb, "_quarry_state", db) == state
    assert mariadb.execute("SELECT count(*) FROM _quarry_lease", db=db) == [(0,)]

    for statement in remedy_of(str(e.value)):
        mariadb.execute(statement, db=db)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows(mariadb, t, db) == [(1, "one!"), (2, "two!")]


def appendable(src, mariadb) -> tuple[str, str, str]:
    """`ap(id, v, ts)` with ids 1 to 10, appended once by `ts` into a MariaDB
    database of its name; the name and the two URLs."""
    t = f"ap{next(_seq)}"
    mariadb.create_database(t)
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text, ts timestamptz)")
    src.execute(f"INSERT INTO {t} SELECT g, 'v' || g, timestamptz '2024-01-01 00:00:00+00' + g * interval '1 min' "
                "FROM generate_series(1, 10) g")
    src_url, dst_url = src.url(sslmode="disable"), mariadb.url(db=t)
    assert quarry().transfer(src_url, dst_url, t, mode="append", cursor="ts")[0] == 10
    return t, src_url, dst_url


def ids(mariadb, db: str, table: str) -> list[int]:
    return [r[0] for r in mariadb.execute(f"SELECT id FROM `{table}` ORDER BY id", db=db)]


def tables_of(mariadb, db: str) -> list[str]:
    return sorted(r[0] for r in mariadb.execute(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = %s", (db,), db=None))


def test_an_append_refuses_a_state_table_that_cannot_roll_back(cdc_src, mariadb):
    """An append writes its watermark with its rows: into a `_quarry_state`
    converted to MEMORY it is refused before anything is made; converted
    back as printed, the next append takes the new row."""
    src = cdc_src
    t, src_url, dst_url = appendable(src, mariadb)
    db = t
    mariadb.execute("ALTER TABLE _quarry_state ENGINE=MEMORY", db=db)
    state = rows(mariadb, "_quarry_state", db)
    src.execute(f"INSERT INTO {t} VALUES (11, 'v11', '2024-02-01 00:00:00+00')")
    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst_url, t, mode="append", cursor="ts")
    assert str(e.value) == refusal(f"mode='append' into `{db}`.`{t}`", db, ("_quarry_state",), "watermark")
    assert ids(mariadb, db, t) == list(range(1, 11))
    assert rows(mariadb, "_quarry_state", db) == state
    assert tables_of(mariadb, db) == sorted([t, "_quarry_state"])

    for statement in remedy_of(str(e.value)):
        mariadb.execute(statement, db=db)
    assert quarry().transfer(src_url, dst_url, t, mode="append", cursor="ts")[0] == 1
    assert ids(mariadb, db, t) == list(range(1, 12))


def test_an_append_into_a_view_over_a_table_that_cannot_roll_back_is_refused(cdc_src, mariadb):
    """The table an append went into is made a view over a MyISAM table with
    a check a new row fails. The append is refused before anything is made,
    as a replace into a view is, and leaves no row behind; appended as the
    refusal says, into the table the view reads, it is refused for that
    table's engine; converted as that refusal says, the failing row fails
    the append whole, and once the source fixes it every row arrives."""
    src = cdc_src
    t, src_url, dst_url = appendable(src, mariadb)
    db = t
    base = f"{t}_base"
    for statement in (f"RENAME TABLE `{t}` TO `{base}`", f"ALTER TABLE `{base}` ENGINE=MyISAM",
                      f"ALTER TABLE `{base}` ADD CONSTRAINT no_bad CHECK (v <> 'bad')",
                      f"CREATE VIEW `{t}` AS SELECT id, v, ts FROM `{base}`"):
        mariadb.execute(statement, db=db)
    state = rows(mariadb, "_quarry_state", db)
    # Later instants, id 11 the latest, and a row the check refuses.
    src.execute(f"INSERT INTO {t} SELECT g, CASE g WHEN 15 THEN 'bad' ELSE 'v' || g END, timestamptz "
                "'2024-02-01 00:00:00+00' + (30 - g) * interval '1 min' FROM generate_series(11, 20) g")

    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst_url, t, mode="append", cursor="ts")
    assert str(e.value) == (
        f"mode='append' into `{db}`.`{t}` cannot append: it is a view, and an append through a view writes into "
        "the tables the view reads, which need not roll back with it: one that failed part-way could leave part "
        "of its rows there while its watermark stayed behind them. Nothing has been created or copied yet. Append "
        "into the table the view reads (dest_table=\u2026), or drop the view first."), str(e.value)
    assert ids(mariadb, db, base) == list(range(1, 11))
    assert rows(mariadb, "_quarry_state", db) == state

    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst_url, t, mode="append", cursor="ts", dest_table=base)
    assert str(e.value).startswith(f"mode='append' into `{db}`.`{base}` cannot append: the table's engine is MyISAM, "
                                   "which cannot roll back"), str(e.value)
    assert ids(mariadb, db, base) == list(range(1, 11))
    mariadb.execute(str(e.value).split("Convert it with ", 1)[1].removesuffix(" and run again."), db=db)

    with pytest.raises(RuntimeError) as e:
        quarry().transfer(src_url, dst_url, t, mode="append", cursor="ts", dest_table=base)
    assert "CONSTRAINT `no_bad` failed" in str(e.value) and "nothing was appended" in str(e.value), str(e.value)
    assert ids(mariadb, db, base) == list(range(1, 11))

    src.execute(f"UPDATE {t} SET v = 'fixed' WHERE id = 15")
    assert quarry().transfer(src_url, dst_url, t, mode="append", cursor="ts", dest_table=base)[0] == 10
    assert ids(mariadb, db, base) == list(range(1, 21))
    assert ids(mariadb, db, t) == list(range(1, 21))


def printed_remedy(message: str) -> str:
    """The statement a refusal of a view or an engine says to run, as printed."""
    return message.split(" and run again", 1)[0].rsplit(" with ", 1)[1]


def viewed(mariadb, db: str, table: str) -> None:
    """One of quarry's own tables kept under another name, with a view in its place."""
    mariadb.execute(f"RENAME TABLE `{table}` TO `{table}_kept`", db=db)
    mariadb.execute(f"CREATE VIEW `{table}` AS SELECT * FROM `{table}_kept`", db=db)


VIEW_SAID = {
    "_quarry_lease": "It keeps its claims in {fq}, which is a view: what a window writes through it lands in the "
                     "tables the view reads, which need not roll back with the window. Nothing has been created or "
                     "copied yet. Drop the view with DROP VIEW {fq} and run again.",
    "_quarry_state": "It keeps its position in {fq}, which is a view: what a window writes through it lands in the "
                     "tables the view reads, which need not roll back with the window. Nothing has been created or "
                     "copied yet. Drop the view with DROP VIEW {fq} and run again: with its state gone, each table "
                     "followed into the database is loaded afresh by its next call.",
}


@pytest.mark.parametrize("source", ["postgres", "mariadb"])
@pytest.mark.parametrize("table", list(VIEW_SAID))
def test_a_follow_refuses_a_view_in_the_place_of_bookkeeping(cdc_src, my_src, mariadb, source, table):
    """After a first load, a view over quarry's own table in its place: the
    next call is refused before anything is made or applied; with the view
    dropped as printed, the call after it follows exactly (loading the
    table afresh where the state went with the view)."""
    t, db, src, src_url, dst_url = followed(cdc_src, my_src, mariadb, source, "bv")
    viewed(mariadb, db, table)
    state = rows(mariadb, "_quarry_state", db)
    src.execute(f"UPDATE {t} SET v = concat(v, '!')")

    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst_url, t, mode="log_based")
    said = VIEW_SAID[table].format(fq=f"`{db}`.`{table}`")
    assert str(e.value) == f"mode='log_based' into `{db}`.`{t}` cannot go on. {said}", str(e.value)
    assert rows(mariadb, t, db) == [(1, "one"), (2, "two")]
    assert rows(mariadb, "_quarry_state", db) == state

    mariadb.execute(printed_remedy(str(e.value)), db=db)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows(mariadb, t, db) == [(1, "one!"), (2, "two!")]
    if source == "postgres":
        drop_slots(src)


def test_an_append_refuses_a_view_in_the_place_of_the_state_table(cdc_src, mariadb):
    """An append writes its watermark with its rows: through a view in the
    state table's place it is refused before anything is made; with the
    view dropped as printed, the next append reads on from the largest
    cursor value the table holds and takes the new row."""
    src = cdc_src
    t, src_url, dst_url = appendable(src, mariadb)
    db = t
    viewed(mariadb, db, "_quarry_state")
    src.execute(f"INSERT INTO {t} VALUES (11, 'v11', '2024-02-01 00:00:00+00')")
    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst_url, t, mode="append", cursor="ts")
    fq = f"`{db}`.`_quarry_state`"
    assert str(e.value) == (
        f"mode='append' into `{db}`.`{t}` cannot go on. It keeps its watermark in {fq}, which is a view: what an "
        "append writes through it lands in the tables the view reads, which need not roll back with the append. "
        f"Nothing has been created or copied yet. Drop the view with DROP VIEW {fq} and run again: with its state "
        "gone, the next append of each table into the database reads on from the largest cursor value the table "
        "holds."), str(e.value)
    assert ids(mariadb, db, t) == list(range(1, 11))
    assert tables_of(mariadb, db) == sorted([t, "_quarry_state", "_quarry_state_kept"])

    mariadb.execute(printed_remedy(str(e.value)), db=db)
    assert quarry().transfer(src_url, dst_url, t, mode="append", cursor="ts")[0] == 1
    assert ids(mariadb, db, t) == list(range(1, 12))


# What is done to quarry's own tables while a follow runs, the statements
# that do it ("{db}"), and where the state rows then land.
CHANGES = {
    "_quarry_state converted": (["ALTER TABLE `{db}`.`_quarry_state` ENGINE=MEMORY"], "_quarry_state"),
    "_quarry_lease converted": (["ALTER TABLE `{db}`.`_quarry_lease` ENGINE=MEMORY"], "_quarry_state"),
    "a view in _quarry_state's place": (["RENAME TABLE `{db}`.`_quarry_state` TO `{db}`.`state_kept`",
                                         "CREATE VIEW `{db}`.`_quarry_state` AS SELECT * FROM `{db}`.`state_kept`"],
                                        "state_kept"),
}


@pytest.mark.parametrize("change", list(CHANGES))
def test_bookkeeping_changed_while_a_follow_runs_takes_no_window(my_src, mariadb, quarry_build_dir, change):
    """MariaDB into MariaDB. While a follow runs, once a row went through,
    an administrator converts one of quarry's own tables to MEMORY, or puts
    a view in the state table's place; a trigger where the state rows land
    then holds the follow between the state-row write of the window that
    carries the next changes and its COMMIT, where the follow is killed.
    The window is refused before any of it is sent instead: the follow ends
    by itself, naming the table and what to run, the destination and the
    position as they were. Run as printed, the next call lands the
    changes."""
    src = my_src
    t = f"bkf{next(_seq)}"
    db = t
    mariadb.create_database(db)
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v varchar(20))")
    src.execute(f"INSERT INTO {t} VALUES (1, 'one')")
    src_url, dst_url = src.url(), mariadb.url(db=db)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    statements, landing = CHANGES[change]
    with mariadb.connect(db=db) as holder, holder.cursor() as hold:
        with follower.running(quarry_build_dir, src_url, dst_url, t, QUARRY_FOLLOW_SECS="60") as proc:
            src.execute(f"INSERT INTO {t} VALUES (2, 'two')")
            follower.wait_while_running(proc, lambda: len(rows(mariadb, t, db)) == 2, "the follow never applied row 2")
            for statement in statements:
                mariadb.execute(statement.format(db=db), db=db)
            state = rows(mariadb, "_quarry_state", db)
            # Held only in the window that carries row 3, once it wrote its state row.
            mariadb.execute(f"CREATE TRIGGER held AFTER UPDATE ON `{landing}` FOR EACH ROW BEGIN IF (SELECT "
                            f"count(*) FROM `{t}` WHERE id = 3) > 0 THEN SET @held = GET_LOCK('held', 120); END IF; "
                            "END", db=db)
            hold.execute("SELECT GET_LOCK('held', 0)")
            src.execute(f"UPDATE {t} SET v = 'one!' WHERE id = 1")
            src.execute(f"INSERT INTO {t} VALUES (3, 'three')")
            deadline = time.monotonic() + 60
            while proc.poll() is None and not mariadb.execute(
                    "SELECT count(*) FROM information_schema.processlist WHERE state = 'User lock'", db=None)[0][0]:
                assert time.monotonic() < deadline, "the follow neither ended nor reached the state row"
                time.sleep(0.05)
            if proc.poll() is None:
                proc.kill()  # between its state-row write and its COMMIT
            _, err = proc.communicate()
        hold.execute("SELECT RELEASE_LOCK('held')")
    mariadb.execute("DROP TRIGGER held", db=db)

    table = "_quarry_lease" if change == "_quarry_lease converted" else "_quarry_state"
    fq = f"`{db}`.`{table}`"
    if change.endswith("converted"):
        said = RISK[table].format(mark="position", fq=fq)
        remedy = f"Convert it with ALTER TABLE {fq} ENGINE=InnoDB and run again."
    else:
        said = (f"It keeps its position in {fq}, which is a view: what a window writes through it lands in the "
                "tables the view reads, which need not roll back with the window.")
        remedy = (f"Drop the view with DROP VIEW {fq} and run again: with its state gone, each table followed into "
                  "the database is loaded afresh by its next call.")
    message = f"log_based: {t}: the follow cannot go on. {said} Nothing of the window was applied. {remedy}"
    assert f"ValueError: {message}" in err, err[-3000:]
    assert rows(mariadb, t, db) == [(1, "one"), (2, "two")]
    assert rows(mariadb, "_quarry_state", db) == state

    mariadb.execute(printed_remedy(message), db=db)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows(mariadb, t, db) == [(1, "one!"), (2, "two"), (3, "three")]
