"""The routes of a single-table transfer: every pair of source and destination,
the lane form it settles on, and what modes "replace", "append" and "merge" do
on it.

Each row of ROUTES names a route, the table it starts from and a sequence of
steps (calls of `_quarry.transfer` with what each must end with, and rows
added to the source between them). A row runs only once both of its ends are
registered in ENDPOINTS: a source or destination area adds its endpoint
fixture (in tests/support/fixtures_<area>.py) and its rows here.

An endpoint fixture yields an object with
    url() -> str                         the URL the engine is given
    create(table: Table) -> None         source side: create and fill the table
    insert(table: Table, rows) -> None   source side: add rows
    rows(name: str) -> list[tuple]       either side: the table's rows, sorted
and translates the generic column types of Table into its own.
"""
from __future__ import annotations

from dataclasses import dataclass, field, replace

import pytest

# The route table: source kind -> the destination kinds it feeds.
ROUTE_TABLE = {
    "postgres": ("postgres", "clickhouse", "mysql", "bigquery", "gcs", "s3", "iceberg"),
    "mysql": ("clickhouse", "postgres", "mysql", "bigquery", "gcs", "s3", "iceberg"),
    "gsheets": ("postgres", "clickhouse", "mysql", "bigquery", "gcs", "s3", "iceberg"),
    "github": ("postgres", "clickhouse", "mysql", "bigquery", "gcs", "s3", "iceberg"),
    "github+api": ("postgres", "clickhouse", "mysql", "bigquery", "gcs", "s3", "iceberg"),
    "clickhouse": ("clickhouse",),
}

LANE_FORMS = ("binary COPY", "RowBinary", "PG text", "MySQL text")

# kind -> name of the pytest fixture that yields its endpoint.
ENDPOINTS: dict[str, str] = {}


@dataclass(frozen=True)
class Table:
    """A source table in generic column types ("int8", "text", "timestamptz",
    "numeric(12,2)", ...); each endpoint spells them its own way."""
    name: str
    columns: tuple[tuple[str, str], ...]
    key: tuple[str, ...] = ()
    rows: tuple[tuple, ...] = ()


@dataclass(frozen=True)
class Call:
    """One transfer and what it must end with."""
    mode: str = "replace"
    options: dict = field(default_factory=dict)
    rows: int | None = None    # the report's row count; None: not checked
    lanes: int | None = None   # the report's lane count; None: not checked
    # (exception type, exact text) when the call must be refused.
    refused: tuple[type, str] | None = None


@dataclass(frozen=True)
class Insert:
    """Rows added to the source table before the next call."""
    rows: tuple[tuple, ...]


@dataclass(frozen=True)
class Route:
    source: str
    dest: str
    lane: str  # the form the negotiation settles on, or "refused"
    table: Table
    steps: tuple[Call | Insert, ...]
    # After the last step the destination table holds exactly the source's rows.
    same_rows: bool = True
    note: str = ""

    @property
    def id(self) -> str:
        modes = "+".join(s.mode for s in self.steps if isinstance(s, Call))
        return f"{self.source}->{self.dest}:{modes}{'-' + self.note if self.note else ''}"


ROUTES: list[Route] = []

# ---- postgres -> postgres: the destination is a second table of the same
# database (dest_table), so one endpoint serves both ends.
ENDPOINTS["postgres"] = "pg_endpoint"

_PG_TYPES = Table(
    name="route_pg_types",
    columns=(("id", "bigint"), ("amount", "numeric(30,10)"), ("note", "text"), ("at", "timestamptz"),
             ("raw", "bytea"), ("flag", "boolean"), ("tags", "text[]")),
    key=("id",),
    rows=((1, "12345678901234567890.0123456789", "it's\ta \"test\"\n", "2024-01-01 00:00:00+00", b"\x00\xff", True,
           ["a", None]),
          (2, None, None, None, None, None, None),
          (3, "-1", "é ✓", "1970-01-01 00:00:00.000001+00", b"", False, [])),
)
_PG_OPTS = {"dest_table": "route_pg_types_copy"}
_PG_MORE = Insert(rows=((4, "4.5", "four", "2024-02-01 00:00:00+00", b"4", True, ["x"]),
                        (5, "5.5", None, "2024-03-01 00:00:00+00", None, None, None)))
ROUTES += [
    Route("postgres", "postgres", "binary COPY", _PG_TYPES,
          (Call("replace", _PG_OPTS, rows=3), Call("replace", {**_PG_OPTS, "parallel": 1}, rows=3, lanes=1))),
    Route("postgres", "postgres", "binary COPY", _PG_TYPES,
          (Call("replace", _PG_OPTS, rows=3), _PG_MORE, Call("append", _PG_OPTS, rows=2)), note="by key"),
    Route("postgres", "postgres", "binary COPY", _PG_TYPES,
          (Call("append", {**_PG_OPTS, "cursor": "at"}, rows=3), _PG_MORE,
           Call("append", {**_PG_OPTS, "cursor": "at"}, rows=2)),
          note="first append creates"),
    Route("postgres", "postgres", "binary COPY", _PG_TYPES,
          (Call("merge", _PG_OPTS, rows=3), _PG_MORE, Call("merge", _PG_OPTS, rows=3)), note="bootstrap"),
    Route("postgres", "postgres", "refused", _PG_TYPES,
          (Call("append", {**_PG_OPTS, "cursor": "note"},
                refused=(ValueError, "cursor type 'text' is not usable for append/merge — use an integer or "
                                     "timestamp column")),),
          same_rows=False, note="text cursor"),
    Route("postgres", "postgres", "refused", _PG_TYPES,
          (Call("replace", _PG_OPTS, rows=3), Call("merge", _PG_OPTS,
                refused=(ValueError, "merge needs a PRIMARY KEY on the destination table"))),
          same_rows=False, note="merge without key"),
]

# ---- mysql -> postgres: MariaDB's database "route_my" into PostgreSQL's "route_pg".
ENDPOINTS["mysql"] = "my_endpoint"

_MY_TYPES = Table(
    name="route_my_types",
    columns=(("id", "bigint"), ("amount", "numeric(12,2)"), ("note", "text"), ("at", "timestamp"),
             ("raw", "bytea")),
    key=("id",),
    rows=((1, "1234567890.12", "it's\ta \"test\"\n\\", "2024-01-01 00:00:00", b"\x00\xff"),
          (2, None, None, None, None),
          (3, "-1.00", "é ✓ 😀", "1970-01-01 00:00:00.000001", b"")),
)
_MY_MORE = Insert(rows=((4, "4.50", "four", "2024-02-01 00:00:00", b"4"),
                        (5, "5.50", None, "2024-03-01 00:00:00", None)))
_MY_UUID = Table(name="route_my_uuid", columns=(("id", "bigint"), ("u", "uuid")), key=("id",),
                 rows=((1, "00000000-0000-0000-0000-000000000001"),))
ROUTES += [
    Route("mysql", "postgres", "binary COPY", _MY_TYPES,
          (Call("replace", rows=3), Call("replace", {"parallel": 1}, rows=3, lanes=1))),
    Route("mysql", "postgres", "binary COPY", _MY_TYPES,
          (Call("replace", rows=3), _MY_MORE, Call("append", rows=2)), note="by key"),
    Route("mysql", "postgres", "binary COPY", _MY_TYPES,
          (Call("append", {"cursor": "at"}, rows=3), _MY_MORE, Call("append", {"cursor": "at"}, rows=2)),
          note="by datetime"),
    Route("mysql", "postgres", "binary COPY", _MY_TYPES,
          (Call("merge", rows=3), _MY_MORE, Call("merge", rows=3)), note="bootstrap"),
    Route("mysql", "postgres", "refused", _MY_TYPES,
          (Call("append", {"cursor": "note"},
                refused=(ValueError, "cursor type 'text' is not usable for append/merge — use an integer or "
                                     "timestamp column")),),
          same_rows=False, note="text cursor"),
    Route("mysql", "postgres", "refused", _MY_UUID,
          (Call("replace", refused=(ValueError, "mysql type 'uuid' is not supported yet")),),
          same_rows=False, note="uuid"),
]


# ---- postgres -> mysql: the destination is a database of the private MariaDB
# server. The columns are those whose values read back equal from both
# servers (a boolean reads back as 1 or 0, which equals True and False).
ENDPOINTS["mysql"] = "my_endpoint"

_PG_MY = Table(
    name="route_pg_my",
    columns=(("id", "bigint"), ("amount", "numeric(30,10)"), ("note", "text"), ("at", "timestamp"),
             ("raw", "bytea"), ("flag", "boolean"), ("day", "date"), ("ratio", "double precision")),
    key=("id",),
    rows=((1, "12345678901234567890.0123456789", "it's\ta \"test\"\n\\", "2024-01-01 00:00:00", b"\x00\xff\t\n",
           True, "2024-02-29", 0.1),
          (2, None, None, None, None, None, None, None),
          (3, "-1", "é ✓ 😀", "1970-01-01 00:00:00.000001", b"", False, "1000-01-01", -1.5e300)),
)
_PG_MY_MORE = Insert(rows=((4, "4.5", "four", "2024-02-01 00:00:00", b"4", True, "2024-02-01", 4.0),
                           (5, "5.5", None, "2024-03-01 00:00:00", None, None, None, None)))
ROUTES += [
    Route("postgres", "mysql", "MySQL text", _PG_MY,
          (Call("replace", rows=3), Call("replace", {"parallel": 1}, rows=3, lanes=1))),
    Route("postgres", "mysql", "MySQL text", _PG_MY,
          (Call("replace", rows=3), _PG_MY_MORE, Call("append", {"cursor": "at"}, rows=2)), note="after replace"),
    Route("postgres", "mysql", "MySQL text", _PG_MY,
          (Call("append", {"cursor": "at"}, rows=3), _PG_MY_MORE, Call("append", {"cursor": "at"}, rows=2)),
          note="first append creates"),
    Route("postgres", "mysql", "refused", _PG_MY,
          (Call("merge", refused=(ValueError, "merge is not supported for MySQL destinations yet — use append")),),
          same_rows=False, note="merge"),
]

# ---- mysql -> mysql: a second table of the same MariaDB database (dest_table).
_MY_MY_OPTS = {"dest_table": "route_my_types_copy"}
ROUTES += [
    Route("mysql", "mysql", "MySQL text", _MY_TYPES,
          (Call("replace", _MY_MY_OPTS, rows=3), Call("replace", {**_MY_MY_OPTS, "parallel": 1}, rows=3, lanes=1))),
    Route("mysql", "mysql", "MySQL text", _MY_TYPES,
          (Call("replace", _MY_MY_OPTS, rows=3), _MY_MORE, Call("append", _MY_MY_OPTS, rows=2)), note="by key"),
    Route("mysql", "mysql", "MySQL text", _MY_TYPES,
          (Call("append", {**_MY_MY_OPTS, "cursor": "at"}, rows=3), _MY_MORE,
           Call("append", {**_MY_MY_OPTS, "cursor": "at"}, rows=2)),
          note="by datetime"),
]

# ---- postgres and mysql -> bigquery: a dataset of the local BigQuery peer.
# Three workers take the gzip CSV lane, more the Parquet lane; MySQL sources
# load Parquet whatever the count.
ENDPOINTS["bigquery"] = "bq_endpoint"

_PG_BQ = Table(
    name="route_pg_bq",
    columns=(("id", "bigint"), ("amount", "numeric(20,5)"), ("note", "text"), ("at", "timestamptz"),
             ("flag", "boolean"), ("day", "date"), ("ratio", "double precision")),
    key=("id",),
    rows=((1, "123456789012345.01234", "it's\ta \"test\"\n,", "2024-01-01 00:00:00+00", True, "2024-02-29", 0.1),
          (2, None, None, None, None, None, None),
          (3, "-1", "é ✓ 😀", "1970-01-01 00:00:00.000001+00", False, "1000-01-01", -1.5e300)),
)
_PG_BQ_MORE = Insert(rows=((4, "4.5", "four", "2024-02-01 00:00:00+00", True, "2024-02-01", 4.0),
                           (5, "5.5", None, "2024-03-01 00:00:00+00", None, None, None)))
_MY_BQ = Table(
    name="route_my_bq",
    columns=(("id", "bigint"), ("amount", "numeric(12,2)"), ("note", "text"), ("at", "timestamp")),
    key=("id",),
    rows=((1, "1234567890.12", "it's\ta \"test\"\n\\", "2024-01-01 00:00:00"),
          (2, None, None, None),
          (3, "-1.00", "é ✓ 😀", "1970-01-01 00:00:00.000001")),
)
_MY_BQ_MORE = Insert(rows=((4, "4.50", "four", "2024-02-01 00:00:00"), (5, "5.50", None, "2024-03-01 00:00:00")))
ROUTES += [
    Route("postgres", "bigquery", "binary COPY", _PG_BQ,
          (Call("replace", {"parallel": 8}, rows=3), Call("replace", {"parallel": 1}, rows=3, lanes=1))),
    Route("postgres", "bigquery", "PG text", _PG_BQ,
          (Call("replace", {"parallel": 3}, rows=3), _PG_BQ_MORE, Call("append", {"parallel": 3}, rows=2)),
          note="by key"),
    Route("postgres", "bigquery", "binary COPY", _PG_BQ,
          (Call("append", {"cursor": "at", "parallel": 8}, rows=3), _PG_BQ_MORE,
           Call("append", {"cursor": "at", "parallel": 8}, rows=2)),
          note="first append creates"),
    Route("postgres", "bigquery", "refused", _PG_BQ,
          (Call("merge", refused=(ValueError, "merge is not supported for BigQuery destinations yet — use append "
                                              "(BigQuery load+copy jobs are free; MERGE DML is planned)")),),
          same_rows=False, note="merge"),
    Route("mysql", "bigquery", "binary COPY", _MY_BQ,
          (Call("replace", rows=3), Call("replace", {"parallel": 1}, rows=3, lanes=1))),
    Route("mysql", "bigquery", "binary COPY", _MY_BQ,
          (Call("replace", rows=3), _MY_BQ_MORE, Call("append", rows=2)), note="by key"),
    Route("mysql", "bigquery", "binary COPY", _MY_BQ,
          (Call("append", {"cursor": "at"}, rows=3), _MY_BQ_MORE, Call("append", {"cursor": "at"}, rows=2)),
          note="by datetime"),
    # A blob has no Parquet column and MySQL no PG text lane.
    Route("mysql", "bigquery", "refused", _MY_TYPES,
          (Call("replace", refused=(ValueError, "no common wire format for mysql → this destination (it accepts: "
                                                "binary COPY, PG text). Columns of route_my_types its wire format "
                                                "can't carry: raw (blob) — cast them in a source view. Other causes: "
                                                "a column type excluded from a lane, or gcs:// without "
                                                "format=parquet — see \"Types by destination\" in the README")),),
          same_rows=False, note="blob"),
]

# ---- postgres and mysql -> clickhouse: a database of the local ClickHouse
# peer, read back with its own SQL. RowBinary unless a column has no RowBinary
# form (an array), which sends the PostgreSQL source to the PG text lane.
ENDPOINTS["clickhouse"] = "ch_endpoint"

_PG_CH = Table(
    name="route_pg_ch",
    columns=(("id", "bigint"), ("amount", "numeric(30,10)"), ("note", "text"), ("at", "timestamptz"),
             ("flag", "boolean"), ("day", "date"), ("ratio", "double precision"), ("u", "uuid")),
    key=("id",),
    rows=((1, "12345678901234567890.0123456789", "it's\ta \"test\"\n\\", "2024-01-01 00:00:00+00", True,
           "2024-02-29", 0.1, "00000000-0000-0000-0000-000000000001"),
          (2, None, None, "2000-01-01 00:00:00+00", None, None, None, None),
          (3, "-1", "é ✓ 😀", "1970-01-01 00:00:00.000001+00", False, "1900-01-01", -1.5e300,
           "ffffffff-ffff-ffff-ffff-ffffffffffff")),
)
_PG_CH_MORE = Insert(rows=((4, "4.5", "four", "2024-02-01 00:00:00+00", True, "2024-02-01", 4.0, None),
                           (5, "5.5", None, "2024-03-01 00:00:00+00", None, None, None, None)))
_PG_CH_TEXT = Table(name="route_pg_ch_text", columns=(("id", "bigint"), ("tags", "text[]")), key=("id",),
                    rows=((1, ["a", None]), (2, None)))
_MY_CH = Table(
    name="route_my_ch",
    columns=(("id", "bigint"), ("amount", "numeric(12,2)"), ("note", "text"), ("at", "timestamp"),
             ("day", "date")),
    key=("id",),
    rows=((1, "1234567890.12", "it's\ta \"test\"\n\\", "2024-01-01 00:00:00", "2024-02-29"),
          (2, None, None, "2000-01-01 00:00:00", None),
          (3, "-1.00", "é ✓ 😀", "1970-01-01 00:00:00.000001", "1900-01-01")),
)
_MY_CH_MORE = Insert(rows=((4, "4.50", "four", "2024-02-01 00:00:00", "2024-02-01"),
                           (5, "5.50", None, "2024-03-01 00:00:00", None)))
_CH_MERGE = (ValueError, "merge is not supported for ClickHouse destinations yet — use append, or replace with a "
                         "ReplacingMergeTree downstream")
ROUTES += [
    Route("postgres", "clickhouse", "RowBinary", _PG_CH,
          (Call("replace", rows=3), Call("replace", {"parallel": 1}, rows=3, lanes=1))),
    Route("postgres", "clickhouse", "RowBinary", _PG_CH,
          (Call("replace", rows=3), _PG_CH_MORE, Call("append", rows=2)), note="by key"),
    Route("postgres", "clickhouse", "RowBinary", _PG_CH,
          (Call("append", {"cursor": "at"}, rows=3), _PG_CH_MORE, Call("append", {"cursor": "at"}, rows=2)),
          note="first append creates"),
    Route("postgres", "clickhouse", "PG text", _PG_CH_TEXT, (Call("replace", rows=2),), same_rows=False,
          note="array"),
    Route("postgres", "clickhouse", "refused", _PG_CH, (Call("merge", refused=_CH_MERGE),), same_rows=False,
          note="merge"),
    Route("mysql", "clickhouse", "RowBinary", _MY_CH,
          (Call("replace", rows=3), Call("replace", {"parallel": 1}, rows=3, lanes=1))),
    Route("mysql", "clickhouse", "RowBinary", _MY_CH,
          (Call("replace", rows=3), _MY_CH_MORE, Call("append", rows=2)), note="by key"),
    Route("mysql", "clickhouse", "RowBinary", _MY_CH,
          (Call("append", {"cursor": "at"}, rows=3), _MY_CH_MORE, Call("append", {"cursor": "at"}, rows=2)),
          note="by datetime"),
    Route("mysql", "clickhouse", "refused", _MY_CH, (Call("merge", refused=_CH_MERGE),), same_rows=False,
          note="merge"),
]

# ---- clickhouse -> clickhouse: a second table of the same database (dest_table).
_CH_CH = Table(
    name="route_ch_ch",
    columns=(("id", "bigint"), ("amount", "numeric(30,10)"), ("note", "text"), ("at", "timestamptz"),
             ("flag", "boolean"), ("day", "date"), ("ratio", "double precision"), ("u", "uuid")),
    key=("id",),
    rows=((1, "12345678901234567890.0123456789", "it's\ta \"test\"\n\\", "2024-01-01 00:00:00", True,
           "2024-02-29", 0.1, "00000000-0000-0000-0000-000000000001"),
          (2, None, None, "2000-01-01 00:00:00", None, None, None, None),
          (3, "-1", "é ✓ 😀", "1970-01-01 00:00:00.000001", False, "1900-01-01", -1.5e300,
           "ffffffff-ffff-ffff-ffff-ffffffffffff")),
)
_CH_CH_MORE = Insert(rows=((4, "4.5", "four", "2024-02-01 00:00:00", True, "2024-02-01", 4.0, None),
                           (5, "5.5", None, "2024-03-01 00:00:00", None, None, None, None)))
_CH_CH_OPTS = {"dest_table": "route_ch_ch_copy"}
ROUTES += [
    Route("clickhouse", "clickhouse", "RowBinary", _CH_CH,
          (Call("replace", _CH_CH_OPTS, rows=3), Call("replace", {**_CH_CH_OPTS, "parallel": 1}, rows=3, lanes=1))),
    Route("clickhouse", "clickhouse", "RowBinary", _CH_CH,
          (Call("replace", _CH_CH_OPTS, rows=3), _CH_CH_MORE, Call("append", _CH_CH_OPTS, rows=2)), note="by key"),
    Route("clickhouse", "clickhouse", "RowBinary", _CH_CH,
          (Call("append", {**_CH_CH_OPTS, "cursor": "at"}, rows=3), _CH_CH_MORE,
           Call("append", {**_CH_CH_OPTS, "cursor": "at"}, rows=2)), note="first append creates"),
    Route("clickhouse", "clickhouse", "refused", _CH_CH, (Call("merge", _CH_CH_OPTS, refused=_CH_MERGE),),
          same_rows=False, note="merge"),
]


# ---- postgres and mysql -> s3: Parquet objects under the prefix "route/" of
# the local S3 peer's bucket; a table's rows are those its parts hold.
ENDPOINTS["s3"] = "s3_endpoint"

_PG_S3 = Table(
    name="route_pg_s3",
    columns=(("id", "bigint"), ("amount", "numeric(30,10)"), ("note", "text"), ("at", "timestamptz"),
             ("raw", "bytea"), ("flag", "boolean"), ("day", "date"), ("ratio", "double precision")),
    key=("id",),
    rows=((1, "12345678901234567890.0123456789", "it's\ta \"test\"\n,", "2024-01-01 00:00:00+00", b"\x00\xff",
           True, "2024-02-29", 0.1),
          (2, None, None, None, None, None, None, None),
          (3, "-1", "é ✓ 😀", "1970-01-01 00:00:00.000001+00", b"", False, "1000-01-01", -1.5e300)),
)
_FILE_NO_STATE = (ValueError, "append/merge are not supported by this destination yet — use mode='replace'")
ROUTES += [
    Route("postgres", "s3", "binary COPY", _PG_S3,
          (Call("replace", rows=3), Call("replace", {"parallel": 1}, rows=3, lanes=1))),
    Route("postgres", "s3", "refused", _PG_S3,
          (Call("append", {"cursor": "id"}, refused=_FILE_NO_STATE),), same_rows=False, note="append"),
    Route("mysql", "s3", "binary COPY", _MY_TYPES,
          (Call("replace", rows=3), Call("replace", {"parallel": 1}, rows=3, lanes=1))),
    Route("mysql", "s3", "refused", _MY_TYPES,
          (Call("merge", refused=_FILE_NO_STATE),), same_rows=False, note="merge"),
]

# ---- postgres and mysql -> gcs: Parquet objects under the prefix "route/" of
# the local Cloud Storage peer's bucket; a table's rows are those its parts hold.
ENDPOINTS["gcs"] = "gcs_endpoint"

ROUTES += [
    Route("postgres", "gcs", "binary COPY", replace(_PG_S3, name="route_pg_gcs"),
          (Call("replace", rows=3), Call("replace", {"parallel": 1}, rows=3, lanes=1))),
    Route("postgres", "gcs", "refused", replace(_PG_S3, name="route_pg_gcs"),
          (Call("append", {"cursor": "id"}, refused=_FILE_NO_STATE),), same_rows=False, note="append"),
    Route("mysql", "gcs", "binary COPY", _MY_TYPES,
          (Call("replace", rows=3), Call("replace", {"parallel": 1}, rows=3, lanes=1))),
]

# ---- github -> postgres, mysql, bigquery: CSV files of a repository on the
# local GitHub stand-in; every column is text, an empty field NULL.
ENDPOINTS["github"] = "github_endpoint"

_GH_CSV = Table(
    name="route_gh_csv",
    columns=(("id", "text"), ("note", "text"), ("amount", "text")),
    rows=(("1", "it's\ta \"test\"\n,\\", "12.50"), ("2", None, None), ("3", "é ✓ 😀", "-1")),
)
_GH_APPEND = (ValueError, "github files carry no usable incremental cursor — append/merge are not supported; use "
                          "mode='replace'")
ROUTES += [
    Route("github", "postgres", "binary COPY", _GH_CSV,
          (Call("replace", rows=3, lanes=1), Call("replace", {"parallel": 4}, rows=3, lanes=1))),
    Route("github", "postgres", "refused", _GH_CSV,
          (Call("append", {"cursor": "id"}, refused=_GH_APPEND),), same_rows=False, note="append"),
    Route("github", "mysql", "MySQL text", _GH_CSV,
          (Call("replace", rows=3, lanes=1), Call("replace", rows=3, lanes=1))),
    Route("github", "mysql", "refused", _GH_CSV,
          (Call("merge", {"cursor": "id"}, refused=_GH_APPEND),), same_rows=False, note="merge"),
    Route("github", "bigquery", "binary COPY", _GH_CSV,
          (Call("replace", rows=3, lanes=1), Call("replace", rows=3, lanes=1))),
    Route("github", "s3", "binary COPY", _GH_CSV,
          (Call("replace", rows=3, lanes=1), Call("replace", rows=3, lanes=1))),
    Route("github", "s3", "refused", _GH_CSV,
          (Call("append", {"cursor": "id"}, refused=_GH_APPEND),), same_rows=False, note="append"),
]


# ---- github+api -> postgres, mysql and bigquery: the local GitHub's issues.
# The destinations hold the API's columns (id, title, raw, ...), not the
# route's pairs, so the rows are compared by count.
ENDPOINTS["github+api"] = "gh_api_endpoint"

_GH_ISSUES = Table(
    name="issues",
    columns=(("number", "int8"), ("updated_at", "timestamptz")),
    key=("number",),
    rows=((1, "2024-05-01T10:00:00Z"), (2, "2024-05-02T10:00:00Z"), (3, "2024-05-03T10:00:00Z")),
)
_GH_MORE = Insert(rows=((4, "2024-05-04T10:00:00Z"), (5, "2024-05-05T10:00:00.5Z")))
_GH_CURSOR = {"cursor": "updated_at"}
for _dest, _lane in (("postgres", "binary COPY"), ("mysql", "MySQL text"), ("bigquery", "binary COPY")):
    ROUTES += [
        Route("github+api", _dest, _lane, _GH_ISSUES,
              (Call("replace", rows=3, lanes=1), Call("replace", {"parallel": 4}, rows=3, lanes=1)),
              same_rows=False),
        Route("github+api", _dest, _lane, _GH_ISSUES,
              (Call("append", _GH_CURSOR, rows=3), _GH_MORE, Call("append", _GH_CURSOR, rows=2)),
              same_rows=False, note="first append creates"),
    ]
ROUTES += [
    Route("github+api", "s3", "binary COPY", _GH_ISSUES,
          (Call("replace", rows=3, lanes=1), Call("replace", {"parallel": 4}, rows=3, lanes=1)), same_rows=False),
    Route("github+api", "s3", "refused", _GH_ISSUES,
          (Call("append", _GH_CURSOR, refused=(ValueError, "append/merge are not supported by this destination yet — "
                                                           "use mode='replace'")),),
          same_rows=False, note="append"),
    # Merge takes the object at the watermark again.
    Route("github+api", "postgres", "binary COPY", _GH_ISSUES,
          (Call("merge", _GH_CURSOR, rows=3), _GH_MORE, Call("merge", _GH_CURSOR, rows=3)),
          same_rows=False, note="merge"),
]


# ---- gsheets -> postgres, mysql, bigquery: each table a tab of the local
# Sheets peer, its columns all text; the destination takes every cell as
# the sheet shows it.
ENDPOINTS["gsheets"] = "gs_endpoint"

_GS = Table(
    name="route gs",
    columns=(("id", "text"), ("Amount", "text"), ("note", "text"), ("at", "text")),
    rows=(("1", "12,345.60", "it's\ta \"test\"\n\\,", "2024-01-01 00:00:00"),
          ("2", None, "  two blanks  ", None),
          ("3", "-1", "é ✓ 😀", "=SUM(A1)")),
)
_GS_MORE = Insert(rows=(("4", "4.5", "four", "2024-02-01"), ("5", None, None, None)))
_GS_NO_CURSOR = (ValueError, "google sheets carry no usable incremental cursor — append/merge are not supported; "
                             "use mode='replace'")
ROUTES += [
    Route("gsheets", "postgres", "binary COPY", _GS,
          (Call("replace", rows=3, lanes=1), _GS_MORE, Call("replace", rows=5, lanes=1))),
    Route("gsheets", "postgres", "refused", _GS,
          (Call("append", {"cursor": "at"}, refused=_GS_NO_CURSOR),), same_rows=False, note="append"),
    Route("gsheets", "postgres", "refused", _GS,
          (Call("merge", {"cursor": "at"}, refused=_GS_NO_CURSOR),), same_rows=False, note="merge"),
    Route("gsheets", "mysql", "MySQL text", _GS,
          (Call("replace", rows=3, lanes=1), _GS_MORE, Call("replace", rows=5, lanes=1))),
    Route("gsheets", "bigquery", "binary COPY", _GS,
          (Call("replace", rows=3, lanes=1), _GS_MORE, Call("replace", rows=5, lanes=1))),
    Route("gsheets", "s3", "binary COPY", _GS,
          (Call("replace", rows=3, lanes=1), _GS_MORE, Call("replace", rows=5, lanes=1))),
]

# ---- gsheets, github and github+api -> clickhouse and gcs: what append and
# merge do. The API's issues append by their time stamp into ClickHouse, which
# refuses merge as from every source; Cloud Storage keeps no watermark; the tab
# and the file have no cursor, whatever the destination.
ROUTES += [
    Route("github+api", "clickhouse", "RowBinary", _GH_ISSUES,
          (Call("append", _GH_CURSOR, rows=3), _GH_MORE, Call("append", _GH_CURSOR, rows=2)),
          same_rows=False, note="first append creates"),
    Route("github+api", "clickhouse", "refused", _GH_ISSUES,
          (Call("merge", _GH_CURSOR, refused=_CH_MERGE),), same_rows=False, note="merge"),
]
for _source, _table, _dest, _refusal in (
        ("gsheets", _GS, "clickhouse", _GS_NO_CURSOR),
        ("gsheets", _GS, "gcs", _GS_NO_CURSOR),
        ("github", _GH_CSV, "clickhouse", _GH_APPEND),
        ("github", _GH_CSV, "gcs", _GH_APPEND),
        ("github+api", _GH_ISSUES, "gcs", _FILE_NO_STATE)):
    ROUTES += [Route(_source, _dest, "refused", _table,
                     (Call(_mode, {"cursor": _table.columns[-1][0]}, refused=_refusal),), same_rows=False)
               for _mode in ("append", "merge")]

# ---- postgres and mysql -> iceberg: a namespace of the local REST catalog,
# its files in the S3 peer; read back with the equality deletes applied.
ENDPOINTS["iceberg"] = "iceberg_endpoint"

_PG_ICE = Table(
    name="route_pg_ice",
    columns=(("id", "bigint"), ("amount", "numeric(30,10)"), ("note", "text"), ("at", "timestamptz"),
             ("flag", "boolean"), ("day", "date"), ("ratio", "double precision")),
    key=("id",),
    rows=((1, "12345678901234567890.0123456789", "it's\ta \"test\"\n", "2024-01-01 00:00:00+00", True, "2024-02-29",
           0.1),
          (2, None, None, None, None, None, None),
          (3, "-1", "é ✓ 😀", "1970-01-01 00:00:00.000001+00", False, "1000-01-01", -1.5e300)),
)
_PG_ICE_MORE = Insert(rows=((4, "4.5", "four", "2024-02-01 00:00:00+00", True, "2024-02-01", 4.0),
                            (5, "5.5", None, "2024-03-01 00:00:00+00", None, None, None)))
_MY_ICE = Table(
    name="route_my_ice",
    columns=(("id", "bigint"), ("amount", "numeric(12,2)"), ("note", "text"), ("at", "timestamp")),
    key=("id",),
    rows=((1, "1234567890.12", "it's\ta \"test\"\n\\", "2024-01-01 00:00:00"),
          (2, None, None, None),
          (3, "-1.00", "é ✓ 😀", "1970-01-01 00:00:00.000001")),
)
_MY_ICE_MORE = Insert(rows=((4, "4.50", "four", "2024-02-01 00:00:00"), (5, "5.50", None, "2024-03-01 00:00:00")))
ROUTES += [
    Route("postgres", "iceberg", "binary COPY", _PG_ICE,
          (Call("replace", {"parallel": 8}, rows=3), Call("replace", {"parallel": 1}, rows=3, lanes=1))),
    Route("postgres", "iceberg", "binary COPY", _PG_ICE,
          (Call("replace", rows=3), _PG_ICE_MORE, Call("append", {"cursor": "at"}, rows=2)), note="after replace"),
    Route("postgres", "iceberg", "binary COPY", _PG_ICE,
          (Call("merge", rows=3), _PG_ICE_MORE, Call("merge", rows=3)), note="first merge replaces"),
    Route("mysql", "iceberg", "binary COPY", _MY_ICE,
          (Call("replace", rows=3), Call("replace", {"parallel": 1}, rows=3, lanes=1))),
    Route("mysql", "iceberg", "binary COPY", _MY_ICE,
          (Call("append", {"cursor": "at"}, rows=3), _MY_ICE_MORE, Call("append", {"cursor": "at"}, rows=2)),
          note="by datetime"),
    Route("mysql", "iceberg", "binary COPY", _MY_ICE,
          (Call("merge", rows=3), _MY_ICE_MORE, Call("merge", rows=3)), note="merge"),
    # The web sources: their columns all text (the files, the tabs) or the API's.
    Route("github", "iceberg", "binary COPY", _GH_CSV,
          (Call("replace", rows=3, lanes=1), Call("replace", rows=3, lanes=1))),
    Route("gsheets", "iceberg", "binary COPY", _GS,
          (Call("replace", rows=3, lanes=1), _GS_MORE, Call("replace", rows=5, lanes=1))),
    Route("github+api", "iceberg", "binary COPY", _GH_ISSUES,
          (Call("append", _GH_CURSOR, rows=3), _GH_MORE, Call("append", _GH_CURSOR, rows=2)),
          same_rows=False, note="first append creates"),
]


def test_rows_name_known_routes_and_forms():
    for r in ROUTES:
        assert r.dest in ROUTE_TABLE.get(r.source, ()), r.id
        assert r.lane in LANE_FORMS + ("refused",), r.id
        assert any(isinstance(s, Call) for s in r.steps), r.id


def _ready(route: Route) -> bool:
    return route.source in ENDPOINTS and route.dest in ENDPOINTS


@pytest.mark.parametrize("route", [r for r in ROUTES if _ready(r)], ids=lambda r: r.id)
def test_route(route: Route, request):
    import _quarry

    src = request.getfixturevalue(ENDPOINTS[route.source])
    dst = request.getfixturevalue(ENDPOINTS[route.dest])
    src.create(route.table)
    for step in route.steps:
        if isinstance(step, Insert):
            src.insert(route.table, step.rows)
            continue
        if step.refused is not None:
            exc_type, text = step.refused
            with pytest.raises(exc_type) as caught:
                _quarry.transfer(src.url(), dst.url(), route.table.name, mode=step.mode, **step.options)
            assert str(caught.value) == text
            continue
        rows, _elapsed_ms, lanes = _quarry.transfer(
            src.url(), dst.url(), route.table.name, mode=step.mode, **step.options)
        if step.rows is not None:
            assert rows == step.rows
        if step.lanes is not None:
            assert lanes == step.lanes
    if route.same_rows:
        last = [s for s in route.steps if isinstance(s, Call)][-1]
        dest_name = last.options.get("dest_table", route.table.name)
        assert dst.rows(dest_name) == src.rows(route.table.name)
