"""Fixtures of the MySQL destination: a fresh database of the private MariaDB
server per test, and the route-matrix endpoint of the "mysql" kind."""
from __future__ import annotations

import pytest

# Generic column types of the route matrix in MySQL's spelling.
_MY_TYPES = {
    "bigint": "BIGINT", "integer": "INT", "smallint": "SMALLINT", "text": "LONGTEXT", "bytea": "LONGBLOB",
    "boolean": "TINYINT(1)", "date": "DATE", "timestamp": "DATETIME(6)", "double precision": "DOUBLE",
    "real": "FLOAT",
}


# Bytes a multibyte reader could misread: every byte value, lead bytes of
# UTF-8 sequences followed by a separator, an escape or nothing, a whole
# four-byte character, and bytes that look like the load's own escapes.
TRICKY_BYTES = [bytes(range(256)), bytes(range(255, -1, -1)), b"\xf0\\", b"\xe2\t", b"\xc3\n", b"\xf0\x9f\x98",
                "😀".encode(), b"\\N", b"\\", b"\x00", b"\r\n\x1a", b"\xff" * 3, b""]


def my_type(generic: str) -> str:
    if generic.startswith("numeric"):
        return "DECIMAL" + generic[len("numeric"):]
    if generic.startswith("varchar"):
        return generic.upper()
    return _MY_TYPES[generic]


def qi(name: str) -> str:
    return "`" + name.replace("`", "``") + "`"


class MyDatabase:
    """One database of the private MariaDB server."""

    def __init__(self, server, name: str):
        self.server = server
        self.name = name

    def url(self, **params: str) -> str:
        return self.server.url(db=self.name, **params)

    def execute(self, sql: str, args=None) -> list[tuple]:
        return self.server.execute(sql, args, db=self.name)

    def one(self, sql: str, args=None):
        rows = self.execute(sql, args)
        return rows[0][0] if rows else None

    def tables(self) -> list[str]:
        return [r[0] for r in self.execute(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = %s ORDER BY 1", (self.name,))]

    def working_tables(self) -> list[str]:
        return [t for t in self.tables() if t.endswith(("__quarry_staging", "__quarry_lock", "__quarry_old"))]


class MyEndpoint:
    """The "mysql" endpoint of the route matrix."""

    def __init__(self, db: MyDatabase):
        self.db = db

    def url(self) -> str:
        return self.db.url()

    def create(self, table) -> None:
        cols = [f"{qi(n)} {my_type(t)}" for n, t in table.columns]
        if table.key:
            cols.append("PRIMARY KEY (" + ", ".join(map(qi, table.key)) + ")")
        self.db.execute(f"DROP TABLE IF EXISTS {qi(table.name)}")
        self.db.execute(f"CREATE TABLE {qi(table.name)} ({', '.join(cols)})")
        self.insert(table, table.rows)

    def insert(self, table, rows) -> None:
        if not rows:
            return
        marks = ", ".join(["%s"] * len(table.columns))
        with self.db.server.connect(db=self.db.name) as conn, conn.cursor() as cur:
            cur.executemany(f"INSERT INTO {qi(table.name)} VALUES ({marks})", rows)

    def rows(self, name: str) -> list[tuple]:
        return sorted(self.db.execute(f"SELECT * FROM {qi(name)}"), key=repr)


def _fresh(mariadb, name: str) -> MyDatabase:
    mariadb.create_database(name)
    return MyDatabase(mariadb, name)


@pytest.fixture
def my_dst(mariadb):
    """A fresh, empty destination database."""
    return _fresh(mariadb, "my_dst")


@pytest.fixture
def my_endpoint(mariadb):
    return MyEndpoint(_fresh(mariadb, "route_my"))
