"""A PostgreSQL key that MySQL cannot index: a type no MySQL key takes whole
(text, bytea) or no load carries (citext), a varchar longer than an index
holds, or a composite key of more bytes than InnoDB's 3072; and a column of
any type no load into MySQL carries. A follow refuses either with
ValueError before anything is made at either end, and the statement it
prints, run as printed at the source, lets the next call load and follow
the table. A replace refuses a key too long before any row moves."""
from __future__ import annotations

import itertools
import re

import pytest

from support.engine import quarry
from support.fixtures_log_based import drop_slots

_seq = itertools.count()

# (the table's columns, its key, what the refusal says after the table's name, and
# the statement it prints to run at the source; None: it prints none)
CASES = {
    "text": ("email text PRIMARY KEY, v int", "email",
             'key column email is text, which a load makes LONGTEXT in MySQL, and MySQL cannot index that',
             'ALTER TABLE "public"."{t}" ALTER COLUMN "email" TYPE varchar(768)'),
    "citext": ("email citext PRIMARY KEY, v int", "email",
               "key column email is citext, which a load into MySQL cannot carry",
               'ALTER TABLE "public"."{t}" ALTER COLUMN "email" TYPE varchar(768)'),
    "varchar over 768": ("email varchar(1000) PRIMARY KEY, v int", "email",
                         "the key (email) would take 4000 bytes in MySQL's index (email VARCHAR(1000): 4000), "
                         "over its limit of 3072 bytes",
                         'ALTER TABLE "public"."{t}" ALTER COLUMN "email" TYPE varchar(768)'),
    "a number and text": ("id int, email text, v int, PRIMARY KEY (id, email)", "id, email",
                          'key column email is text, which a load makes LONGTEXT in MySQL, and MySQL cannot index '
                          'that',
                          'ALTER TABLE "public"."{t}" ALTER COLUMN "email" TYPE varchar(767)'),
    "two varchar(500)": ("a varchar(500), b varchar(500), v int, PRIMARY KEY (a, b)", "a, b",
                         "the key (a, b) would take 4000 bytes in MySQL's index (a VARCHAR(500): 2000, "
                         "b VARCHAR(500): 2000), over its limit of 3072 bytes",
                         'ALTER TABLE "public"."{t}" ALTER COLUMN "a" TYPE varchar(384), ALTER COLUMN "b" TYPE '
                         'varchar(384)'),
    "character(1000) beside a short one": ("a character(1000), b varchar(100), v int, PRIMARY KEY (a, b)", "a, b",
                                           "the key (a, b) would take 4400 bytes in MySQL's index "
                                           "(a VARCHAR(1000): 4000, b VARCHAR(100): 400), over its limit of 3072 "
                                           "bytes",
                                           'ALTER TABLE "public"."{t}" ALTER COLUMN "a" TYPE character(668)'),
    "bytea": ("h bytea PRIMARY KEY, v int", "h",
              "key column h is bytea, which a load makes LONGBLOB in MySQL, and MySQL cannot index that", None),
}

NOTHING_MADE = "; nothing was made at either end \u2014 "


def made_at_source(src) -> list:
    return sorted(src.execute("SELECT slot_name FROM pg_replication_slots WHERE slot_name LIKE 'quarry%' UNION ALL "
                       "SELECT pubname FROM pg_publication WHERE pubname LIKE 'quarry%'"))


def refused_with_nothing_made(src, mariadb, t: str) -> str:
    """The refusal of a follow of `t` into the database of its name, after
    checking that it made nothing at either end."""
    before = made_at_source(src)
    with pytest.raises(ValueError) as refused:
        quarry().transfer(src.url(sslmode="disable"), mariadb.url(db=t), t, mode="log_based")
    assert made_at_source(src) == before
    assert mariadb.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = %s", (t,),
                           db=None) == []
    return str(refused.value)


def key_values(key: str, n: int) -> str:
    """A row's key values in SQL, for each key column of `key`."""
    cols = [c.strip() for c in key.split(",")]
    return ", ".join(f"{n}" if c == "id" else f"'k{n}'" if c != "h" else f"'\\x{n:04x}'::bytea" for c in cols)


@pytest.mark.parametrize("case", list(CASES))
def test_a_key_mysql_cannot_index_is_refused_before_anything_is_made(cdc_src, mariadb, case):
    columns, key, said, statement = CASES[case]
    src = cdc_src
    if case == "citext":
        src.execute("CREATE EXTENSION IF NOT EXISTS citext")
    t = f"unindexed{next(_seq)}"
    mariadb.create_database(t)
    src.execute(f"CREATE TABLE {t} ({columns})")
    src.execute(f"INSERT INTO {t} ({key}, v) VALUES ({key_values(key, 1)}, 1), ({key_values(key, 2)}, 2)")
    src_url, dst_url = src.url(sslmode="disable"), mariadb.url(db=t)
    message = refused_with_nothing_made(src, mariadb, t)
    expected = f"log_based: public.{t}: {said}{NOTHING_MADE}"
    assert expected in message, message
    if statement is None:
        assert message.endswith("key the table at the source by columns MySQL can index (numbers, dates, uuids, "
                                "or text of at most 768 characters), or follow it into PostgreSQL"), message
        return

    printed = re.search(r"bound it at the source with (ALTER TABLE .*) \(as the table's owner; it fails on a "
                        r"longer value\), then run again$", message)
    assert printed, message
    assert printed.group(1) == statement.format(t=t)
    src.execute(printed.group(1))
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    src.execute(f"INSERT INTO {t} ({key}, v) VALUES ({key_values(key, 3)}, 3)")
    src.execute(f"UPDATE {t} SET v = 20 WHERE v = 2")
    src.execute(f"DELETE FROM {t} WHERE v = 1")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert sorted(mariadb.execute(f"SELECT {key}, v FROM `{t}`", db=t)) == \
        sorted(tuple(r) for r in src.execute(f"SELECT {key}, v FROM {t}"))
    drop_slots(src)


def test_a_replace_refuses_a_key_too_long_before_any_row_moves(cdc_src, mariadb):
    """The key would be built once every row was staged; it is refused
    before the staging table is made, and the printed cast in a source
    view loads."""
    src = cdc_src
    t = f"longkey{next(_seq)}"
    mariadb.create_database(t)
    src.execute(f"CREATE TABLE {t} (a varchar(500), b varchar(500), v int, PRIMARY KEY (a, b))")
    src.execute(f"INSERT INTO {t} SELECT 'a' || g, 'b' || g, g FROM generate_series(1, 50) g")
    src_url, dst_url = src.url(sslmode="disable"), mariadb.url(db=t)
    with pytest.raises(ValueError) as refused:
        quarry().transfer(src_url, dst_url, t)
    message = str(refused.value)
    assert ("primary key (a, b) takes 4000 bytes in MySQL's index (a VARCHAR(500): 2000, b VARCHAR(500): 2000), "
            "over its limit of 3072 bytes — cast the key's columns to shorter types in a source view "
            "(e.g. a::varchar(384), b::varchar(384))") in message, message
    assert mariadb.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = %s", (t,),
                           db=None) == []

    casts = re.search(r"\(e\.g\. (.*)\)$", message).group(1)
    src.execute(f"CREATE VIEW {t}_v AS SELECT {casts}, v FROM {t}")
    quarry().transfer(src_url, dst_url, f"{t}_v", dest_table=t)
    assert sorted(mariadb.execute(f"SELECT a, b, v FROM `{t}`", db=t)) == \
        sorted(tuple(r) for r in src.execute(f"SELECT a, b, v FROM {t}"))


# Columns of types no load into MySQL carries (the source's columns, a value
# of each, and what the refusal says of them after the table's name).
UNCARRIED = {
    "an extension's type": ("c citext", "'Hello'", "column c is citext, a type"),
    "a time of day": ("c time", "'12:34:56.5'", "column c is time without time zone, a type"),
    "a numeric wider than MySQL's": ("c numeric(70,2)", "12345678901234567890123456789012345678901234567890.25",
                                     "column c is numeric(70,2), a type"),
    "two of them": ("c interval, d int[]", "'1 day 02:00', '{1,2,3}'",
                    "columns c (interval) and d (integer[]) are of types"),
}


@pytest.mark.parametrize("case", list(UNCARRIED))
def test_a_column_no_load_into_mysql_carries_is_refused_before_anything_is_made(cdc_src, mariadb, case):
    """A follow of a table with a non-key column of such a type is refused
    with ValueError before the slot, the publication or anything at the
    destination is made; the statement it prints, run as printed at the
    source, lets the next call load and follow the table equal."""
    columns, value, said = UNCARRIED[case]
    names = [c.split()[0] for c in columns.split(", ")]
    src = cdc_src
    src.execute("CREATE EXTENSION IF NOT EXISTS citext")
    t = f"uncarried{next(_seq)}"
    mariadb.create_database(t)
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, {columns}, v int)")
    src.execute(f"INSERT INTO {t} VALUES (1, {value}, 1)")
    src.execute(f"INSERT INTO {t} (id, v) VALUES (2, 2)")
    src_url, dst_url = src.url(sslmode="disable"), mariadb.url(db=t)
    message = refused_with_nothing_made(src, mariadb, t)
    alter = ", ".join(f'ALTER COLUMN "{n}" TYPE text' for n in names)
    assert message == (
        f"log_based: public.{t}: {said} no load into MySQL carries{NOTHING_MADE}make "
        f"{'it' if len(names) == 1 else 'them'} text at the source with ALTER TABLE \"public\".\"{t}\" {alter} (as "
        "the table's owner; each value becomes its text), then run again, or follow the table into PostgreSQL"), \
        message

    src.execute(re.search(r"with (ALTER TABLE .*) \(as the table's owner", message).group(1))
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    src.execute(f"INSERT INTO {t} VALUES (3, {value}, 3)")
    src.execute(f"UPDATE {t} SET {names[0]} = NULL, v = 10 WHERE id = 1")
    src.execute(f"UPDATE {t} SET ({', '.join(names)}) = (SELECT {', '.join(names)} FROM {t} WHERE id = 3) "
                "WHERE id = 2")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    listed = ", ".join(names)
    assert mariadb.execute(f"SELECT id, {listed}, v FROM `{t}` ORDER BY id", db=t) == \
        [tuple(r) for r in src.execute(f"SELECT id, {listed}, v FROM {t} ORDER BY id")]
    drop_slots(src)
