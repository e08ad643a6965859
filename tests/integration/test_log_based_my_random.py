"""A seeded random workload followed into MariaDB, from PostgreSQL and from
MariaDB, onto destinations under the newer defaults and the older ones:
random source transactions (inserts, updates that leave an out-of-line
value unchanged, deletes, key changes, swaps of unique values, a key freed
and taken again, a time stamp set to NULL and back in every call) go into
a table with a nullable column of each type and a unique index besides the
key at the destination, whole and, now and then, in parts; after every call
the destination equals the source. So do three tables followed as a group
on two apply lanes, sharing their units, each transaction touching one of
them or more.

QUARRY_TEST_SEED replays a run (each failure names its seed), and
QUARRY_TEST_ROUNDS sets how many calls a run makes (6 by default)."""
from __future__ import annotations

import datetime as dt
import itertools
import json
import os
import random
import secrets
from decimal import Decimal

import pytest

from support.engine import quarry

SEED = int(os.environ.get("QUARRY_TEST_SEED") or secrets.randbits(32))
ROUNDS = int(os.environ.get("QUARRY_TEST_ROUNDS", "6"))
# Every third call takes a transaction larger than this many bytes of
# changes, which then goes in parts.
PARTS_BUFFER = 1 << 20
BIG_ROWS = 7000

_seq = itertools.count()

# Texts with what a load must escape, and characters of one to four bytes.
LETTERS = "abcxyz019 '\"\\\t\n%_,;\u00e9\u20ac\U0001F600"


def text(rng: random.Random, most: int) -> str:
    return "".join(rng.choice(LETTERS) for _ in range(rng.randint(0, most)))


def when(rng: random.Random, first: int, last: int) -> dt.datetime:
    return dt.datetime(rng.randint(first, last), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                       rng.randint(0, 59), rng.randint(0, 59), rng.choice([0, rng.randint(0, 999999)]))


def double(rng: random.Random) -> float:
    return rng.choice([rng.uniform(-1e6, 1e6), rng.uniform(-1, 1) * 10.0 ** rng.randint(-300, 300), 0.0])


class MariaSource:
    """A MariaDB source: its own unique index on code, whose values two
    rows swap through a NULL."""
    kind = "mariadb"
    # name, declaration, value
    COLUMNS = [
        ("ti", "tinyint", lambda r: r.randint(-128, 127)),
        ("ui", "int unsigned", lambda r: r.randint(0, 2 ** 32 - 1)),
        ("bi", "bigint", lambda r: r.randint(-2 ** 63, 2 ** 63 - 1)),
        ("dc", "decimal(12,3)", lambda r: Decimal(r.randint(-10 ** 12 + 1, 10 ** 12 - 1)).scaleb(-3)),
        ("fl", "float", lambda r: r.randint(-8000, 8000) / 8),
        ("db", "double", double),
        ("d", "date", lambda r: when(r, 1000, 9999).date()),
        ("tm", "time(3)", lambda r: dt.timedelta(hours=r.randint(-830, 830), milliseconds=r.randint(0, 3599999))),
        ("dtm", "datetime(6)", lambda r: when(r, 1000, 9999)),
        ("ts", "timestamp(6)", lambda r: when(r, 1971, 2037)),
        ("vc", "varchar(40)", lambda r: text(r, 40)),
        ("tx", "text", lambda r: text(r, 300)),
        ("bl", "blob", lambda r: r.randbytes(r.randint(0, 60))),
        ("js", "json", lambda r: json.dumps({"n": r.randint(-9, 9), "s": text(r, 8)})),
        ("en", "enum('a','b','c')", lambda r: r.choice("abc")),
        ("bt", "bit(5)", lambda r: r.randint(0, 31)),
        ("yr", "year", lambda r: r.randint(1901, 2155)),
    ]
    OUT_OF_LINE = None

    def __init__(self, srv):
        self.srv = srv

    def url(self) -> str:
        return self.srv.url()

    def create(self, t: str) -> None:
        cols = ", ".join(f"{n} {decl} NULL" for n, decl, _ in self.COLUMNS)
        self.srv.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, code int NULL, {cols}, UNIQUE KEY code_u (code))")

    def run(self, statements: list[tuple[str, tuple | list]]) -> None:
        """One transaction; a statement with a list of rows runs for each."""
        with self.srv.connect() as c, c.cursor() as cur:
            cur.execute("START TRANSACTION")
            for sql, args in statements:
                if isinstance(args, list):
                    cur.executemany(sql, args)
                else:
                    cur.execute(sql, args)
            cur.execute("COMMIT")

    def swap(self, t: str, a: int, ca: int, b: int, cb: int) -> list[tuple[str, tuple]]:
        return [(f"UPDATE {t} SET code = NULL WHERE id = %s", (a,)),
                (f"UPDATE {t} SET code = %s WHERE id = %s", (ca, b)),
                (f"UPDATE {t} SET code = %s WHERE id = %s", (cb, a))]

    def rows(self, t: str, names: list[str]) -> list[tuple]:
        return [tuple(r) for r in self.srv.execute(f"SELECT {', '.join(names)} FROM {t} ORDER BY id")]

    @staticmethod
    def same(value, name):
        return value


class PgSource:
    """A PostgreSQL source: a deferred unique constraint on code, so that
    two rows swap values in place, and a text column stored out of line,
    which an update that leaves it be carries as unchanged."""
    kind = "postgres"
    COLUMNS = [
        ("si", "smallint", lambda r: r.randint(-32768, 32767)),
        ("bi", "bigint", lambda r: r.randint(-2 ** 63, 2 ** 63 - 1)),
        ("nm", "numeric(12,3)", lambda r: Decimal(r.randint(-10 ** 12 + 1, 10 ** 12 - 1)).scaleb(-3)),
        ("r4", "real", lambda r: r.randint(-8000, 8000) / 8),
        ("f8", "float8", double),
        ("b", "boolean", lambda r: r.random() < 0.5),
        ("d", "date", lambda r: when(r, 1000, 9999).date()),
        ("ts", "timestamp(6)", lambda r: when(r, 1000, 9999)),
        ("tz", "timestamptz", lambda r: when(r, 1900, 2100).replace(tzinfo=dt.timezone.utc)),
        ("vc", "varchar(40)", lambda r: text(r, 40)),
        ("tx", "text", lambda r: text(r, 300)),
        ("by", "bytea", lambda r: r.randbytes(r.randint(0, 60))),
        ("js", "jsonb", lambda r: json.dumps({"n": r.randint(-9, 9), "s": text(r, 8)})),
        ("big", "text", lambda r: text(r, 40) * r.randint(80, 120)),
    ]
    OUT_OF_LINE = "big"

    def __init__(self, srv):
        self.srv = srv

    def url(self) -> str:
        return self.srv.url(sslmode="disable")

    def create(self, t: str) -> None:
        cols = ", ".join(f"{n} {decl}" for n, decl, _ in self.COLUMNS)
        self.srv.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, code int UNIQUE DEFERRABLE INITIALLY DEFERRED, "
                         f"{cols})")
        self.srv.execute(f"ALTER TABLE {t} ALTER COLUMN big SET STORAGE EXTERNAL")

    def run(self, statements: list[tuple[str, tuple | list]]) -> None:
        """One transaction; a statement with a list of rows runs for each."""
        with self.srv.connect() as c, c.transaction():
            for sql, args in statements:
                if isinstance(args, list):
                    with c.cursor() as cur:
                        cur.executemany(sql, args)
                else:
                    c.execute(sql, args)

    def swap(self, t: str, a: int, ca: int, b: int, cb: int) -> list[tuple[str, tuple]]:
        return [(f"UPDATE {t} SET code = %s WHERE id = %s", (ca, b)),
                (f"UPDATE {t} SET code = %s WHERE id = %s", (cb, a))]

    def rows(self, t: str, names: list[str]) -> list[tuple]:
        return [tuple(r) for r in self.srv.execute(f"SELECT {', '.join(names)} FROM {t} ORDER BY id")]

    @staticmethod
    def same(value, name):
        """A value as its MariaDB column gives it back."""
        if isinstance(value, bool):
            return int(value)
        if isinstance(value, dt.datetime) and value.tzinfo is not None:
            return value.astimezone(dt.timezone.utc).replace(tzinfo=None)
        if isinstance(value, memoryview):
            return bytes(value)
        if name == "js" and value is not None:
            return value if not isinstance(value, str) else json.loads(value)
        return value


class Workload:
    """The source table's keys and codes as the statements leave them, and
    the random statements of one transaction."""

    def __init__(self, src, t: str, rng: random.Random):
        self.src, self.t, self.rng = src, t, rng
        self.codes: dict[int, int | None] = {}
        self.next_id = 1
        self.next_code = 1
        self.freed: list[int] = []
        # The row whose `ts` was last set to NULL.
        self.nulled: int | None = None
        names = [n for n, _, _ in src.COLUMNS]
        self.names = ["id", "code", *names]
        self.insert_sql = (f"INSERT INTO {t} ({', '.join(self.names)}) VALUES (" +
                           ", ".join("%s::jsonb" if src.kind == "postgres" and n == "js" else "%s"
                                     for n in self.names) + ")")

    def values(self) -> list:
        return [None if self.rng.random() < 0.25 else make(self.rng) for _, _, make in self.src.COLUMNS]

    def code(self) -> int | None:
        if self.rng.random() < 0.2:
            return None
        self.next_code += 1
        return self.next_code

    def new_id(self) -> int:
        if self.freed and self.rng.random() < 0.5:
            return self.freed.pop(self.rng.randrange(len(self.freed)))
        self.next_id += 1
        return self.next_id

    def insert(self) -> tuple[str, tuple]:
        key, code = self.new_id(), self.code()
        self.codes[key] = code
        return self.insert_sql, (key, code, *self.values())

    def bulk(self, n: int) -> tuple[str, list]:
        rows = []
        for _ in range(n):
            self.next_id += 1
            code = self.code()
            self.codes[self.next_id] = code
            rows.append((self.next_id, code, *self.values()))
        return self.insert_sql, rows

    def statements(self, n: int) -> list[tuple[str, tuple]]:
        out = []
        t, rng = self.t, self.rng
        for _ in range(n):
            keys = list(self.codes)
            coded = [k for k in keys if self.codes[k] is not None]
            op = rng.choice(["insert", "update", "update", "delete", "rekey", "swap", "code"])
            if op == "insert" or not keys:
                out.append(self.insert())
            elif op == "update":
                key = rng.choice(keys)
                cols = [c for c in self.src.COLUMNS if c[0] != self.src.OUT_OF_LINE or rng.random() < 0.2]
                chosen = rng.sample(cols, rng.randint(1, 3))
                sets = ", ".join(f"{n} = %s::jsonb" if self.src.kind == "postgres" and n == "js" else f"{n} = %s"
                                 for n, _, _ in chosen)
                args = [None if rng.random() < 0.25 else make(rng) for _, _, make in chosen]
                out.append((f"UPDATE {t} SET {sets} WHERE id = %s", (*args, key)))
            elif op == "delete":
                key = rng.choice(keys)
                del self.codes[key]
                self.freed.append(key)
                out.append((f"DELETE FROM {t} WHERE id = %s", (key,)))
            elif op == "rekey":
                key = rng.choice(keys)
                new = self.new_id()
                self.codes[new] = self.codes.pop(key)
                out.append((f"UPDATE {t} SET id = %s WHERE id = %s", (new, key)))
            elif op == "swap" and len(coded) >= 2:
                a, b = rng.sample(coded, 2)
                ca, cb = self.codes[a], self.codes[b]
                self.codes[a], self.codes[b] = cb, ca
                out.extend(self.src.swap(t, a, ca, b, cb))
            else:
                # A code handed on: a row gives its value up to another.
                if not coded:
                    continue
                a, b = rng.choice(coded), rng.choice(keys)
                if a == b:
                    continue
                code = self.codes[a]
                self.codes[a], self.codes[b] = None, code
                out.append((f"UPDATE {t} SET code = NULL WHERE id = %s", (a,)))
                out.append((f"UPDATE {t} SET code = %s WHERE id = %s", (code, b)))
        return out

    def flip(self) -> list[tuple[str, tuple]]:
        """Of the nullable `ts` (a TIMESTAMP from MariaDB, a DATETIME from
        PostgreSQL), the row set to NULL before given a value again, and
        another row's set to NULL."""
        make = next(m for n, _, m in self.src.COLUMNS if n == "ts")
        out = []
        if self.nulled in self.codes:
            out.append((f"UPDATE {self.t} SET ts = %s WHERE id = %s", (make(self.rng), self.nulled)))
        if self.codes:
            self.nulled = self.rng.choice(list(self.codes))
            out.append((f"UPDATE {self.t} SET ts = NULL WHERE id = %s", (self.nulled,)))
        return out

    def drop_some(self, share: float) -> list[tuple[str, tuple]]:
        """Deletes of a share of the rows, in one statement per hundred."""
        gone = [k for k in self.codes if self.rng.random() < share]
        for k in gone:
            del self.codes[k]
        return [(f"DELETE FROM {self.t} WHERE id IN ({', '.join(map(str, gone[i:i + 100]))})", ())
                for i in range(0, len(gone), 100)]


@pytest.fixture(params=["postgres", "mariadb"])
def source(request):
    if request.param == "postgres":
        return PgSource(request.getfixturevalue("cdc_src"))
    return MariaSource(request.getfixturevalue("my_src"))


@pytest.mark.parametrize("tables", [1, 3], ids=["one table", "a group of three on two apply lanes"])
def test_a_random_workload_follows_into_mariadb_exactly_after_every_call(source, mariadb_dst, tables, monkeypatch,
                                                                        capfd, request):
    src, dst = source, mariadb_dst
    # One stream of choices per variant, the same for the same seed.
    rng = random.Random(f"{SEED}/{request.node.callspec.id}")
    replay = f"seed {SEED} (QUARRY_TEST_SEED={SEED} replays it)"
    db = f"rnd{next(_seq)}"
    dst.create_database(db)
    names = [db] if tables == 1 else [f"{db}_{k}" for k in "abc"]
    works = []
    for t in names:
        src.create(t)
        works.append(Workload(src, t, rng))
        src.run([works[-1].insert() for _ in range(40 // tables)])
    src_url, dst_url = src.url(), dst.url(db=db)
    if tables > 1:
        # Fewer lanes than tables: the tables share units.
        monkeypatch.setenv("QUARRY_CDC_APPLY_LANES", "2")

    def follow() -> None:
        if tables == 1:
            quarry().transfer(src_url, dst_url, names[0], mode="log_based")
        else:
            quarry().transfer_many(src_url, dst_url, tables=names, mode="log_based")

    follow()
    for t in names:
        dst.execute(f"ALTER TABLE `{t}` ADD UNIQUE KEY code_u (code)", db=db)
    listed = ", ".join(f"`{n}`" for n in works[0].names)

    def compare(when: str) -> None:
        for work in works:
            t = work.t
            want = [tuple(src.same(v, n) for v, n in zip(r, work.names)) for r in src.rows(t, work.names)]
            got = [tuple(src.same(v, n) for v, n in zip(r, work.names))
                   for r in dst.execute(f"SELECT {listed} FROM `{t}` ORDER BY id", db=db)]
            if got != want:
                diff = next(i for i, (g, w) in enumerate(itertools.zip_longest(got, want)) if g != w)
                pytest.fail(f"{replay}: {when}: {t} differs from the source at row {diff}: "
                            f"{got[diff] if diff < len(got) else None!r} there, "
                            f"{want[diff] if diff < len(want) else None!r} at the source")

    compare("after the first load")
    for round_ in range(ROUNDS):
        parts = round_ % 3 == 2
        count = rng.randint(1, 4)
        # In parts: one transaction larger than the buffer among them, rows
        # added, rows of earlier rounds deleted, random changes around them.
        big = rng.randint(0, count - 1) if parts else -1
        for i in range(count):
            # Each transaction writes one table or more of a group.
            chosen = rng.sample(works, rng.randint(1, tables))
            statements = [s for w in works for s in w.flip()] if i == 0 else []
            for w in chosen:
                if i == big and w is chosen[0]:
                    statements += [*w.statements(rng.randint(2, 6)), *w.drop_some(0.3), w.bulk(BIG_ROWS),
                                   *w.statements(rng.randint(2, 6))]
                else:
                    statements += w.statements(rng.randint(1, 8))
            src.run(statements)
        if parts:
            monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(PARTS_BUFFER))
            monkeypatch.setenv("QUARRY_DEBUG", "1")
        else:
            monkeypatch.delenv("QUARRY_TX_BUF_BYTES", raising=False)
            monkeypatch.delenv("QUARRY_DEBUG", raising=False)
        capfd.readouterr()
        try:
            follow()
        except Exception as e:
            pytest.fail(f"{replay}: call {round_ + 1} failed: {e}")
        if parts:
            err = capfd.readouterr().err
            assert "budget_hit=true" in err, f"{replay}: call {round_ + 1} took its big transaction whole"
        compare(f"after call {round_ + 1}")
