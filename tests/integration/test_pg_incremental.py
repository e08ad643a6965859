"""Append and merge into PostgreSQL destinations shaped the way production
tables are: identity and generated columns, columns that do not line up, and
cursor columns without values."""
from __future__ import annotations

import pytest

import _quarry


def state_rows(db, dest_key: str) -> list[tuple]:
    if db.one("SELECT to_regclass('public._quarry_state') IS NULL"):
        return []
    return db.execute("SELECT cursor_col, watermark, mode FROM public._quarry_state WHERE dest_table = %s",
                      (dest_key,))


# The source's own definition, used at both ends: a key that is an identity of
# either kind, a second identity outside the key, and a stored generated column.
ITEMS = """
CREATE TABLE items (
    id bigint GENERATED {kind} AS IDENTITY PRIMARY KEY,
    ticket bigint GENERATED ALWAYS AS IDENTITY (START WITH 1000),
    qty integer NOT NULL,
    price numeric(10,2) NOT NULL,
    total numeric GENERATED ALWAYS AS (qty * price) STORED,
    updated_at timestamptz NOT NULL
)"""


def add_items(db, lo: int, hi: int) -> None:
    db.execute("INSERT INTO items (qty, price, updated_at) SELECT g %% 7, g * 1.25, "
               "timestamptz '2024-01-01' + g * interval '1 s' FROM generate_series(%s::int, %s::int) g", (lo, hi))


@pytest.mark.parametrize("kind", ["ALWAYS", "BY DEFAULT"])
def test_append_and_merge_into_identity_and_generated_columns(road, kind):
    src, dst = road
    for db in (src, dst):
        db.execute(ITEMS.format(kind=kind))
    # The source skips ids, so the destination's own sequences would not
    # produce the source's values.
    add_items(src, 1, 120)
    src.execute("DELETE FROM items WHERE id % 5 = 0")

    rows, _ms, _lanes = _quarry.transfer(src.url(), dst.url(), "items", mode="append", cursor="updated_at",
                                         parallel=2)
    assert rows == 96
    assert dst.checksum("items") == src.checksum("items")

    add_items(src, 121, 160)
    rows, _ms, _lanes = _quarry.transfer(src.url(), dst.url(), "items", mode="append", cursor="updated_at")
    assert rows == 40
    assert dst.checksum("items") == src.checksum("items")

    # Changed rows come back with a newer cursor: the destination recomputes
    # their generated column and keeps the identities the source gave them.
    src.execute("UPDATE items SET qty = qty + 1, updated_at = updated_at + interval '1 day' WHERE id % 9 = 4")
    add_items(src, 161, 170)
    rows, _ms, _lanes = _quarry.transfer(src.url(), dst.url(), "items", mode="merge", cursor="updated_at",
                                         parallel=2)
    assert rows > 10
    assert dst.checksum("items") == src.checksum("items")
    assert dst.one("SELECT count(*) FROM items WHERE total IS DISTINCT FROM qty * price") == 0
    assert state_rows(dst, "public.items") == [
        ("updated_at", src.one("SELECT to_char(max(updated_at) AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') "
                               "FROM items"), "merge")]


def test_a_column_generated_only_at_the_destination_is_computed_there(road):
    # The source stores the total as a plain column (and gets it wrong); the
    # destination computes it, and its own computation is what it keeps.
    src, dst = road
    src.execute("CREATE TABLE lines (id bigint PRIMARY KEY, qty integer, price numeric(10,2), total numeric, "
                "updated_at timestamptz)")
    src.execute("INSERT INTO lines SELECT g, g, 2.5, -1, timestamptz '2024-01-01' + g * interval '1 s' "
                "FROM generate_series(1, 30) g")
    dst.execute("CREATE TABLE lines (id bigint PRIMARY KEY, qty integer, price numeric(10,2), "
                "total numeric GENERATED ALWAYS AS (qty * price) STORED, updated_at timestamptz)")
    for mode in ("append", "merge"):
        src.execute("UPDATE lines SET updated_at = updated_at + interval '1 day'")
        _quarry.transfer(src.url(), dst.url(), "lines", mode=mode, cursor="updated_at")
        assert dst.execute("SELECT count(*), sum(total) FROM lines") == [(30, sum(g * 2.5 for g in range(1, 31)))]


@pytest.mark.parametrize("dest_columns, detail", [
    ("id bigint PRIMARY KEY, v text, note text, extra int",
     'the destination has "note", "extra", which the source lacks. mode=\'replace\' realigns the destination '
     'to the source\'s columns and drops "note", "extra" with their data'),
    ("id bigint PRIMARY KEY",
     'the source has "v", which the destination lacks. mode=\'replace\' realigns the destination to the '
     'source\'s columns'),
    ("v text, id bigint PRIMARY KEY",
     "the columns are the same but in another order. mode='replace' realigns the destination to the source's "
     "columns"),
])
def test_columns_that_do_not_line_up_are_refused_with_what_a_replace_does(road, dest_columns, detail):
    src, dst = road
    src.execute("CREATE TABLE notes (id bigint PRIMARY KEY, v text)")
    src.execute("INSERT INTO notes VALUES (1, 'a')")
    dst.execute(f"CREATE TABLE notes ({dest_columns})")
    for mode in ("append", "merge"):
        with pytest.raises(ValueError) as refused:
            _quarry.transfer(src.url(), dst.url(), "notes", mode=mode)
        assert detail in str(refused.value)
        assert dst.one("SELECT count(*) FROM notes") == 0


# A cursor column nobody has filled yet: every row NULL.
EVENTS = "CREATE TABLE events (id bigint {key}, v text, updated_at timestamptz)"


@pytest.mark.parametrize("key, modes", [("", ["append"]), ("PRIMARY KEY", ["append", "merge"])],
                         ids=["keyless", "keyed"])
def test_a_cursor_without_values_never_loads_rows_twice(road, key, modes):
    src, dst = road
    src.execute(EVENTS.format(key=key))
    src.execute("INSERT INTO events SELECT g, 'v' || g, NULL FROM generate_series(1, 100) g")
    no_values = 'cursor column "updated_at" is NULL on every row'

    for mode in modes:
        # No destination table yet, then an empty one: the first full load
        # cannot store a watermark, and is refused before it changes anything.
        for dest_ddl in (None, EVENTS.format(key=key)):
            dst.execute("DROP TABLE IF EXISTS events")
            if dest_ddl:
                dst.execute(dest_ddl)
            with pytest.raises(ValueError, match=no_values):
                _quarry.transfer(src.url(), dst.url(), "events", mode=mode, cursor="updated_at", parallel=2)
            if dest_ddl:
                assert dst.one("SELECT count(*) FROM events") == 0
            else:
                assert dst.one("SELECT to_regclass('public.events')") is None
            assert state_rows(dst, "public.events") == []
            assert dst.working_tables() == []

        # Rows already there, no watermark stored, none to derive from them:
        # refused before a row moves.
        _quarry.transfer(src.url(), dst.url(), "events")
        before = dst.checksum("events", order="t.id")
        with pytest.raises(ValueError, match="holds rows but no watermark") as refused:
            _quarry.transfer(src.url(), dst.url(), "events", mode=mode, cursor="updated_at")
        assert 'its cursor column "updated_at" is NULL on every row' in str(refused.value)
        assert dst.checksum("events", order="t.id") == before
        assert dst.working_tables() == []

    # Once the cursor has values, the runs resume; rows whose cursor is still
    # NULL stay where the full load put them and are never read again.
    src.execute("UPDATE events SET updated_at = timestamptz '2024-01-01' + id * interval '1 s' WHERE id > 40")
    _quarry.transfer(src.url(), dst.url(), "events")
    src.execute("INSERT INTO events SELECT g, 'v' || g, timestamptz '2024-01-01' + g * interval '1 s' "
                "FROM generate_series(101, 120) g")
    src.execute("INSERT INTO events VALUES (121, 'late, no cursor', NULL)")
    for mode in modes:
        rows, _ms, _lanes = _quarry.transfer(src.url(), dst.url(), "events", mode=mode, cursor="updated_at")
        assert rows == (20 if mode == "append" else 1)  # merge re-reads the rows at its watermark
    assert dst.one("SELECT count(*) FROM events") == 120
    assert dst.one("SELECT count(DISTINCT id) FROM events") == 120
    assert dst.one("SELECT count(*) FROM events WHERE id = 121") == 0
