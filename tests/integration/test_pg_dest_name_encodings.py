"""Names in PostgreSQL destination databases that are not UTF-8. The server
keeps the first 63 bytes of a name counted in the database's encoding: `乂`
takes three bytes in UTF-8 and four in EUC_TW, and LATIN1 cannot write it at
all, while `é` takes two in UTF-8 and one in LATIN1. A destination name the
database would cut, or cannot write, is refused with ValueError before
anything is made at either end, in that encoding's bytes; a name it keeps
whole loads, and so do the working tables and the key made beside it."""
from __future__ import annotations

import itertools

import psycopg
import pytest
from psycopg import sql

from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.engine import quarry
from support.fixtures_log_based import drop_slots
from support.pg import SUPERUSER

_seq = itertools.count()

MODES = ["replace", "append", "merge", "log_based"]
# 63 bytes in UTF-8, 83 in EUC_TW: the two are one name there, cut to 63.
CUT_A, CUT_B = "乂" * 20 + "_a1", "乂" * 20 + "_b2"
HINT = "(transfer(src, dst, table, dest_table=...))"


def too_long(name: str, size: int, encoding: str) -> str:
    return (f"destination table name '{name}' is {size} bytes long in the database's encoding {encoding}, but "
            "PostgreSQL keeps only the first 63 bytes of a name and drops the rest with no more than a notice, so "
            "two such names would land in one table — load it under a table name of at most 63 bytes in "
            f"{encoding} {HINT}")


def unwritable(name: str, encoding: str) -> str:
    return (f"destination table name '{name}' has characters that the database's encoding {encoding} cannot hold, "
            f"so PostgreSQL cannot make a table of that name — load it under a table name written in characters "
            f"{encoding} holds {HINT}")


@pytest.fixture(scope="module")
def dbs(dst):
    """The databases by encoding: each of its own, with a log of every table
    and index made in its schema public, by the names the server kept."""
    made = {"UTF8": "du8", "EUC_TW": "dtw", "LATIN1": "dl1"}
    with dst.connect(db="postgres") as conn:
        for encoding, name in made.items():
            conn.execute(sql.SQL("DROP DATABASE IF EXISTS {} WITH (FORCE)").format(sql.Identifier(name)))
            conn.execute(sql.SQL("CREATE DATABASE {} ENCODING {} LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0")
                         .format(sql.Identifier(name), sql.Literal(encoding)))
    for name in made.values():
        with connect(dst, name) as conn:
            conn.execute("CREATE SCHEMA seen")
            conn.execute("CREATE TABLE seen.made (kind text, name text)")
            conn.execute("""CREATE FUNCTION seen.note() RETURNS event_trigger LANGUAGE plpgsql AS $$
                BEGIN
                    INSERT INTO seen.made SELECT c.relkind::text, c.relname::text
                    FROM pg_event_trigger_ddl_commands() d JOIN pg_class c ON c.oid = d.objid
                    JOIN pg_namespace n ON n.oid = c.relnamespace
                    WHERE d.classid = 'pg_class'::regclass AND n.nspname = 'public';
                END $$""")
            conn.execute("CREATE EVENT TRIGGER note ON ddl_command_end EXECUTE FUNCTION seen.note()")
    return made


def connect(dst, db: str):
    # Python has no EUC_TW codec: the session speaks UTF-8, as the engine's does.
    return psycopg.connect(host=str(dst.base), port=dst.port, user=SUPERUSER, dbname=db, autocommit=True,
                           client_encoding="UTF8")


def query(dst, db: str, statement, params=None) -> list[tuple]:
    with connect(dst, db) as conn:
        cur = conn.execute(statement, params)
        return cur.fetchall() if cur.description else []


@pytest.fixture(autouse=True)
def no_slots_left(src):
    yield
    drop_slots(src)


@pytest.fixture(autouse=True)
def nothing_seen(dst, dbs):
    for db in dbs.values():
        query(dst, db, "DELETE FROM seen.made")


def source_table(src, rows: list[tuple], name: str | None = None) -> str:
    table = name or f"ne{next(_seq)}"
    src.execute(sql.SQL("CREATE TABLE {} (id int PRIMARY KEY, v text)").format(sql.Identifier(table)))
    for row in rows:
        src.execute(sql.SQL("INSERT INTO {} VALUES (%s, %s)").format(sql.Identifier(table)), row)
    return table


def run(src, dst, db: str, table: str, dest_table: str, mode: str):
    return quarry().transfer(src.url(sslmode="disable"), dst.url(db=db, sslmode="disable"), table, mode=mode,
                             dest_table=dest_table, **({"cursor": "id"} if mode in ("append", "merge") else {}))


def made(src, dst, db: str) -> tuple:
    """What there is at both ends that a call could have made."""
    return (query(dst, db, "SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON "
                  "n.oid = c.relnamespace WHERE c.relkind IN ('r', 'u', 'p') AND n.nspname NOT IN ('pg_catalog', "
                  "'information_schema', 'pg_toast') ORDER BY 1, 2"),
            query(dst, db, "SELECT count(*) FROM seen.made"),
            src.execute("SELECT slot_name FROM pg_replication_slots ORDER BY 1"),
            src.execute("SELECT pubname FROM pg_publication ORDER BY 1"))


def refused(src, dst, db: str, call) -> str:
    before = made(src, dst, db)
    with pytest.raises(ValueError) as e:
        call()
    assert made(src, dst, db) == before
    return str(e.value)


def landed(src, dst, db: str, pairs) -> None:
    for table, name in pairs:
        assert query(dst, db, sql.SQL("SELECT id, v FROM {} ORDER BY id").format(sql.Identifier(name))) == \
            src.execute(sql.SQL("SELECT id, v FROM {} ORDER BY id").format(sql.Identifier(table)))


def made_whole(dst, db: str, names: set[str]) -> None:
    """Every table the runs made kept the name it was given: the
    destination's, a working table's or marker's (which the next run finds by
    its suffix), or one of quarry's own. (A key's index is named by the
    server's own rule, checked where a run makes one.)"""
    for kind, name in query(dst, db, "SELECT DISTINCT kind, name FROM seen.made"):
        if kind == "i":
            continue
        assert name in names | {"_quarry_state", "_quarry_lease"} or name.endswith(
            ("__quarry_staging", "__quarry_lock")), name


@pytest.mark.parametrize("mode", MODES)
def test_names_euc_tw_would_cut_are_refused_and_names_it_keeps_land_apart(src, dst, dbs, mode):
    """The two names fit in 63 bytes of UTF-8 but are one name in EUC_TW:
    each is refused, by its size there. Two of 63 bytes there load apart and
    load again, the working names made beside them kept whole, and a merge's
    key named as the server names a key of a table so named."""
    db = dbs["EUC_TW"]
    # 63 bytes in EUC_TW (48 in UTF-8), of this mode's own.
    kept_a, kept_b = ("乂" * 15 + f"_{tag}{MODES.index(mode)}" for tag in "ab")
    a, b = source_table(src, [(1, "a")]), source_table(src, [(1, "b"), (2, "b")])
    for table, name in ((a, CUT_A), (b, CUT_B)):
        assert refused(src, dst, db, lambda: run(src, dst, db, table, name, mode)) == too_long(name, 83, "EUC_TW")

    for table, name in ((a, kept_a), (b, kept_b)):
        run(src, dst, db, table, name, mode)
        src.execute(sql.SQL("INSERT INTO {} VALUES (3, 'later')").format(sql.Identifier(table)))
        run(src, dst, db, table, name, mode)
    landed(src, dst, db, ((a, kept_a), (b, kept_b)))
    made_whole(dst, db, {kept_a, kept_b})
    if mode in ("merge", "log_based"):
        # The server names the key again, in the same schema, as it was named.
        key = "SELECT conname::text FROM pg_constraint WHERE contype = 'p' AND conrelid = %s::regclass"
        for name in (kept_a, kept_b):
            table = sql.Identifier("public", name)
            [(named,)] = query(dst, db, key, (table.as_string(),))
            query(dst, db, sql.SQL("ALTER TABLE {} DROP CONSTRAINT {}, ADD PRIMARY KEY (id)").format(
                table, sql.Identifier(named)))
            assert query(dst, db, key, (table.as_string(),)) == [(named,)]


@pytest.mark.parametrize("mode", ["replace", "log_based"])
@pytest.mark.parametrize("encoding, name, refusal", [
    # What EUC_TW cuts to one, UTF-8 keeps apart.
    ("UTF8", CUT_A, None),
    ("UTF8", "乂" * 21 + "_", too_long("乂" * 21 + "_", 64, "UTF8")),
    # LATIN1 has no `乂`: the server would refuse every statement naming it.
    ("LATIN1", CUT_A, unwritable(CUT_A, "LATIN1")),
    ("LATIN1", "t_乂", unwritable("t_乂", "LATIN1")),
    # 80 bytes in UTF-8, 40 in LATIN1: it fits there.
    ("LATIN1", "é" * 40, None),
    ("LATIN1", "é" * 64, too_long("é" * 64, 64, "LATIN1")),
], ids=["utf8_keeps_63", "utf8_cuts_64", "latin1_cannot_write", "latin1_cannot_write_short",
        "latin1_keeps_40_of_80", "latin1_cuts_64"])
def test_the_same_names_by_their_bytes_in_utf8_and_latin1(src, dst, dbs, mode, encoding, name, refusal):
    db = dbs[encoding]
    table = source_table(src, [(1, "a")])
    if refusal:
        assert refused(src, dst, db, lambda: run(src, dst, db, table, name, mode)) == refusal
        return
    run(src, dst, db, table, name, mode)
    src.execute(sql.SQL("INSERT INTO {} VALUES (2, 'later')").format(sql.Identifier(table)))
    run(src, dst, db, table, name, mode)
    landed(src, dst, db, ((table, name),))
    made_whole(dst, db, {name})


@pytest.mark.parametrize("mode", ["replace", "log_based"])
@pytest.mark.parametrize("encoding, refusal", [
    ("EUC_TW", too_long(CUT_A, 83, "EUC_TW")),
    ("LATIN1", unwritable(CUT_A, "LATIN1")),
])
def test_many_tables_with_a_name_the_database_cannot_keep(src, dst, dbs, mode, encoding, refusal):
    """transfer_many keeps the source's names: a bulk call refuses that table
    alone and loads the others; a log_based call, whose tables follow
    together, is refused whole before anything is made."""
    db = dbs[encoding]
    long = source_table(src, [(1, "a")], f"{CUT_A[:-3]}_{next(_seq) % 100:02d}")
    refusal = refusal.replace(CUT_A, long)
    short = source_table(src, [(1, "b")])

    def call():
        return quarry().transfer_many(src.url(sslmode="disable"), dst.url(db=db, sslmode="disable"),
                                      tables=[long, short], mode=mode)

    if mode == "log_based":
        assert refused(src, dst, db, call) == refusal
        return
    _ms, _parallel, results = call()
    by_name = {r[0]: r for r in results}
    assert by_name[long][4] == "invalid input: " + refusal
    assert by_name[short][4] is None
    landed(src, dst, db, ((short, short),))
