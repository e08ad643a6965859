"""Fixtures of the PostgreSQL to PostgreSQL road: a source and a destination
database on the private server, and the route-matrix endpoint of the
"postgres" kind."""
from __future__ import annotations

from dataclasses import dataclass

import pytest
from psycopg import sql


@dataclass
class PgDatabase:
    """One database of the private server, with the helpers the road's tests use."""
    server: object
    name: str

    def url(self, user: str = "quarry", **params: str) -> str:
        return self.server.url(user, db=self.name, **params)

    def connect(self, **kw):
        return self.server.connect(db=self.name, **kw)

    def execute(self, query, params=None) -> list[tuple]:
        with self.connect() as conn:
            cur = conn.execute(query, params)
            return cur.fetchall() if cur.description else []

    def one(self, query, params=None):
        rows = self.execute(query, params)
        return rows[0][0] if rows else None

    def checksum(self, table: str, schema: str = "public", order: str = "t::text") -> str | None:
        """An md5 over every row's text form, in `order`: equal tables give equal sums."""
        return self.one(sql.SQL("SELECT md5(string_agg(t::text, '|' ORDER BY {})) FROM {}.{} t").format(
            sql.SQL(order), sql.Identifier(schema), sql.Identifier(table)))

    def working_tables(self) -> list[str]:
        """Staging tables and run markers left anywhere in the database."""
        return [r[0] for r in self.execute(
            "SELECT n.nspname || '.' || c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE c.relkind = 'r' AND (c.relname LIKE '%\\_\\_quarry\\_staging' OR c.relname LIKE "
            "'%\\_\\_quarry\\_lock') ORDER BY 1")]


def require_pg_route() -> None:
    """Skips while this build refuses the postgres to postgres route as not built yet."""
    import _quarry

    nowhere = "postgres://nobody@127.0.0.1:1/none"
    try:
        _quarry.transfer(nowhere, nowhere, "t")
    except ValueError as e:
        if "is not built yet" in str(e):
            pytest.skip(str(e))
    except Exception:  # noqa: BLE001 - any other failure means the route runs
        pass


@pytest.fixture(scope="session")
def pg_road(pg):
    """(source, destination): two fresh databases of the private server."""
    require_pg_route()
    dbs = []
    for name in ("road_src", "road_dst"):
        pg.create_database(name)
        dbs.append(PgDatabase(pg, name))
    return tuple(dbs)


@pytest.fixture
def road(pg_road):
    """(source, destination) with an empty public schema each."""
    src, dst = pg_road
    for db in (src, dst):
        db.execute("DROP SCHEMA IF EXISTS public CASCADE")
        db.execute("CREATE SCHEMA public")
    return src, dst


class PgEndpoint:
    """The "postgres" endpoint of the route matrix: generic column types are
    PostgreSQL's own names, so they pass unchanged."""

    def __init__(self, db: PgDatabase):
        self.db = db

    def url(self) -> str:
        return self.db.url()

    def create(self, table) -> None:
        cols = [sql.SQL("{} {}").format(sql.Identifier(n), sql.SQL(t)) for n, t in table.columns]
        if table.key:
            cols.append(sql.SQL("PRIMARY KEY ({})").format(sql.SQL(", ").join(map(sql.Identifier, table.key))))
        self.db.execute(sql.SQL("DROP TABLE IF EXISTS {}").format(sql.Identifier(table.name)))
        self.db.execute(sql.SQL("CREATE TABLE {} ({})").format(sql.Identifier(table.name), sql.SQL(", ").join(cols)))
        self.insert(table, table.rows)

    def insert(self, table, rows) -> None:
        if not rows:
            return
        stmt = sql.SQL("INSERT INTO {} VALUES ({})").format(
            sql.Identifier(table.name), sql.SQL(", ").join(sql.Placeholder() * len(table.columns)))
        with self.db.connect() as conn:
            conn.cursor().executemany(stmt, rows)

    def rows(self, name: str) -> list[tuple]:
        got = self.db.execute(sql.SQL("SELECT * FROM {}").format(sql.Identifier(name)))
        return sorted(got, key=repr)


@pytest.fixture
def pg_endpoint(pg):
    """A database of its own for the route rows: its tables are copied within it
    under another name (dest_table), so one endpoint serves both ends."""
    require_pg_route()
    pg.create_database("route_pg")
    return PgEndpoint(PgDatabase(pg, "route_pg"))
