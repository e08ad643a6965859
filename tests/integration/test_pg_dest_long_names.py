"""Names a PostgreSQL destination would cut short. The server keeps the first
63 bytes of a name and drops the rest with no more than a notice, so two
longer names would land in one table and the second call would replace the
first's rows. Such a schema or table name is refused with ValueError, in
every mode and in transfer_many, before anything is made at either end; a
name of 63 bytes loads."""
from __future__ import annotations

import itertools

import pytest

from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.engine import quarry
from support.fixtures_log_based import drop_slots

_seq = itertools.count()

MODES = ["replace", "append", "merge", "log_based"]
JAN = "monthly_orders_archive_for_the_north_western_sales_region_2024_jan"
FEB = JAN[:-3] + "feb"
TAIL = ("bytes long in the database's encoding UTF8, but PostgreSQL keeps only the first 63 bytes of a name and "
        "drops the rest with no more than a notice, so two such names would land in one {kind} — load it under a "
        "{kind} name of at most 63 bytes in UTF8 (transfer(src, dst, table, dest_table=...))")


def refusal(kind: str, shown: str, size: int) -> str:
    return f"destination {kind} name '{shown}' is {size} " + TAIL.format(kind=kind)


def source_table(src, rows: list[tuple]) -> str:
    table = f"ln{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    for row in rows:
        src.execute(f"INSERT INTO {table} VALUES (%s, %s)", row)
    return table


def run(src, dst, table: str, dest_table: str, mode: str):
    return quarry().transfer(src.url(sslmode="disable"), dst.url(sslmode="disable"), table, mode=mode,
                             dest_table=dest_table, **({"cursor": "id"} if mode in ("append", "merge") else {}))


def made(src, dst) -> tuple:
    """What there is at both ends that a call could have made (a MariaDB
    source, None here, has nothing a refused call could make)."""
    return (dst.execute("SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                        "WHERE c.relkind IN ('r', 'u', 'p') AND n.nspname NOT IN ('pg_catalog', "
                        "'information_schema', 'pg_toast') ORDER BY 1, 2"),
            src and src.execute("SELECT slot_name FROM pg_replication_slots ORDER BY 1"),
            src and src.execute("SELECT pubname FROM pg_publication ORDER BY 1"))


def refused(src, dst, call) -> str:
    before = made(src, dst)
    with pytest.raises(ValueError) as e:
        call()
    assert made(src, dst) == before
    return str(e.value)


@pytest.fixture(autouse=True)
def no_slots_left(src):
    yield
    drop_slots(src)


@pytest.mark.parametrize("mode", MODES)
def test_two_table_names_past_63_bytes_are_refused_and_two_of_63_land_apart(src, dst, mode):
    """The two names share their first 63 bytes: refused, they would have
    made one table. Two names of 63 bytes that begin alike load two."""
    jan, feb = source_table(src, [(1, "january")]), source_table(src, [(1, "february"), (2, "february")])
    for table, name in ((jan, JAN), (feb, FEB)):
        assert refused(src, dst, lambda: run(src, dst, table, name, mode)) == refusal("table", name, 66)

    jan63, feb63 = (name[:63 - len(tag)] + tag for name, tag in ((JAN, f"{jan}jan"), (FEB, f"{feb}feb")))
    assert len(jan63.encode()) == len(feb63.encode()) == 63
    for table, name in ((jan, jan63), (feb, feb63)):
        run(src, dst, table, name, mode)
        src.execute(f"INSERT INTO {table} VALUES (3, 'later')")
        run(src, dst, table, name, mode)
    for table, name in ((jan, jan63), (feb, feb63)):
        assert dst.execute(f'SELECT id, v FROM "{name}" ORDER BY id') == src.execute(
            f"SELECT id, v FROM {table} ORDER BY id")
    if mode == "merge":
        # Each made with the source's key, named as PostgreSQL names one: the
        # name cut to fit, and the second finds the first's taken.
        assert [dst.execute("SELECT conname FROM pg_constraint WHERE contype = 'p' AND conrelid = %s::regclass",
                            (f'"{name}"',))[0][0] for name in (jan63, feb63)] == [
            jan63[:58] + "_pkey", feb63[:57] + "_pkey1"]


@pytest.mark.parametrize("mode", ["replace", "log_based"])
@pytest.mark.parametrize("dest_table, kind, shown, size", [
    # The server would cut it to the schema made below, and load there.
    ("s" * 64 + ".t", "schema", "s" * 64, 64),
    # 32 characters, but 64 bytes.
    ("é" * 32, "table", "é" * 32, 64),
    # An enormous name is not echoed whole.
    ("x" * 1_000_000, "table", "x" * 64 + "…", 1_000_000),
], ids=["schema_of_64", "table_of_32_two_byte_characters", "table_of_a_million"])
def test_a_name_past_63_bytes_is_refused_before_anything_is_made(src, dst, mode, dest_table, kind, shown, size):
    dst.execute(f'CREATE SCHEMA IF NOT EXISTS "{"s" * 63}"')
    table = source_table(src, [(1, "a")])
    message = refused(src, dst, lambda: run(src, dst, table, dest_table, mode))
    assert message == refusal(kind, shown, size)


@pytest.mark.parametrize("mode", ["replace", "log_based"])
def test_many_tables_from_mariadb_with_a_name_past_63_bytes(my_src, dst, mode):
    """A MariaDB table name has up to 64 characters. A bulk call refuses that
    table alone and loads the others; a log_based call, whose tables follow
    together, is refused whole before anything is made."""
    n = next(_seq)
    long, short = f"m{n}_".ljust(64, "x"), f"short{n}"
    for t in (long, short):
        my_src.execute(f"CREATE TABLE `{t}` (id INT PRIMARY KEY, v VARCHAR(10))")
        my_src.execute(f"INSERT INTO `{t}` VALUES (1, 'a')")

    def call():
        return quarry().transfer_many(my_src.url(), dst.url(sslmode="disable"), tables=[long, short], mode=mode)

    if mode == "log_based":
        assert refused(None, dst, call) == refusal("table", long, 64)
        return
    _ms, _parallel, results = call()
    by_name = {r[0]: r for r in results}
    assert by_name[long][4] == "invalid input: " + refusal("table", long, 64)
    assert by_name[short][4] is None
    assert dst.execute(f"SELECT id, v FROM {short}") == [(1, "a")]
