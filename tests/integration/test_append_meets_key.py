"""An append whose cursor moves on update, into a table with a unique key (as
a follow leaves it: the source's key). A row updated at the source comes
back through the cursor and meets itself at the destination: the append is
refused with ValueError naming the table, the key and what carries updated
rows there, and nothing is appended. Each remedy is then run as printed.
Only PostgreSQL and MySQL destinations hold a unique key; the others take
the row again."""
from __future__ import annotations

import itertools

import pytest

from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.engine import quarry
from support.fixtures_log_based import drop_slots

_seq = itertools.count()

HEAD = ("mode='append' into {target} refused: a row this run loaded is already in the table under the key {key} — "
        "an append only adds rows, and its cursor \"updated_at\" brings a row back when the row changes at the "
        "source (a cursor that moves on update). Nothing was appended. ")
PG_MERGE = "Re-run with mode='merge' and the same cursor: it updates the rows already there and adds the others."
PG_REPLACE = ("mode='merge' matches rows by the table's primary key only: re-run with mode='replace', which loads "
              "the table whole and keeps its keys.")
MY_REMEDY = ("A MySQL destination has no mode='merge': load the table with mode='replace', which loads it whole on "
             "each run, or follow it with mode='log_based' from a PostgreSQL or MySQL source, which carries each "
             "update and delete.")


@pytest.fixture(autouse=True)
def no_slots_left(src):
    yield
    drop_slots(src)


def source_table(src) -> str:
    t = f"am{next(_seq)}"
    src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text, updated_at timestamptz NOT NULL DEFAULT now())")
    src.execute(f"INSERT INTO {t} (id, v) VALUES (1, 'a'), (2, 'b')")
    return t


def changed(src, t: str, n: int) -> None:
    """Row 1 updated, its cursor moved; one row added."""
    src.execute(f"UPDATE {t} SET v = v || '+', updated_at = clock_timestamp() WHERE id = 1")
    src.execute(f"INSERT INTO {t} (id, v) VALUES (%s, 'new')", (n,))


def rows(srv, t: str, **kw) -> list[tuple]:
    return [tuple(r) for r in srv.execute(f"SELECT id, v FROM {t} ORDER BY id", **kw)]


def append(src_url: str, dst_url: str, t: str):
    return quarry().transfer(src_url, dst_url, t, mode="append", cursor="updated_at")


@pytest.mark.parametrize("key, remedy", [
    # As a follow leaves the table: the source's key.
    ("follow", PG_MERGE),
    # A unique index of the user's, beside no primary key.
    ("CREATE UNIQUE INDEX {t}_id ON {t} (id)", PG_REPLACE),
], ids=["the_follows_primary_key", "a_unique_index"])
def test_into_postgres_the_refusal_names_the_key_and_its_remedy_works(src, dst, key, remedy):
    t = source_table(src)
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    if key == "follow":
        quarry().transfer(src_url, dst_url, t, mode="log_based")
        # To hand the table to a cursor run, as its refusal says.
        dst.execute("DELETE FROM _quarry_state WHERE dest_table IN (%s, %s)", (t, f"public.{t}"))
        shown, mode = f'"{t}_pkey" (id)', "merge"
    else:
        append(src_url, dst_url, t)
        dst.execute(key.format(t=t))
        shown, mode = f'"{t}_id" (id)', "replace"
    append(src_url, dst_url, t)

    changed(src, t, 3)
    before = rows(dst, t)
    with pytest.raises(ValueError) as refused:
        append(src_url, dst_url, t)
    assert str(refused.value) == HEAD.format(target=f'"public"."{t}"', key=shown) + remedy
    assert rows(dst, t) == before

    for n in (4, 5):
        quarry().transfer(src_url, dst_url, t, mode=mode, **({"cursor": "updated_at"} if mode == "merge" else {}))
        assert rows(dst, t) == rows(src, t)
        changed(src, t, n)


@pytest.mark.parametrize("remedy", ["replace", "log_based"])
def test_into_mariadb_the_refusal_names_the_key_and_each_remedy_works(src, mariadb_dst, remedy):
    t = source_table(src)
    mariadb_dst.create_database(t)
    src_url, dst_url = src.url(sslmode="disable"), mariadb_dst.url(db=t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    mariadb_dst.execute("DELETE FROM _quarry_state WHERE dest_table = %s", (t,), db=t)
    append(src_url, dst_url, t)

    changed(src, t, 3)
    before = rows(mariadb_dst, t, db=t)
    with pytest.raises(ValueError) as refused:
        append(src_url, dst_url, t)
    assert str(refused.value) == HEAD.format(target=f"`{t}`.`{t}`", key="PRIMARY (id)") + MY_REMEDY
    assert rows(mariadb_dst, t, db=t) == before

    for n in (4, 5):
        quarry().transfer(src_url, dst_url, t, mode=remedy)
        assert rows(mariadb_dst, t, db=t) == rows(src, t)
        changed(src, t, n)
