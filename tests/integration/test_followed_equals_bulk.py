"""A followed row equals the bulk load of the same row, on every change-capture
destination from both sources, for one table of type cases: binary values,
bits, JSON, decimals and dates at their limits, text with every character a
text form escapes, and NULL in every column.

Each destination and source runs every case as one table of a group: the
group is bootstrapped, then one window inserts every value again under new
keys, rewrites the bootstrapped rows with the next value of their column and
deletes one; then the same source tables are loaded in full (mode replace)
into another database of the same kind, and each followed table must equal
its bulk table value for value. A case whose values a destination cannot
hold is refused by the bulk load, and then by the follow as well, the
followed table left as it was."""
from __future__ import annotations

import dataclasses
import re
import signal
import time

import pytest

from support.clickhouse import ch_ident, ch_str
from support import follower
from support.engine import quarry


# ---- the cases ---------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Case:
    """A table of columns, each (type, SQL literals of its values); a row
    takes the i-th literal of each column, NULL where a column has fewer."""
    name: str
    columns: dict[str, tuple[str, tuple[str, ...]]]

    def rows(self) -> int:
        return max(len(v) for _, v in self.columns.values()) + 1  # the last row all NULL

    def value(self, column: str, i: int) -> str:
        values = self.columns[column][1]
        return values[i] if i < len(values) else "NULL"


ALL_BYTES = bytes(range(256)).hex()


def pg_lit(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def my_lit(text: str) -> str:
    return "'" + text.replace("\\", "\\\\").replace("'", "''").replace("\0", "\\0") + "'"


# Texts holding what each text form escapes: the COPY and LOAD DATA
# separators and escapes, their NULL marker and end-of-data line, quotes,
# CSV's separators, multibyte characters and white space at the ends.
TEXTS = ("", "\\N", "\\", "a\tb", "a\nb", "a\rb", "it's", '"q", r', "\\t \\n", "\\.", "\n\\.\n", "ü 😀",
         "a,b;c|d", "  pad  ", "\\x41", "\\\\N")
# JSON texts: escapes inside strings, numbers as written, white space
# around and inside (kept by a json column, not by jsonb).
JSONS = ('{"t": "tab\\t nl\\n q\\" bs\\\\ u\\u00fc"}', "[1, 2.50, 1e40, null, true]", '  {"b" :  1,  "a": "ü"}  ',
         '"😀"', "{}")
PG_TEXTS = tuple(map(pg_lit, TEXTS))
MY_TEXTS = tuple(map(my_lit, TEXTS))

PG_CASES = [
    Case("binary", {"b": ("bytea", ("''::bytea", r"'\x00'", f"decode('{ALL_BYTES}', 'hex')", r"'\x5c78'",
                                    r"'\x5c4e'", r"'\x090a0d5c'", r"'\xd3d944ff'"))}),
    Case("bits", {"b8": ("bit(8)", ("B'10101010'", "B'00000000'", "B'11111111'")),
                  "vb": ("varbit(16)", ("B'1'", "B''", "B'1010101010101010'"))}),
    Case("json", {"j": ("json", tuple(map(pg_lit, JSONS))), "jb": ("jsonb", tuple(map(pg_lit, JSONS)))}),
    Case("decimal", {"d38": ("numeric(38,0)", ("99999999999999999999999999999999999999",
                                               "-99999999999999999999999999999999999999", "0", "1")),
                     "d38s": ("numeric(38,10)", ("9999999999999999999999999999.9999999999",
                                                 "-9999999999999999999999999999.9999999999", "0.0000000001",
                                                 "-0.0000000001")),
                     "d18": ("numeric(18,4)", ("99999999999999.9999", "-99999999999999.9999", "0.0001", "-1.5")),
                     "d9": ("numeric(9,2)", ("9999999.99", "-9999999.99", "0.01", "0"))}),
    Case("decimal_free", {"n": ("numeric", ("1.5", "-123456789.125", "0", "1e-10"))}),
    Case("numbers", {"i2": ("smallint", ("-32768", "32767", "0")),
                     "i4": ("integer", ("-2147483648", "2147483647", "0")),
                     "i8": ("bigint", ("-9223372036854775808", "9223372036854775807", "0")),
                     "f4": ("real", ("3.4028235e38", "-1.1754944e-38", "1.4e-45", "-0.0", "0.1")),
                     "f8": ("double precision", ("1.7976931348623157e308", "-2.2250738585072014e-308", "5e-324",
                                                 "-0.0", "0.1")),
                     "flag": ("boolean", ("true", "false")),
                     "u": ("uuid", ("'00000000-0000-0000-0000-000000000000'",
                                    "'ffffffff-ffff-ffff-ffff-ffffffffffff'"))}),
    Case("float_special", {"f4": ("real", ("'NaN'", "'Infinity'", "'-Infinity'")),
                           "f8": ("double precision", ("'NaN'", "'Infinity'", "'-Infinity'"))}),
    Case("temporal", {"d": ("date", ("'1900-01-01'", "'2299-12-31'", "'1970-01-01'", "'2000-01-01'",
                                     "'2024-02-29'")),
                      "ts": ("timestamp(6)", ("'1900-01-01 00:00:00'", "'2299-12-31 23:59:59.999999'",
                                              "'1969-12-31 23:59:59.999999'", "'2000-01-01 00:00:00'",
                                              "'1970-01-01 00:00:00.000001'")),
                      "ts0": ("timestamp(0)", ("'2024-01-01 10:00:00'", "'1969-07-20 20:17:40'")),
                      "tz": ("timestamptz", ("'1900-01-01 00:00:00+00'", "'2299-12-31 23:59:59.999999+00'",
                                             "'1969-12-31 23:59:59.999999+00'", "'2024-03-31 01:30:00+02'"))}),
    Case("temporal_limits", {"d": ("date", ("'1000-01-01'", "'9999-12-31'")),
                             "ts": ("timestamp(6)", ("'1000-01-01 00:00:00'", "'9999-12-31 23:59:59.999999'")),
                             "tz": ("timestamptz", ("'1000-01-01 00:00:00+00'",
                                                    "'9999-12-31 23:59:59.999999+00'"))}),
    Case("temporal_extreme", {"d": ("date", ("'0001-01-01'", "'infinity'", "'4713-01-01 BC'")),
                              "ts": ("timestamp(6)", ("'0001-01-01 00:00:00'", "'-infinity'"))}),
    Case("time", {"t": ("time(6)", ("'00:00:00'", "'23:59:59.999999'", "'24:00:00'", "'12:00:00.5'")),
                  "ttz": ("timetz", ("'12:00:00+05:30'", "'00:00:00-14'"))}),
    Case("text", {"t": ("text", PG_TEXTS),
                  "v": ("varchar(20)", PG_TEXTS),
                  "c": ("char(5)", ("'ab'", "''", "'ü'", r"E'\t'"))}),
    Case("xml", {"x": ("xml", ("'<?xml version=\"1.0\" encoding=\"UTF-8\"?><r>ü</r>'", "'<r a=\"1\">t</r>'",
                               "'<?xml version=\"1.0\" standalone=\"yes\"?><r/>'"))}),
    # Addresses in the output form the change stream carries: a host
    # address without its full mask, which a cast to text would add.
    Case("network", {"i": ("inet", ("'10.0.0.1'", "'::1'", "'10.1.2.3/16'", "'::ffff:1.2.3.4'", "'fe80::1/64'")),
                     "c": ("cidr", ("'10.0.0.0/8'", "'::1/128'", "'2001:db8::/32'", "'192.168.1.0/24'"))}),
]

MY_CASES = [
    Case("binary", {"vb": ("varbinary(300)", ("''", "X'00'", f"X'{ALL_BYTES}'", "X'5C78'", "X'5C4E'",
                                              "X'090A0D5C'", "X'D3D944FF'")),
                    "b4": ("binary(4)", ("X'61'", "X'00000000'", "X'61000000'", "X'00000061'", "''")),
                    "bl": ("blob", ("''", f"X'{ALL_BYTES}'", "X'5C78'")),
                    "lb": ("longblob", ("X'D3D944FF'", "X'00'"))}),
    Case("bits", {"b1": ("bit(1)", ("b'0'", "b'1'")),
                  "b8": ("bit(8)", ("b'10101010'", "b'00000000'", "b'11111111'")),
                  "b64": ("bit(64)", ("b'1111111111111111111111111111111111111111111111111111111111111111'",
                                      "b'1'", "b'0'"))}),
    Case("json", {"j": ("json", tuple(map(my_lit, JSONS)))}),
    Case("decimal_wide", {"d65": ("decimal(65,30)",
                                  ("99999999999999999999999999999999999.999999999999999999999999999999",
                                   "-99999999999999999999999999999999999.999999999999999999999999999999",
                                   "0.000000000000000000000000000001", "0"))}),
    Case("decimal", {"d38": ("decimal(38,0)", ("99999999999999999999999999999999999999",
                                               "-99999999999999999999999999999999999999", "0")),
                     "d18": ("decimal(18,4)", ("99999999999999.9999", "-99999999999999.9999", "0.0001")),
                     "d9": ("decimal(9,2)", ("9999999.99", "-9999999.99", "0.01")),
                     "du": ("decimal(20,0) unsigned", ("99999999999999999999", "0"))}),
    Case("numbers", {"i1": ("tinyint", ("-128", "127", "0")),
                     "u1": ("tinyint unsigned", ("255", "0")),
                     "u2": ("smallint unsigned", ("65535", "0")),
                     "i3": ("mediumint", ("-8388608", "8388607")),
                     "u3": ("mediumint unsigned", ("16777215", "0")),
                     "u4": ("int unsigned", ("4294967295", "0")),
                     "i8": ("bigint", ("-9223372036854775808", "9223372036854775807", "0")),
                     "u8": ("bigint unsigned", ("18446744073709551615", "0")),
                     "f4": ("float", ("3.40282e38", "-1.17549e-38", "0.1")),
                     "f8": ("double", ("1.7976931348623157e308", "-2.2250738585072014e-308", "5e-324", "0.1")),
                     "flag": ("tinyint(1)", ("1", "0", "-1"))}),
    Case("temporal", {"d": ("date", ("'1900-01-01'", "'2299-12-31'", "'1970-01-01'", "'2024-02-29'")),
                      "dt": ("datetime(6)", ("'1900-01-01 00:00:00'", "'2299-12-31 23:59:59.999999'",
                                             "'1969-12-31 23:59:59.999999'", "'2000-01-01 00:00:00.000001'")),
                      "dt0": ("datetime", ("'2024-01-01 10:00:00'", "'1969-07-20 20:17:40'")),
                      "ts": ("timestamp(6) NULL", ("'1970-01-01 00:00:01'", "'2038-01-19 03:14:07.999999'",
                                                   "'2024-03-31 01:30:00.5'")),
                      "y": ("year", ("1901", "2155", "2024"))}),
    Case("temporal_limits", {"d": ("date", ("'1000-01-01'", "'9999-12-31'")),
                             "dt": ("datetime(6)", ("'1000-01-01 00:00:00'", "'9999-12-31 23:59:59.999999'"))}),
    Case("time", {"t": ("time(6)", ("'-838:59:59'", "'838:59:59'", "'-00:00:00.5'", "'00:00:00'",
                                    "'23:59:59.999999'"))}),
    Case("text", {"t": ("text", MY_TEXTS),
                  "v": ("varchar(50)", MY_TEXTS),
                  "c": ("char(5)", ("'ab'", "''", "'ü'", r"'\t'")),
                  "e": ("enum('a','b c','it''s','ü')", ("'a'", "'b c'", "'it''s'", "'ü'")),
                  "s": ("set('x','y z','ü')", ("''", "'x'", "'x,y z'", "'ü,x'"))}),
    Case("text_nul", {"t": ("text", (my_lit("a\0b"), my_lit("\0")))}),
]

CASES = {"pg": PG_CASES, "my": MY_CASES}


# ---- the destinations --------------------------------------------------------

class Dest:
    """One kind of change-capture destination: two places of it (databases,
    datasets or namespaces: the followed one and the bulk one), the options of
    the follow, and a reader of a table's rows, ordered by the key, in values
    a test can compare."""
    options: dict = {}

    def __init__(self, request, tag: str):
        self.places = (f"fb_{tag}", f"fb_{tag}_bulk")
        self.connect(request)
        for place in self.places:
            self.drop(place)
            self.make(place)

    def connect(self, request) -> None:
        raise NotImplementedError

    def make(self, place: str) -> None:
        pass

    def drop(self, place: str) -> None:
        raise NotImplementedError

    def url(self, place: str) -> str:
        raise NotImplementedError

    def rows(self, followed: bool, table: str) -> list[tuple]:
        raise NotImplementedError

    def urls(self) -> tuple[str, str]:
        return self.url(self.places[0]), self.url(self.places[1])

    def place(self, followed: bool) -> str:
        return self.places[0 if followed else 1]

    def cleanup(self) -> None:
        for place in self.places:
            self.drop(place)


class PgDest(Dest):
    def connect(self, request):
        self.srv = request.getfixturevalue("pg")

    def make(self, place):
        self.srv.create_database(place)

    def drop(self, place):
        self.srv.execute(f'DROP DATABASE IF EXISTS "{place}" WITH (FORCE)', db="postgres")

    def url(self, place):
        return self.srv.url(db=place, sslmode="disable")

    def rows(self, followed, table):
        # As PostgreSQL's text of each value: a driver has no value for some
        # (an infinite date, a time of 24:00).
        db = self.place(followed)
        cols = [r[0] for r in self.srv.execute(
            "SELECT attname FROM pg_attribute WHERE attrelid = %s::regclass AND attnum > 0 AND NOT attisdropped "
            "ORDER BY attnum", (f'"{table}"',), db=db)]
        listed = ", ".join(f'"{c}"::text' for c in cols)
        return self.srv.execute(f'SELECT {listed} FROM "{table}" ORDER BY id', db=db)


class MyDest(Dest):
    def connect(self, request):
        self.srv = request.getfixturevalue("mariadb")

    def make(self, place):
        self.srv.create_database(place)

    def drop(self, place):
        self.srv.execute(f"DROP DATABASE IF EXISTS `{place}`", db=None)

    def url(self, place):
        return self.srv.url(db=place)

    def rows(self, followed, table):
        return self.srv.execute(f"SELECT * FROM `{table}` ORDER BY 1", db=self.place(followed))


def _ch_base(t: str) -> str:
    for wrapper in ("Nullable(", "LowCardinality("):
        while t.startswith(wrapper):
            t = t[len(wrapper):-1]
    return t


class ChDest(Dest):
    """A ClickHouse database; String columns compared by their bytes, every
    other column by the text ClickHouse prints for it."""

    def connect(self, request):
        self.peer = request.getfixturevalue("clickhouse")

    def make(self, place):
        self.peer.create_database(place)

    def drop(self, place):
        self.peer.sql(f"DROP DATABASE IF EXISTS {ch_ident(place)} SYNC", "default")

    def url(self, place):
        return self.peer.url(db=place)

    def relation(self, followed: bool, table: str, columns: list[str]) -> str:
        return ch_ident(table)

    def rows(self, followed, table):
        db = self.place(followed)
        answer = self.peer.sql(f"SELECT name, type FROM system.columns WHERE database = '{ch_str(db)}' AND "
                               f"table = '{ch_str(table)}' ORDER BY position FORMAT TabSeparatedRaw", db)
        pairs = [ln.split("\t", 1) for ln in answer.splitlines() if ln]
        kept = [(n, t) for n, t in pairs if not n.startswith("_quarry_")]
        exprs = [f"hex({ch_ident(n)})" if _ch_base(t) == "String" else f"toString({ch_ident(n)})" for n, t in kept]
        text = self.peer.sql(f"SELECT {', '.join(exprs)} FROM {self.relation(followed, table, [n for n, _ in pairs])} "
                             "ORDER BY 1 FORMAT TabSeparated", db)
        out = []
        for line in text.splitlines():
            row = []
            for (name, t), field in zip(kept, line.split("\t")):
                if field == "\\N":
                    row.append(None)
                elif _ch_base(t) == "String":
                    row.append(bytes.fromhex(field))
                else:
                    row.append(field.replace("\\\\", "\\"))
            out.append(tuple(row))
        # By the key's value, not its text ("10" < "9").
        return sorted(out, key=lambda r: float(r[0]))


class ChInsertOnlyDest(ChDest):
    options = {"engine": "ReplacingMergeTree(_quarry_ver)"}

    def relation(self, followed, table, columns):
        if followed and "_quarry_deleted" in columns:
            return f"{ch_ident(table)} FINAL WHERE _quarry_deleted = 0"
        return ch_ident(table)


class ChChangelogDest(ChDest):
    options = {"changelog": True}

    def relation(self, followed, table, columns):
        return ch_ident(f"{table}__current" if followed else table)


class BqDest(Dest):
    def connect(self, request):
        self.peer = request.getfixturevalue("bq_peer")

    def drop(self, place):
        from support.fixtures_bq_dst import reset

        reset(self.peer, place)

    def url(self, place):
        from support.fixtures_bq_dst import dataset_url

        return dataset_url(self.peer, place)

    def rows(self, followed, table):
        ds = self.place(followed)
        cols = [r[0] for r in self.peer.fetch(
            f"SELECT column_name FROM information_schema.columns WHERE table_schema = '{ds}' "
            f"AND table_name = '{table}' ORDER BY ordinal_position") if not r[0].startswith("_quarry_")]
        name = f"{table}__current" if followed and self.options.get("changelog") else table
        listed = ", ".join(f'"{c}"' for c in cols)
        return self.peer.fetch(f'SELECT {listed} FROM "{ds}"."{name}" ORDER BY 1')


class BqChangelogDest(BqDest):
    options = {"changelog": True}


class IcebergDest(Dest):
    def connect(self, request):
        self.catalog = request.getfixturevalue("iceberg_catalog")

    def drop(self, place):
        from support.fixtures_iceberg import drop_namespace

        drop_namespace(self.catalog, place)

    def url(self, place):
        return self.catalog.url(place)

    def rows(self, followed, table):
        from support.fixtures_iceberg import IcebergEndpoint

        return sorted(IcebergEndpoint(self.catalog, self.place(followed)).rows(table), key=lambda r: r[0])


DESTS = {
    "pg": PgDest,
    "mysql": MyDest,
    "ch": ChDest,
    "ch_insert_only": ChInsertOnlyDest,
    "ch_changelog": ChChangelogDest,
    "bq": BqDest,
    "bq_changelog": BqChangelogDest,
    "iceberg": IcebergDest,
}

# The sources of each destination: a MySQL source feeds every destination but
# Iceberg; a ClickHouse destination takes the PostgreSQL change stream in
# binary unless told otherwise, so it runs the text stream as well.
SOURCES = {d: ["pg", "my"] for d in DESTS}
SOURCES["iceberg"] = ["pg"]
for d in ("ch", "ch_insert_only", "ch_changelog"):
    SOURCES[d] = ["pg", "pg_text", "my"]

# What a destination does not hold, by (destination, source, case): the bulk
# load refuses the case's table, and so does the follow.
REFUSED = {
    # MySQL has no bit strings, times of day, xml, network addresses,
    # infinite or BC dates and years before 1000, or NaN and infinite floats.
    *(("mysql", "pg", c) for c in ("bits", "time", "xml", "network", "temporal_extreme", "float_special")),
    # Iceberg's Parquet lane carries no bytes, bit strings, times of day, xml,
    # network addresses, decimal without a precision, or dates outside its range.
    *(("iceberg", "pg", c) for c in ("binary", "bits", "time", "xml", "network", "decimal_free",
                                     "temporal_extreme")),
    # PostgreSQL text holds no NUL character.
    ("pg", "my", "text_nul"),
    # ClickHouse has no decimal without a precision, nor dates outside its range.
    *((d, s, c) for d in ("ch", "ch_insert_only", "ch_changelog") for s in ("pg", "pg_text")
      for c in ("decimal_free", "temporal_extreme")),
    # BigQuery has no infinite or BC dates; a MySQL source's Parquet lane into
    # it carries no binary column and no decimal of more than 38 digits.
    *((d, "pg", "temporal_extreme") for d in ("bq", "bq_changelog")),
    *((d, "my", c) for d in ("bq", "bq_changelog") for c in ("binary", "bits", "decimal_wide")),
}


# What the refusals of a case say, where they name the table, the column and
# what to do: (bulk, follow), each a pattern the message holds, of the table
# (the bulk load's lanes may meet either row first).
REFUSALS_NAMED = {
    ("pg", "my", "text_nul"): (
        lambda t: re.escape(f"mysql table `{t}`, column `t`: the row (`id`)=(") + "[12]" + re.escape(
            ") holds a NUL character, which the destination's text cannot hold — nothing was written; remove it "
            "at the source, or in a source view (e.g. REPLACE(`t`, CHAR(0), ''))"),
        lambda t: re.escape(f".{t}.t: the row (id)=(1) holds a NUL character, which the destination's text cannot "
                            "hold. The change is in the source's log and cannot be skipped: remove the character at "
                            "the source")),
}


def _triples():
    for dest, sources in SOURCES.items():
        for src in sources:
            for case in CASES["pg" if src == "pg_text" else src]:
                yield dest, src, case.name


TRIPLES = list(_triples())


# ---- the sources -------------------------------------------------------------

class Source:
    def __init__(self, kind: str, srv):
        self.kind, self.srv = kind, srv

    def url(self) -> str:
        return self.srv.url(sslmode="disable") if self.kind != "my" else self.srv.url()

    def execute(self, sql: str) -> None:
        self.srv.execute(sql)

    def ident(self, name: str) -> str:
        return f"`{name}`" if self.kind == "my" else f'"{name}"'

    def create(self, table: str, case: Case, rows: bool) -> None:
        q = self.ident
        self.execute(f"DROP TABLE IF EXISTS {q(table)}")
        cols = ", ".join(f"{q(c)} {t}" for c, (t, _) in case.columns.items())
        self.execute(f"CREATE TABLE {q(table)} (id int PRIMARY KEY, {cols})")
        if rows:
            self.insert(table, case, 1)

    def insert(self, table: str, case: Case, first: int) -> None:
        """Every row of the case, keyed from `first`."""
        values = ", ".join(
            "(" + ", ".join([str(first + i)] + [case.value(c, i) for c in case.columns]) + ")"
            for i in range(case.rows()))
        self.execute(f"INSERT INTO {self.ident(table)} VALUES {values}")

    def rewrite(self, table: str, case: Case) -> None:
        """Gives each bootstrapped row the next row's values, as one update per row."""
        n = case.rows()
        for i in range(n):
            sets = ", ".join(f"{self.ident(c)} = {case.value(c, (i + 1) % n)}" for c in case.columns)
            self.execute(f"UPDATE {self.ident(table)} SET {sets} WHERE id = {1 + i}")

    def drop_slots(self) -> None:
        if self.kind != "my":
            self.srv.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                             "WHERE slot_name LIKE 'quarry_%' AND NOT active")


def source_of(request, kind: str) -> Source:
    return Source(kind, request.getfixturevalue("my_src" if kind == "my" else "cdc_src"))


# ---- one run per destination and source -------------------------------------

@dataclasses.dataclass
class GroupRun:
    dest: Dest
    tables: dict[str, str]  # case name -> table
    failure: BaseException | None = None


_runs: dict[tuple[str, str], GroupRun] = {}


def _table(dest: str, src: str, case: str) -> str:
    return re.sub(r"[^a-z0-9_]", "_", f"fb_{dest}_{src}_{case}")


def _group_run(request, dest_kind: str, src_kind: str) -> GroupRun:
    """The group of a destination and source, run once for all its cases."""
    key = (dest_kind, src_kind)
    if key in _runs:
        return _runs[key]
    # One group at a time: the last one's places go before the next starts.
    for old in list(_runs.values()):
        old.dest.cleanup()
    _runs.clear()
    dest = DESTS[dest_kind](request, f"{dest_kind}_{src_kind}")
    src = source_of(request, "pg" if src_kind == "pg_text" else src_kind)
    cases = [c for c in CASES[src.kind] if (dest_kind, src_kind, c.name) not in REFUSED]
    run = GroupRun(dest, {c.name: _table(dest_kind, src_kind, c.name) for c in cases})
    _runs[key] = run
    mp = pytest.MonkeyPatch()
    if src_kind == "pg_text":
        mp.setenv("QUARRY_PG_BINARY", "0")
    try:
        cdc_url, bulk_url = dest.urls()
        tables = list(run.tables.values())
        for c in cases:
            src.create(run.tables[c.name], c, rows=True)
        quarry().transfer_many(src.url(), cdc_url, tables=tables, mode="log_based", **dest.options)
        for c in cases:
            table = run.tables[c.name]
            src.insert(table, c, 1001)
            src.rewrite(table, c)
            src.execute(f"DELETE FROM {src.ident(table)} WHERE id = 2")
        quarry().transfer_many(src.url(), cdc_url, tables=tables, mode="log_based", **dest.options)
        _, _, results = quarry().transfer_many(src.url(), bulk_url, tables=tables)
        assert [error for *_, error in results] == [None] * len(tables), results
    except Exception as e:  # every case of the group reports it
        run.failure = e
    finally:
        mp.undo()
        src.drop_slots()
    return run


@pytest.fixture(scope="module", autouse=True)
def _cleanup():
    yield
    for run in _runs.values():
        run.dest.cleanup()
    _runs.clear()


@pytest.mark.parametrize("dest, src, case", TRIPLES, ids=["-".join(t) for t in TRIPLES])
def test_followed_rows_equal_bulk_rows(request, dest, src, case):
    if (dest, src, case) in REFUSED:
        refused_by_bulk_and_follow(request, dest, src, case)
        return
    run = _group_run(request, dest, src)
    if run.failure is not None:
        raise run.failure
    table = run.tables[case]
    followed, bulk = run.dest.rows(True, table), run.dest.rows(False, table)
    the_case = next(c for c in CASES["pg" if src == "pg_text" else src] if c.name == case)
    assert len(bulk) == 2 * the_case.rows() - 1
    assert [r[0] for r in followed] == [r[0] for r in bulk]
    # Value by value (by their text, so that a NaN equals itself), each
    # difference named by its key and column.
    columns = ["id", *the_case.columns]
    differ = [(r[0], columns[j], f, b) for r, s in zip(followed, bulk) for j, (f, b) in enumerate(zip(r, s))
              if repr(f) != repr(b)]
    assert not differ, differ[:4]


def refused_by_bulk_and_follow(request, dest_kind: str, src_kind: str, case_name: str) -> None:
    """The bulk load refuses the case's rows; a follow that meets them
    refuses them too, the followed table and its position left as they were."""
    case = next(c for c in CASES["pg" if src_kind == "pg_text" else src_kind] if c.name == case_name)
    dest = DESTS[dest_kind](request, f"{dest_kind}_{src_kind}_{case_name}")
    src = source_of(request, "pg" if src_kind == "pg_text" else src_kind)
    table = _table(dest_kind, src_kind, case_name)
    mp = pytest.MonkeyPatch()
    if src_kind == "pg_text":
        mp.setenv("QUARRY_PG_BINARY", "0")
    try:
        cdc_url, bulk_url = dest.urls()
        src.create(table, case, rows=True)
        named = REFUSALS_NAMED.get((dest_kind, src_kind, case_name))
        with pytest.raises((RuntimeError, ValueError)) as caught:
            quarry().transfer(src.url(), bulk_url, table)
        if named:
            assert re.search(named[0](table), str(caught.value)), str(caught.value)
        # An empty table of the case's columns: refused at once, or
        # bootstrapped and then refused at its first value.
        src.create(table, case, rows=False)
        try:
            quarry().transfer(src.url(), cdc_url, table, mode="log_based", **dest.options)
        except (RuntimeError, ValueError):
            return
        src.insert(table, case, 1)
        with pytest.raises((RuntimeError, ValueError)) as caught:
            quarry().transfer(src.url(), cdc_url, table, mode="log_based", **dest.options)
        if named:
            assert re.search(named[1](table), str(caught.value)), str(caught.value)
        assert dest.rows(True, table) == []
    finally:
        mp.undo()
        src.drop_slots()
        dest.cleanup()


# ---- windows of one row ------------------------------------------------------

ALONE = [(d, s) for d in ("pg", "mysql") for s in ("pg", "my")]


@pytest.mark.parametrize("dest_kind, src_kind", ALONE, ids=["-".join(p) for p in ALONE])
def test_rows_followed_a_window_each_equal_bulk_rows(request, quarry_build_dir, dest_kind, src_kind):
    """A window of a few new rows takes the destination's statements for a
    row (kept INSERTs into PostgreSQL, a kept REPLACE into MySQL) rather
    than the load a larger window takes: every case's rows, inserted one per
    transaction while a follow runs and each applied before the next is
    written, equal the bulk load of the same rows."""
    dest = DESTS[dest_kind](request, f"alone_{dest_kind}_{src_kind}")
    src = source_of(request, src_kind)
    cases = [c for c in CASES[src.kind] if (dest_kind, src_kind, c.name) not in REFUSED]
    tables = {c.name: _table(f"alone_{dest_kind}", src_kind, c.name) for c in cases}
    cdc_url, bulk_url = dest.urls()
    proc = None
    try:
        for c in cases:
            src.create(tables[c.name], c, rows=False)
        quarry().transfer_many(src.url(), cdc_url, tables=list(tables.values()), mode="log_based")
        proc = follower.start_many(quarry_build_dir, src.url(), cdc_url, list(tables.values()),
                                   QUARRY_FOLLOW_SECS="600")
        for c in cases:
            table = tables[c.name]
            for i in range(c.rows()):
                values = ", ".join([str(1 + i)] + [c.value(col, i) for col in c.columns])
                src.execute(f"INSERT INTO {src.ident(table)} VALUES ({values})")
                deadline = time.monotonic() + 60
                while len(dest.rows(True, table)) < i + 1:
                    assert proc.poll() is None, proc.stderr.read()[-3000:]
                    assert time.monotonic() < deadline, f"{table}: row {1 + i} never arrived"
                    time.sleep(0.01)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(60) == 0, proc.stderr.read()[-3000:]
        _, _, results = quarry().transfer_many(src.url(), bulk_url, tables=list(tables.values()))
        assert [error for *_, error in results] == [None] * len(tables), results
        for c in cases:
            followed, bulk = dest.rows(True, tables[c.name]), dest.rows(False, tables[c.name])
            columns = ["id", *c.columns]
            differ = [(r[0], columns[j], f, b) for r, s in zip(followed, bulk) for j, (f, b) in enumerate(zip(r, s))
                      if repr(f) != repr(b)]
            assert len(followed) == len(bulk) == c.rows() and not differ, (c.name, differ[:4])
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        src.drop_slots()
        dest.cleanup()
