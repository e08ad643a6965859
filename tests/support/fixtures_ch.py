"""Fixtures of the ClickHouse tests: one local ClickHouse peer (support.clickhouse)
for the session, and a fresh database per test that asks for one."""
from __future__ import annotations

import re

import pytest


@pytest.fixture(scope="session")
def clickhouse(test_ca):
    """The peer (support.clickhouse.ChPeer), in a process of its own."""
    from support.clickhouse import ChPeer

    peer = ChPeer(test_ca).start()
    yield peer
    peer.stop()


@pytest.fixture
def ch_db(clickhouse, request):
    """A fresh database named after the test; the peer's log and counted faults cleared."""
    name = "t_" + re.sub(r"[^0-9A-Za-z_]", "_", request.node.name)[:60]
    clickhouse.reset()
    clickhouse.create_database(name)
    yield name
    clickhouse.reset()
    clickhouse.sql(f"DROP DATABASE IF EXISTS `{name}` SYNC", "default")


# ---- reading a destination table back through the peer's own SQL ----------

def _unescape_tsv(field: str) -> str:
    out, i = [], 0
    while i < len(field):
        c = field[i]
        if c == "\\" and i + 1 < len(field):
            nxt = field[i + 1]
            out.append({"t": "\t", "n": "\n", "r": "\r", "0": "\0", "\\": "\\", "'": "'", "b": "\b",
                        "f": "\f"}.get(nxt, nxt))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def _base(t: str) -> str:
    for wrapper in ("Nullable(", "LowCardinality("):
        while t.startswith(wrapper):
            t = t[len(wrapper):-1]
    return t


def ch_value(ch_type: str, text: str | None):
    """A value of a ClickHouse column from its TabSeparated text as `ch_table_rows` selects it,
    as the Python type a database driver gives for the same value."""
    import datetime as dt
    import uuid
    from decimal import Decimal

    if text is None:
        return None
    t = _base(ch_type)
    if t.startswith(("Int", "UInt")):
        return int(text)
    if t.startswith("Float"):
        return float(text)
    if t.startswith("Decimal"):
        return Decimal(text)
    if t == "Bool":
        return text == "true"
    if t.startswith("Date32") or t == "Date":
        return dt.date.fromisoformat(text)
    if t.startswith("DateTime"):
        value = dt.datetime.fromisoformat(text)
        return value.replace(tzinfo=dt.timezone.utc) if "UTC" in t else value
    if t == "UUID":
        return uuid.UUID(text)
    if t == "String":
        return bytes.fromhex(text)
    return text


def ch_table_rows(peer, db: str, table: str, decode: bool = True) -> list[tuple]:
    """Every row of `table` (ordered by its first column, as a table of several parts
    answers in any order), in column order; String columns as bytes unless `decode`
    (then as str, each value UTF-8)."""
    from support.clickhouse import ch_ident, ch_str

    cols = peer.sql(f"SELECT name, type FROM system.columns WHERE database = '{ch_str(db)}' AND "
                    f"table = '{ch_str(table)}' ORDER BY position FORMAT TabSeparatedRaw", db)
    pairs = [line.split("\t", 1) for line in cols.splitlines() if line]
    exprs = []
    for name, t in pairs:
        b = _base(t)
        if b == "String":
            exprs.append(f"hex({ch_ident(name)})")
        elif b == "Float32":
            exprs.append(f"toFloat64({ch_ident(name)})")
        elif b.startswith("DateTime64"):
            exprs.append(f"toString({ch_ident(name)})")
        else:
            exprs.append(ch_ident(name))
    text = peer.sql(f"SELECT {', '.join(exprs)} FROM {ch_ident(table)} ORDER BY 1 FORMAT TabSeparated", db)
    rows = []
    for line in text.splitlines():
        fields = line.split("\t")
        row = []
        for (name, t), f in zip(pairs, fields):
            v = ch_value(t, None if f == "\\N" else _unescape_tsv(f))
            if decode and isinstance(v, bytes):
                v = v.decode("utf-8")
            row.append(v)
        rows.append(tuple(row))
    return rows


# Generic column types of the route matrix in ClickHouse's spelling.
_CH_TYPES = {
    "bigint": "Int64",
    "text": "String",
    "timestamp": "DateTime64(6)",
    "timestamptz": "DateTime64(6, 'UTC')",
    "boolean": "Bool",
    "date": "Date32",
    "double precision": "Float64",
    "uuid": "UUID",
}


def _ch_type(generic: str) -> str:
    m = re.fullmatch(r"numeric\((\d+),(\d+)\)", generic)
    return f"Decimal({m[1]}, {m[2]})" if m else _CH_TYPES[generic]


def _ch_literal(value) -> str:
    from support.clickhouse import ch_str

    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    return f"'{ch_str(str(value))}'"


class ChEndpoint:
    """The "clickhouse" endpoint of the route matrix: a fresh database of the peer.
    As a source its tables are MergeTree tables ordered by their key, every other
    column Nullable."""

    def __init__(self, peer, db: str):
        self.peer = peer
        self.db = db

    def url(self) -> str:
        return self.peer.url(self.db)

    def create(self, table) -> None:
        from support.clickhouse import ch_ident

        cols = [f"{ch_ident(n)} " + (_ch_type(t) if n in table.key else f"Nullable({_ch_type(t)})")
                for n, t in table.columns]
        order = "(" + ", ".join(map(ch_ident, table.key)) + ")"
        self.peer.sql(f"DROP TABLE IF EXISTS {ch_ident(table.name)} SYNC", self.db)
        self.peer.sql(f"CREATE TABLE {ch_ident(table.name)} ({', '.join(cols)}) ENGINE = MergeTree ORDER BY {order}",
                      self.db)
        self.insert(table, table.rows)

    def insert(self, table, rows) -> None:
        from support.clickhouse import ch_ident

        if rows:
            values = ", ".join("(" + ", ".join(map(_ch_literal, r)) + ")" for r in rows)
            self.peer.sql(f"INSERT INTO {ch_ident(table.name)} VALUES {values}", self.db)

    def rows(self, name: str) -> list[tuple]:
        return sorted(ch_table_rows(self.peer, self.db, name), key=repr)


@pytest.fixture
def ch_endpoint(clickhouse):
    clickhouse.create_database("route_ch")
    yield ChEndpoint(clickhouse, "route_ch")
    clickhouse.sql("DROP DATABASE IF EXISTS `route_ch` SYNC", "default")
