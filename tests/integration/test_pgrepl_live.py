"""The engine's logical-replication stream and pgoutput decoder against the
private PostgreSQL server: every decoded cell equals the server's own text of
the value (`col::text`), whether the stream is binary or text."""
from __future__ import annotations

import itertools

import pytest

_seq = itertools.count()

# (column, type, a value, another value): every type the binary renderer covers.
TYPES = [
    ("b", "bool", "true", "false"),
    ("by", "bytea", r"'\x00ff5c0a'::bytea", "''::bytea"),
    ("ch", '"char"', "'x'", "'\\'"),
    ("nm", "name", "'a name'", "''"),
    ("tx", "text", "E'tab\\there\\nnew\\\\line \u00e9\U0001f600'", "''"),
    ("js", "json", """'{"a": [1, 2.50]}'""", "'null'"),
    ("xm", "xml", "'<a>1</a>'", "'text'"),
    ("bp", "char(5)", "'ab'", "'abcde'"),
    ("vc", "varchar(10)", "'vc'", "''"),
    ("i8", "int8", "-9223372036854775808", "9223372036854775807"),
    ("i2", "int2", "-32768", "0"),
    ("i4", "int4", "2147483647", "-1"),
    ("o", "oid", "4294967295", "0"),
    ("f4", "float4", "1.5e-07", "'-Infinity'"),
    ("f8", "float8", "'NaN'", "0.1"),
    ("d", "date", "'0001-12-31 BC'", "'infinity'"),
    ("t", "time", "'12:00:00.5'", "'00:00:00'"),
    ("ts", "timestamp", "'2024-02-29 23:59:59.999999'", "'-infinity'"),
    ("tz", "timestamptz", "'2024-01-01 12:00:00+05'", "'1999-12-31 23:59:59.000001+00'"),
    ("ttz", "timetz", "'12:00:00+05:30'", "'23:59:59.999-08'"),
    ("n", "numeric", "'-123.4500'", "'NaN'"),
    ("u", "uuid", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "'00000000-0000-0000-0000-000000000000'"),
    ("jb", "jsonb", """'{"b": [1, 2], "a": "x"}'""", "'[]'"),
]
SESSION = ("SET TimeZone = 'UTC'", "SET DateStyle = 'ISO'", "SET IntervalStyle = 'postgres'",
           "SET extra_float_digits = 3")


def server_text(pg, sql: str) -> list[str]:
    """Rows of `sql` as the probe prints row images: each cell the server's own
    output text, escaped as COPY's text format does (which the probe follows)."""
    with pg.connect() as conn:
        for s in SESSION:
            conn.execute(s)
        with conn.cursor().copy(f"COPY ({sql}) TO STDOUT") as copy:
            data = b"".join(bytes(chunk) for chunk in copy)
    return ["new\t" + line for line in data.decode().splitlines()]


def block(lines: list[str], start: str) -> list[str]:
    """The lines from the first one that starts with `start` to the next header."""
    i = next(i for i, line in enumerate(lines) if line.startswith(start))
    out = [lines[i]]
    for line in lines[i + 1:]:
        if not (line.startswith("new\t") or line.startswith("old\t")):
            break
        out.append(line)
    return out


@pytest.fixture
def repl(pg):
    """A fresh name prefix, a publication over the tables the test makes, and
    slots created at the same point."""
    class Repl:
        def __init__(self):
            self.n = next(_seq)
            self.pub = f"qpub{self.n}"
            self.slots: list[str] = []

        def url(self):
            return pg.url("repl_user", sslmode="disable")

        def tables(self, *ddl: str, names: list[str]):
            for s in ddl:
                pg.execute(s)
            for t in names:
                pg.execute(f"GRANT SELECT ON {t} TO repl_user")
            pg.execute(f"CREATE PUBLICATION {self.pub} FOR TABLE {', '.join(names)}")

        def slot(self) -> tuple[str, str]:
            name = f"qslot{self.n}_{len(self.slots)}"
            lsn = pg.execute("SELECT lsn::text FROM pg_create_logical_replication_slot(%s, 'pgoutput')",
                             (name,))[0][0]
            self.slots.append(name)
            return name, lsn

    r = Repl()
    yield r
    for s in r.slots:
        pg.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                   "WHERE slot_name = %s AND NOT active", (s,))
    pg.execute(f"DROP PUBLICATION IF EXISTS {r.pub}")


def test_changes_decode_to_the_servers_text_in_binary_and_text(pg, pgrepl_probe, repl):
    n = repl.n
    rt, rf, rp, rc = (f"rt{n}", f"rf{n}", f"rp{n}", f"rc{n}")
    cols = ", ".join(f"{c} {t}" for c, t, _, _ in TYPES)
    repl.tables(
        f"CREATE TABLE {rt} (id int PRIMARY KEY, {cols}, big text)",
        f"ALTER TABLE {rt} ALTER COLUMN big SET STORAGE EXTERNAL",
        f"CREATE TABLE {rf} (id int, v text)",
        f"ALTER TABLE {rf} REPLICA IDENTITY FULL",
        f"CREATE TABLE {rp} (id serial PRIMARY KEY)",
        f"CREATE TABLE {rc} (id int PRIMARY KEY, p int REFERENCES {rp})",
        names=[rt, rf, rp, rc])
    slot_bin, start = repl.slot()
    slot_txt, _ = repl.slot()
    names = ", ".join(c for c, _, _, _ in TYPES)
    select = f"SELECT id, {names}, big FROM {rt}"
    values = [", ".join(v[2] for v in TYPES), ", ".join(v[3] for v in TYPES)]
    pg.execute(f"INSERT INTO {rt} (id, {names}, big) VALUES (1, {values[0]}, repeat('x', 3000)), "
               f"(2, {values[1]}, 'small'), (3, {', '.join('NULL' for _ in TYPES)}, NULL)")
    inserted = server_text(pg, select + " ORDER BY id")
    pg.execute(f"UPDATE {rt} SET i4 = 7 WHERE id = 1")           # big stays TOASTed: 'u'
    updated = server_text(pg, select + " WHERE id = 1")[0].split("\t")
    pg.execute(f"UPDATE {rt} SET id = 20 WHERE id = 2")          # key change: 'K' image
    pg.execute(f"DELETE FROM {rt} WHERE id = 3")
    pg.execute(f"INSERT INTO {rf} VALUES (1, 'a')")
    pg.execute(f"UPDATE {rf} SET v = 'b'")
    pg.execute(f"DELETE FROM {rf}")
    pg.execute(f"INSERT INTO {rp} DEFAULT VALUES")
    pg.execute(f"INSERT INTO {rc} VALUES (1, 1)")
    pg.execute(f"TRUNCATE {rp} RESTART IDENTITY CASCADE")
    commits = "10"

    out = {}
    for slot, binary in ((slot_bin, "on"), (slot_txt, "off")):
        res = pgrepl_probe(repl.url(), "--start", slot, repl.pub, start, binary, "--commits", commits, "--stop")
        assert res.lines[1] == f"started binary={1 if binary == 'on' else 0}", res.lines
        assert res.lines[-1] == "stopped", res.lines
        out[binary] = res.lines[2:]
    assert out["on"] == out["off"]
    lines = out["off"]

    relation = next(line for line in lines if line.startswith(f"R public.{rt} "))
    assert relation.split(" ")[2] == "d"
    assert relation.split(" ")[3].startswith("id:23:1,b:16:0,by:17:0,")
    assert [lines[i + 1] for i, line in enumerate(lines) if line == f"I public.{rt}"] == inserted
    new = updated[:-1] + ["\\U"]
    assert block(lines, f"U public.{rt}") == [f"U public.{rt} old=-", "\t".join(new)]
    key_change = block(lines, f"U public.{rt} old=K")
    assert key_change[1] == "old\t2" + "\t\\N" * (len(TYPES) + 1)
    assert key_change[2] == inserted[1].replace("new\t2\t", "new\t20\t", 1)
    assert block(lines, f"D public.{rt}") == [f"D public.{rt} old=K", "old\t3" + "\t\\N" * (len(TYPES) + 1)]
    assert block(lines, f"U public.{rf}") == [f"U public.{rf} old=O", "old\t1\ta", "new\t1\tb"]
    assert block(lines, f"D public.{rf}") == [f"D public.{rf} old=O", "old\t1\tb"]
    trunc = next(line for line in lines if line.startswith("T "))
    assert sorted(trunc.split(" ")[1].split(",")) == sorted([f"public.{rp}", f"public.{rc}"])
    assert trunc.endswith(" cascade=1 restart=1")
    assert lines.count("C") == int(commits)


def test_large_transactions_stream_in_blocks(pg, pgrepl_probe, repl):
    t = f"rs{repl.n}"
    repl.tables(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)", names=[t])
    slot, start = repl.slot()
    with pg.connect(autocommit=False) as conn:
        conn.execute(f"INSERT INTO {t} SELECT g, repeat('v', 200) || g FROM generate_series(1, 3000) g")
        conn.rollback()
        conn.execute(f"INSERT INTO {t} SELECT g, repeat('w', 200) || g FROM generate_series(1, 3000) g")
        conn.commit()
    res = pgrepl_probe(repl.url(), "--start", slot, repl.pub, start, "on", "--commits", "2", "--stop",
                       env={"QUARRY_DECODE_WORKMEM": "64kB"})
    lines = res.lines
    assert lines[1] == "started binary=1"
    assert "B" not in lines and "C" not in lines           # both went out in streamed blocks
    starts = [line for line in lines if line.startswith("S ")]
    assert len(starts) >= 2 and lines.count("E") == len(starts)
    ends = [line for line in lines if line.startswith(("A ", "c "))]
    assert [line[0] for line in ends] == ["A", "c"]
    inserts = [line for line in lines if line.startswith("I")]
    assert inserts and all(line == f"I+s public.{t}" for line in inserts)
    rows = [line for line in lines if line.startswith("new\t")]
    committed = rows[-3000:]
    assert committed == [f"new\t{g}\t{'w' * 200}{g}" for g in range(1, 3001)]


def test_status_moves_the_slot_and_the_connection_queries_after_stop(pg, pgrepl_probe, repl):
    t = f"rk{repl.n}"
    repl.tables(f"CREATE TABLE {t} (id int PRIMARY KEY)", names=[t])
    slot, start = repl.slot()
    pg.execute(f"INSERT INTO {t} VALUES (1)")
    res = pgrepl_probe(repl.url(), "--stop", "--query", "SELECT 1",
                       "--start", slot, repl.pub, start, "off", "--commits", "1", "--confirm",
                       "--stop", "--query", "SELECT 2")
    assert res.lines[1:4] == ["stopped", "row 1", "done"]
    confirmed = next(line for line in res.lines if line.startswith("confirmed "))[len("confirmed "):]
    assert res.lines[-3:] == ["stopped", "row 2", "done"]
    flushed = pg.execute("SELECT confirmed_flush_lsn::text FROM pg_replication_slots WHERE slot_name = %s",
                         (slot,))[0][0]
    assert flushed == confirmed and flushed != start


def test_names_outside_the_plain_form_are_refused_before_sending(pg, pgrepl_probe, repl):
    res = pgrepl_probe(repl.url(), "--start", 'x" LOGICAL 0/0; --', "p", "0/0", "off",
                       "--start", "s", "Pub", "0/0", "off", "--query", "SELECT 1")
    assert res.error_kind == "InvalidInput"
    assert res.errors[0].startswith("walsender: replication slot \"x")
    assert res.errors[1].startswith('walsender: publication "Pub" must be 1 to 63 characters')
    assert res.rows == ["1"]
