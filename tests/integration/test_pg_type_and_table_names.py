"""Which names a PostgreSQL to PostgreSQL run resolves and how: the source's
extension types at a destination whose search path does not hold them, and
tables the engine cannot take as source or destination."""
from __future__ import annotations

import pytest
from psycopg import sql

import _quarry
from support.fixtures_pg_road import PgDatabase


def column_types(db, table: str) -> list[str]:
    """The column types, named with their schema wherever it is not pg_catalog."""
    with db.connect() as conn:
        conn.execute("SET search_path = pg_catalog")
        return [r[0] for r in conn.execute(
            "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = %s::regclass "
            "AND attnum > 0 AND NOT attisdropped ORDER BY attnum", (table,)).fetchall()]


# Where the destination keeps the extension and what its sessions search:
# a database hardened to "$user" finds nothing of public by itself; another
# keeps the extension in a schema of its own, on its search path.
@pytest.mark.parametrize("ext_schema, search_path", [("public", '"$user"'), ("ext", "public, ext")],
                         ids=["hardened", "other_schema"])
def test_extension_types_resolve_by_their_schema(road, pg, ext_schema, search_path):
    src, _ = road
    src.execute("CREATE EXTENSION citext")
    src.execute("CREATE TYPE mood AS ENUM ('low', 'high')")
    src.execute("CREATE TABLE tags (id bigint PRIMARY KEY, name citext, aliases citext[], m mood, "
                "price numeric(10,2))")
    src.execute("INSERT INTO tags SELECT g, 'Tag' || g, ARRAY['A' || g, NULL], "
                "(CASE WHEN g % 2 = 0 THEN 'low' ELSE 'high' END)::mood, g * 1.5 FROM generate_series(1, 50) g")

    pg.create_database("road_types")
    dst = PgDatabase(pg, "road_types")
    if ext_schema != "public":
        dst.execute(sql.SQL("CREATE SCHEMA {}").format(sql.Identifier(ext_schema)))
    dst.execute(sql.SQL("CREATE EXTENSION citext SCHEMA {}").format(sql.Identifier(ext_schema)))
    dst.execute(sql.SQL("CREATE TYPE {}.mood AS ENUM ('low', 'high')").format(sql.Identifier(ext_schema)))
    dst.execute(sql.SQL("ALTER DATABASE road_types SET search_path = {}").format(sql.SQL(search_path)))

    # A first load creates the table, a replace swaps a new one in, an append
    # stages its rows the same way.
    for mode in ("replace", "replace", "append"):
        if mode == "append":
            src.execute("INSERT INTO tags VALUES (51, 'Late', NULL, 'low', 1)")
        _quarry.transfer(src.url(), dst.url(), "tags", dest_table="public.tags", mode=mode)
        assert dst.checksum("tags") == src.checksum("tags")
    assert column_types(dst, "public.tags") == [
        "bigint", f"{ext_schema}.citext", f"{ext_schema}.citext[]", f"{ext_schema}.mood", "numeric(10,2)"]
    assert dst.working_tables() == []


def test_a_type_the_destination_lacks_is_named_with_its_schema(road):
    src, dst = road
    src.execute("CREATE EXTENSION citext")
    src.execute("CREATE TABLE tags (id bigint PRIMARY KEY, name citext)")
    src.execute("INSERT INTO tags VALUES (1, 'a')")
    with pytest.raises(RuntimeError, match="^transfer: create staging: the source's column type public.citext is "
                                           "no type name here$"):
        _quarry.transfer(src.url(), dst.url(), "tags")
    assert dst.one("SELECT to_regclass('public.tags')") is None
    assert dst.working_tables() == []


def test_a_source_table_without_columns_is_refused_as_such(road):
    src, dst = road
    src.execute("CREATE TABLE z ()")
    src.execute("INSERT INTO z DEFAULT VALUES")
    for mode in ("replace", "append"):
        with pytest.raises(ValueError, match="^source table z has no columns: there is nothing to transfer$"):
            _quarry.transfer(src.url(), dst.url(), "z", mode=mode)
    assert dst.one("SELECT to_regclass('public.z')") is None


@pytest.mark.parametrize("dest_table", ["_quarry_state", "public._quarry_state", "orders__quarry_staging"])
def test_the_engines_own_tables_are_no_destination(road, dest_table):
    src, dst = road
    src.execute("CREATE TABLE orders (id bigint PRIMARY KEY, v text)")
    src.execute("INSERT INTO orders SELECT g, 'v' || g FROM generate_series(1, 20) g")
    _quarry.transfer(src.url(), dst.url(), "orders", mode="append")  # creates the state table
    state = dst.execute("SELECT dest_table, watermark FROM _quarry_state")
    assert state == [("public.orders", "20")]

    for mode in ("replace", "append", "merge"):
        with pytest.raises(ValueError, match="names one of quarry's own tables"):
            _quarry.transfer(src.url(), dst.url(), "orders", dest_table=dest_table, mode=mode)
    assert dst.execute("SELECT dest_table, watermark FROM _quarry_state") == state
    assert dst.working_tables() == []
