"""Columns of a MariaDB destination that store something else for a NULL put
into them, with no error even under the destination's strict session: a
TIMESTAMP NOT NULL takes the current time, an AUTO_INCREMENT column its next
number. An append, or a call of a follow, into a table where such a column
meets a source column that may hold NULL is refused before anything is made
or applied, naming the column and the ALTER TABLE that makes it take NULL;
run as printed, the next call carries the NULLs as NULL. A column altered so
while a follow runs takes no window that carries a NULL. Under the older
defaults and the newer alike."""
from __future__ import annotations

import itertools
import re

import pytest

from support import follower
from support.engine import quarry
from support.fixtures_log_based import drop_slots

_seq = itertools.count()

# The source's nullable column, the destination's declaration of it, and
# what the refusal says the destination's is.
COLUMNS = {
    "timestamp": ("c timestamp(6) NULL", "c timestamp(6) NOT NULL",
                  "timestamp(6) NOT NULL, which stores a NULL as the time it is written"),
    "auto_increment": ("c int NULL", "c int NOT NULL AUTO_INCREMENT, UNIQUE KEY (c)",
                       "int(11) NOT NULL AUTO_INCREMENT, which stores a NULL as its next number"),
}


def value(column: str, n: int) -> str:
    """A value of the column's type, the nth."""
    return f"'2024-05-06 07:08:0{n}.123456'" if column == "timestamp" else str(70 + n)


def refused_with(message: str, head: str, said: str, done: str, fq: str) -> str:
    """The statement the refusal prints, once the rest of it is as expected."""
    printed = re.fullmatch(
        re.escape(f"{head}The source's column `c` may hold NULL, and the destination's is {said}, with no error. "
                  f"{done} Make it take NULL with ") + r"(ALTER TABLE .*) and run again\.", message)
    assert printed, message
    assert printed.group(1).startswith(f"ALTER TABLE {fq} MODIFY `c` "), message
    return printed.group(1)


def rows_of(srv, table: str, **kw) -> list[tuple]:
    return [tuple(r) for r in srv.execute(f"SELECT id, c, v FROM {table} ORDER BY id", **kw)]


@pytest.mark.parametrize("column", list(COLUMNS))
def test_an_append_into_a_column_that_fills_a_null_is_refused(my_src, mariadb_dst, column):
    """MariaDB into a table an administrator made: the append is refused
    before anything is made there; with the printed ALTER TABLE run, the
    next append carries the NULL as NULL."""
    source, dest, said = COLUMNS[column]
    src, dst = my_src, mariadb_dst
    t = f"an{next(_seq)}"
    dst.create_database(t)
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, {source}, v varchar(10))")
    src.execute(f"INSERT INTO {t} VALUES (1, NULL, 'one'), (2, {value(column, 2)}, 'two')")
    dst.execute(f"CREATE TABLE `{t}` (id int NOT NULL PRIMARY KEY, {dest}, v varchar(10))", db=t)
    src_url, dst_url = src.url(), dst.url(db=t)

    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst_url, t, mode="append", cursor="id")
    fq = f"`{t}`.`{t}`"
    statement = refused_with(str(e.value), f"mode='append' into {fq} cannot append. ", said,
                             "Nothing has been created or copied yet.", fq)
    assert dst.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = %s", (t,),
                       db=None) == [(t,)]
    assert rows_of(dst, t, db=t) == []

    dst.execute(statement, db=t)
    assert quarry().transfer(src_url, dst_url, t, mode="append", cursor="id")[0] == 2
    assert rows_of(dst, t, db=t) == rows_of(src, t)


# A source whose nullable column the destination makes fill a NULL after the
# first load: MariaDB's TIMESTAMP, PostgreSQL's integer made AUTO_INCREMENT.
FOLLOWED = {
    "mariadb": ("timestamp", "ALTER TABLE `{t}` MODIFY c timestamp(6) NOT NULL"),
    "postgres": ("auto_increment", "ALTER TABLE `{t}` MODIFY c int NOT NULL AUTO_INCREMENT, ADD UNIQUE KEY (c)"),
}


@pytest.mark.parametrize("source", list(FOLLOWED))
def test_a_follow_into_a_column_that_fills_a_null_is_refused(cdc_src, my_src, mariadb_dst, source):
    """After the first load an administrator makes the table's column one
    that fills a NULL; the next call, with a NULL inserted and another
    written over a value at the source, is refused before anything is
    applied, position kept; with the printed ALTER TABLE run, the call after
    it carries both NULLs as NULL."""
    column, alter = FOLLOWED[source]
    dst = mariadb_dst
    src = cdc_src if source == "postgres" else my_src
    src_url = cdc_src.url(sslmode="disable") if source == "postgres" else my_src.url()
    t = f"fn{next(_seq)}"
    dst.create_database(t)
    dst_url = dst.url(db=t)
    src_type = COLUMNS[column][0].split()[1] if source == "mariadb" else "int"
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, c {src_type}, v varchar(10))")
    src.execute(f"INSERT INTO {t} VALUES (1, {value(column, 1)}, 'one'), (2, {value(column, 2)}, 'two')")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    dst.execute(alter.format(t=t), db=t)
    before = rows_of(dst, t, db=t)
    state = dst.execute("SELECT * FROM _quarry_state", db=t)

    src.execute(f"INSERT INTO {t} VALUES (3, NULL, 'three')")
    src.execute(f"UPDATE {t} SET c = NULL, v = 'one!' WHERE id = 1")
    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst_url, t, mode="log_based")
    statement = refused_with(str(e.value), f"log_based: {t}: ", COLUMNS[column][2], "Nothing was applied.",
                             f"`{t}`.`{t}`")
    assert rows_of(dst, t, db=t) == before
    assert dst.execute("SELECT * FROM _quarry_state", db=t) == state

    dst.execute(statement, db=t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows_of(dst, t, db=t) == rows_of(src, t)
    assert [r[1] for r in rows_of(dst, t, db=t)] == [None, rows_of(src, t)[1][1], None]
    if source == "postgres":
        drop_slots(src)


# What the source writes once the column was altered: a row with a NULL, or
# a transaction too big for one part whose NULL comes only in a later part.
AFTER = {
    "one row": ["INSERT INTO {t} VALUES (3, NULL, 'three')"],
    "a transaction in parts": ["START TRANSACTION",
                               "INSERT INTO {t} SELECT seq, TIMESTAMP'2024-02-03 04:05:06', CONCAT('r', seq) FROM "
                               "seq_100_to_40000",
                               "INSERT INTO {t} VALUES (3, NULL, 'three')", "COMMIT"],
}


@pytest.mark.parametrize("after", list(AFTER))
def test_a_column_made_to_fill_a_null_while_a_follow_runs_takes_no_window(my_src, mariadb, quarry_build_dir, after):
    """MariaDB into MariaDB. While a follow runs, once a row went through,
    an administrator makes the nullable TIMESTAMP column NOT NULL; the
    window that carries the next changes is refused before any of it is
    sent (in parts, before its first part), and the follow ends by itself,
    naming the column and what to run, the destination and the position as
    they were. Run as printed, the next call carries the NULL as NULL."""
    src = my_src
    t = f"fw{next(_seq)}"
    mariadb.create_database(t)
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, c timestamp(6) NULL, v varchar(10))")
    src.execute(f"INSERT INTO {t} VALUES (1, {value('timestamp', 1)}, 'one')")
    src_url, dst_url = src.url(), mariadb.url(db=t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    with follower.running(quarry_build_dir, src_url, dst_url, t, QUARRY_FOLLOW_SECS="60",
                          QUARRY_TX_BUF_BYTES=str(1 << 20)) as proc:
        src.execute(f"INSERT INTO {t} VALUES (2, {value('timestamp', 2)}, 'two')")
        follower.wait_while_running(proc, lambda: len(rows_of(mariadb, t, db=t)) == 2,
                                    "the follow never applied row 2")
        mariadb.execute(f"ALTER TABLE `{t}` MODIFY c timestamp(6) NOT NULL", db=t)
        before = rows_of(mariadb, t, db=t)
        state = mariadb.execute("SELECT * FROM _quarry_state", db=t)
        with src.connect() as c, c.cursor() as cur:
            for statement in AFTER[after]:
                cur.execute(statement.format(t=t))
        _, err = proc.communicate(timeout=120)
    message = err.strip().splitlines()[-1]
    assert message.startswith("ValueError: "), err[-3000:]
    statement = refused_with(message.removeprefix("ValueError: "), f"log_based: {t}: ", COLUMNS["timestamp"][2],
                             "Nothing of the window was applied.", f"`{t}`.`{t}`")
    assert rows_of(mariadb, t, db=t) == before
    assert mariadb.execute("SELECT * FROM _quarry_state", db=t) == state

    mariadb.execute(statement, db=t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows_of(mariadb, t, db=t) == rows_of(src, t)
    assert rows_of(mariadb, t, db=t)[2][:2] == (3, None)
