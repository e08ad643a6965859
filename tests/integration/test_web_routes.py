"""The web sources (a Sheets tab, a CSV file of a repository, a table of the
GitHub REST API) into ClickHouse and Cloud Storage: every column shape each
source gives lands exactly, read back through the destination (ClickHouse
over its HTTP interface, Cloud Storage's Parquet objects with pyarrow); a
second replace leaves the second run's rows; Cloud Storage without
format=parquet is refused before anything is written; a multi-table call
runs as on the other routes of these sources."""
from __future__ import annotations

import datetime as dt
import json
from types import SimpleNamespace

import pytest

import _quarry
from support.fixtures_ch import ch_table_rows
from support.fixtures_gcs import read_parts
from support.fixtures_github_files import GithubFilesEndpoint
from support.github import item

UTC = dt.timezone.utc
LONG = "long text " + "é✓" * 20000

# A table of text cells as the tab and the file hold them (None: an empty
# cell): quotes, separators, line breaks, text outside ASCII, long text,
# numbers as text (a leading zero, a sign, an exponent, a formula stays text).
FIRST = [
    ("1", 'it\'s "quoted", with a comma; and \\ a backslash', "12.50"),
    ("2", None, None),
    ("3", "two\nlines\r\nand\ta tab", "-0.001"),
    ("4", "é ✓ 😀", "00042"),
    ("5", LONG, "1e308"),
    ("6", "  blanks kept  ", "=SUM(A1)"),
]
SECOND = [("7", "the second run", "7"), ("8", None, "")]
COLUMNS = ("id", "note", "amount")


def cells_of(rows) -> list[tuple]:
    return sorted((tuple(None if v in (None, "") else v for v in r) for r in rows), key=repr)


def at(day: int) -> str:
    return f"2024-05-{day:02d}T10:00:00Z"


def issues(first: bool) -> list[dict]:
    """Issues whose texts, labels, counts and times take every shape the API table gives."""
    if not first:
        return [item("issues", 9, at(9), title="the second run", body=None)]
    return [
        item("issues", 1, at(1), title='quotes " and \\ and, commas', body="two\nlines\ttab",
             labels=[{"name": "bug", "color": "f00"}], comments=7, closed_at=at(2)),
        item("issues", 2, at(2), title="é ✓ 😀", body=LONG),
        item("issues", 3, at(3), title="", body=None, created_at="2024-05-03T12:00:00+02:00"),
        item("issues", 4, at(4), title="a pull request", pull_request={"url": "x"}),
    ]


def issue_rows(objects: list[dict]) -> list[tuple]:
    """(id, number, title, body, labels, comments, created_at, closed_at) as the table holds them."""
    def when(text):
        return None if text is None else dt.datetime.fromisoformat(text.replace("Z", "+00:00")).astimezone(UTC)

    return sorted((o["id"], o["number"], o["title"], o["body"], o["labels"], o["comments"], when(o["created_at"]),
                   when(o["closed_at"])) for o in objects if "pull_request" not in o)


def issue_projection(rows: list[dict]) -> list[tuple]:
    out = []
    for r in rows:
        labels = json.loads(r["labels"]) if isinstance(r["labels"], str) else r["labels"]
        out.append((r["id"], r["number"], r["title"], r["body"], labels, r["comments"], r["created_at"],
                    r["closed_at"]))
    return sorted(out)


class Sheets:
    kind = "gsheets"

    def __init__(self, peer):
        self.peer = peer
        self.tabs = {}

    def url(self) -> str:
        return self.peer.url("web")

    def load(self, name: str, first: bool) -> list[tuple]:
        rows = FIRST if first else SECOND
        cells = [list(COLUMNS)] + [["" if v is None else v for v in r] for r in rows]
        if name not in self.tabs:
            self.tabs[name] = self.peer.add("web", name, cells)
        else:
            with self.peer.lock:
                self.tabs[name].cells = cells
        return cells_of(rows)


class Files:
    kind = "github"

    def __init__(self, peer, monkeypatch):
        self.endpoint = GithubFilesEndpoint(peer, monkeypatch)

    def url(self) -> str:
        return self.endpoint.url()

    def load(self, name: str, first: bool) -> list[tuple]:
        rows = FIRST if first else SECOND
        self.endpoint.create(SimpleNamespace(name=name, columns=[(c, "text") for c in COLUMNS], rows=rows))
        return cells_of(rows)


class Api:
    kind = "github+api"

    def __init__(self, session):
        self.session = session

    def url(self) -> str:
        return "github+api://acme/web"

    def load(self, name: str, first: bool) -> list[tuple]:
        assert name == "issues"
        objects = issues(first)
        self.session.repo("acme", "web", items={"issues": objects, "labels": [item("labels", 1, at(1))]})
        return issue_rows(objects)


@pytest.fixture
def web_source(request, monkeypatch):
    kind = request.param
    if kind == "gsheets":
        return Sheets(request.getfixturevalue("sheets"))
    if kind == "github":
        return Files(request.getfixturevalue("github_files_peer"), monkeypatch)
    return Api(request.getfixturevalue("github"))


class ChDest:
    def __init__(self, peer, db: str):
        self.peer, self.db = peer, db

    def url(self) -> str:
        return self.peer.url(self.db)

    def rows(self, name: str, api: bool) -> list[tuple]:
        rows = ch_table_rows(self.peer, self.db, name)
        if not api:
            return sorted(rows, key=repr)
        cols = [line.split("\t")[0] for line in self.peer.sql(
            f"SELECT name FROM system.columns WHERE database = '{self.db}' AND table = '{name}' ORDER BY position "
            "FORMAT TabSeparatedRaw", self.db).splitlines() if line]
        return issue_projection([dict(zip(cols, r)) for r in rows])


class GcsDest:
    def __init__(self, peer):
        self.peer = peer

    def url(self) -> str:
        return self.peer.url("web/", format="parquet")

    def rows(self, name: str, api: bool) -> list[tuple]:
        table = read_parts(self.peer, f"web/{name}/")
        if table is None:
            return []
        if api:
            return issue_projection(table.to_pylist())
        return sorted(zip(*(c.to_pylist() for c in table.columns)), key=repr)


@pytest.fixture
def web_dest(request):
    if request.param == "clickhouse":
        return ChDest(request.getfixturevalue("clickhouse"), request.getfixturevalue("ch_db"))
    return GcsDest(request.getfixturevalue("gcs"))


ROUTES = [(s, d) for s in ("gsheets", "github", "github+api") for d in ("clickhouse", "gcs")]


def table_of(source) -> str:
    return "issues" if source.kind == "github+api" else "shapes"


@pytest.mark.parametrize("web_source,web_dest", ROUTES, indirect=True, ids=[f"{s}->{d}" for s, d in ROUTES])
def test_every_shape_lands_exactly_and_a_second_replace_leaves_its_rows(web_source, web_dest):
    name = table_of(web_source)
    api = web_source.kind == "github+api"
    for first in (True, False):
        want = web_source.load(name, first)
        rows, _ms, lanes = _quarry.transfer(web_source.url(), web_dest.url(), name, parallel=4)
        # One lane whatever the worker count: the tab, the file, the API's list.
        assert (rows, lanes) == (len(want), 1)
        assert web_dest.rows(name, api) == want


@pytest.mark.parametrize("web_source", ["gsheets", "github", "github+api"], indirect=True)
def test_cloud_storage_without_parquet_is_refused_before_anything_is_written(web_source, gcs):
    name = table_of(web_source)
    web_source.load(name, True)
    for url in (gcs.url("web/"), gcs.url("web/", format="csv")):
        with pytest.raises(ValueError) as refused:
            _quarry.transfer(web_source.url(), url, name)
        text = str(refused.value)
        # Every column of these sources travels typed, never as PostgreSQL's text.
        assert text.startswith(f"no common wire format for {web_source.kind} → this destination (it accepts: "
                               "PG text). Other causes: "), text
        assert "gcs:// without format=parquet" in text
    assert gcs.objects() == {}
    assert not gcs.uploads.sessions


@pytest.mark.parametrize("web_dest", ["clickhouse", "gcs"], indirect=True)
@pytest.mark.parametrize("web_source", ["gsheets", "github", "github+api"], indirect=True)
def test_several_tables_in_one_call(web_source, web_dest):
    if web_source.kind == "github+api":
        web_source.load("issues", True)
        names, kwargs = ["issues", "labels"], {"tables": ["issues", "labels"]}
    else:
        names, kwargs = ["a", "b"], {}
        for n in names:
            web_source.load(n, n == "a")
    _ms, _parallel, results = _quarry.transfer_many(web_source.url(), web_dest.url(), **kwargs)
    got = {r[0]: (r[1], r[3], r[4]) for r in results}
    if web_source.kind == "github+api":
        assert got == {"issues": (3, 1, None), "labels": (1, 1, None)}
        assert web_dest.rows("issues", True) == issue_rows(issues(True))
    else:
        assert got == {"a": (len(FIRST), 1, None), "b": (len(SECOND), 1, None)}
        assert web_dest.rows("a", False) == cells_of(FIRST)
        assert web_dest.rows("b", False) == cells_of(SECOND)
