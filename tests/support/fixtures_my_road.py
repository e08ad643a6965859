"""Fixtures of the roads from MySQL: a database of its own on the private
MariaDB server, and the route-matrix endpoint of the "mysql" kind."""
from __future__ import annotations

import re

import pytest

# Generic column types of the route matrix in MariaDB's spelling.
_MY_TYPES = {
    "bigint": "BIGINT",
    "int": "INT",
    "text": "TEXT",
    "timestamp": "DATETIME(6)",
    "timestamptz": "TIMESTAMP(6) NULL",
    "bytea": "BLOB",
    "date": "DATE",
    "uuid": "UUID",
}


def my_type(generic: str) -> str:
    m = re.fullmatch(r"numeric\((\d+),(\d+)\)", generic)
    if m:
        return f"DECIMAL({m[1]},{m[2]})"
    return _MY_TYPES[generic]


def my_ident(name: str) -> str:
    return "`" + name.replace("`", "``") + "`"


class MyEndpoint:
    """The "mysql" endpoint of the route matrix: one database of the private
    MariaDB server."""

    def __init__(self, server, db: str):
        self.server = server
        self.db = db

    def url(self) -> str:
        return self.server.url(db=self.db)

    def execute(self, sql: str, args=None) -> list[tuple]:
        return self.server.execute(sql, args, db=self.db)

    def create(self, table) -> None:
        cols = [f"{my_ident(n)} {my_type(t)}" for n, t in table.columns]
        if table.key:
            cols.append("PRIMARY KEY (" + ", ".join(map(my_ident, table.key)) + ")")
        self.execute(f"DROP TABLE IF EXISTS {my_ident(table.name)}")
        self.execute(f"CREATE TABLE {my_ident(table.name)} ({', '.join(cols)})")
        self.insert(table, table.rows)

    def insert(self, table, rows) -> None:
        if not rows:
            return
        marks = ", ".join(["%s"] * len(table.columns))
        with self.server.connect(db=self.db) as conn, conn.cursor() as cur:
            cur.executemany(f"INSERT INTO {my_ident(table.name)} VALUES ({marks})", rows)

    def rows(self, name: str) -> list[tuple]:
        return sorted(self.execute(f"SELECT * FROM {my_ident(name)}"), key=repr)


@pytest.fixture
def my_endpoint(mariadb):
    """A fresh database "route_my" for the route rows whose source is MySQL."""
    mariadb.create_database("route_my")
    return MyEndpoint(mariadb, "route_my")
