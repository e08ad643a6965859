"""Fixtures of the MySQL destination: a fresh database of the private MariaDB
server per test, the route-matrix endpoint of the "mysql" kind, and a
MariaDB destination under the older defaults many servers still run."""
from __future__ import annotations

import pytest

from support import mariadb as mymod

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


# The defaults of MariaDB before 10.10 and of MySQL 5.7: a TIMESTAMP column
# declared without NULL is NOT NULL (the first one also takes the current
# time by default and on every update of its row, and a NULL put into one
# stores the current time without a warning), and a sql_mode without
# STRICT_TRANS_TABLES, under which a value that does not fit is changed to
# fit with only a warning.
OLDER_DEFAULTS = ("--explicit-defaults-for-timestamp=OFF", "--sql-mode=NO_ENGINE_SUBSTITUTION")


@pytest.fixture(scope="session")
def mariadb_older(test_ca):
    """A second private MariaDB server, started with the older defaults."""
    srv = mymod.start(test_ca, extra_args=OLDER_DEFAULTS)
    yield srv
    srv.stop()


@pytest.fixture(params=["newer defaults", "older defaults"])
def mariadb_dst(request):
    """A MariaDB destination under each defaults: the session's server, and
    the one started with the older defaults (started only when a test asks
    for it)."""
    return request.getfixturevalue("mariadb" if request.param == "newer defaults" else "mariadb_older")
