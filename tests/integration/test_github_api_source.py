"""The github+api source through the module, from the local GitHub
(support.github) into the private PostgreSQL and MariaDB servers and the
BigQuery peer: the ten tables, values that each lane form must carry, the
incremental runs from the stored watermark, and the URL refusals."""
from __future__ import annotations

import datetime as dt
import json
import urllib.parse

import psycopg
import pytest

from support.fixtures_bq_dst import dataset_url
from support.fixtures_bq_dst import reset as bq_reset
from support.github import item

UTC = dt.timezone.utc
DS = "gh"
TABLES = ("issues", "pull_requests", "commits", "stargazers", "releases", "issue_comments", "workflow_runs",
          "branches", "tags", "labels")
# table -> the peer's list endpoint
LISTS = {"issues": "issues", "pull_requests": "pulls", "commits": "commits", "stargazers": "stargazers",
         "releases": "releases", "issue_comments": "issues/comments", "workflow_runs": "actions/runs",
         "branches": "branches", "tags": "tags", "labels": "labels"}


def at(day: int, hour: int = 10) -> str:
    return f"2024-05-{day:02d}T{hour:02d}:00:00Z"


def fill(github, n: int = 3, issues: list | None = None) -> None:
    """acme/widgets with `n` objects in every list, and the issues given."""
    items = {path: [item(path, i, at(i)) for i in range(1, n + 1)] for path in LISTS.values()}
    if issues is not None:
        items["issues"] = issues
    github.repo("acme", "widgets", items=items)


def special_issues() -> list:
    """Issues with the values that test every lane form, and a pull request."""
    return [
        item("issues", 1, at(1), title="nul\x00here", body="tab\there\nnewline",
             labels=[{"name": "bug", "color": "f00"}]),
        item("issues", 2, at(2), title="look-alike", body="\\u0000 stays text", closed_at=at(3), comments=7),
        item("issues", 3, at(3), title="plus", created_at="2024-05-03T12:00:00+02:00"),
        item("issues", 4, at(4), title="a pull request", pull_request={"url": "x"}),
    ]


@pytest.fixture
def pgdb(pg):
    pg.create_database("gh_dst")
    with pg.connect(db="gh_dst") as conn:
        conn.execute("DROP SCHEMA IF EXISTS public CASCADE")
        conn.execute("CREATE SCHEMA public")
    return pg


def pg_rows(pg, sql: str) -> list[tuple]:
    return pg.execute(sql, db="gh_dst")


def pg_url(pg) -> str:
    return pg.url(db="gh_dst")


def test_every_table_into_postgres(github, pgdb):
    import _quarry

    fill(github, issues=special_issues())
    _ms, _parallel, results = _quarry.transfer_many("github+api://acme/widgets", pg_url(pgdb), tables=list(TABLES))
    by_table = {r[0]: r for r in results}
    assert set(by_table) == set(TABLES)
    for table, rows, _ms, lanes, error in results:
        assert error is None, (table, error)
        assert lanes == 1, table
        assert rows == 3, table  # issues: the pull request is not one
        assert pg_rows(pgdb, f'SELECT count(*) FROM "{table}"') == [(rows,)]

    got = pg_rows(pgdb, "SELECT id, number, title, labels, comments, created_at, closed_at, body, raw "
                        "FROM issues ORDER BY id")
    assert [(r[0], r[1], r[2]) for r in got] == [(10001, 1, "nulhere"), (10002, 2, "look-alike"), (10003, 3, "plus")]
    assert got[0][3] == [{"name": "bug", "color": "f00"}]
    assert got[0][7] == "tab\there\nnewline"
    assert got[0][8]["title"] == "nulhere"
    assert got[1][4] == 7 and got[1][6] == dt.datetime(2024, 5, 3, 10, tzinfo=UTC)
    # A literal backslash and "u0000" is text, and jsonb keeps it.
    assert got[1][7] == "\\u0000 stays text" and got[1][8]["body"] == "\\u0000 stays text"
    assert got[2][5] == dt.datetime(2024, 5, 3, 10, tzinfo=UTC)
    assert pg_rows(pgdb, "SELECT issue_number FROM issue_comments ORDER BY id") == [(1,), (2,), (3,)]
    assert pg_rows(pgdb, "SELECT sha, committed_at FROM commits ORDER BY committed_at")[0][1] == \
        dt.datetime(2024, 5, 1, 10, tzinfo=UTC)
    assert pg_rows(pgdb, "SELECT count(*) FROM workflow_runs WHERE raw->>'name' = 'ci'") == [(3,)]


def _projection(rows) -> list[tuple]:
    """(id, title, created_at as UTC, closed_at, labels) in one form for every destination."""
    out = []
    for r in rows:
        created, closed = r[2], r[3]
        if isinstance(created, dt.datetime) and created.tzinfo is None:
            created = created.replace(tzinfo=UTC)
        if isinstance(closed, dt.datetime) and closed.tzinfo is None:
            closed = closed.replace(tzinfo=UTC)
        labels = json.loads(r[4]) if isinstance(r[4], str) else r[4]
        out.append((int(r[0]), r[1], created, closed, labels))
    return sorted(out)


def test_same_contents_in_mariadb_and_bigquery(github, pgdb, mariadb, bq_peer):
    import _quarry

    fill(github, issues=special_issues())
    src = "github+api://acme/widgets"
    mariadb.create_database("gh_dst")
    bq_reset(bq_peer, DS)
    for dst in (pg_url(pgdb), mariadb.url(db="gh_dst"), dataset_url(bq_peer, DS)):
        rows, _ms, lanes = _quarry.transfer(src, dst, "issues")
        assert (rows, lanes) == (3, 1), dst

    cols = "id, title, created_at, closed_at, labels"
    want = _projection(pg_rows(pgdb, f"SELECT {cols} FROM issues"))
    # MariaDB keeps the NUL of a text as it came: the MySQL text lane writes it escaped.
    my = _projection(mariadb.execute(f"SELECT {cols} FROM issues", db="gh_dst"))
    assert [r[0] for r in my] == [r[0] for r in want]
    assert my[0][1] == "nul\x00here" and my[1:] and [r[1:] for r in my[1:]] == [r[1:] for r in want[1:]]
    assert my[0][2:] == want[0][2:]
    bq = _projection(bq_peer.fetch(f'SELECT {cols} FROM "{DS}"."issues"'))
    assert bq == want
    # Every table lands on MariaDB through the MySQL text lane.
    _ms, _p, results = _quarry.transfer_many(src, mariadb.url(db="gh_dst"), tables=list(TABLES))
    assert sorted((t, e) for t, _r, _m, _l, e in results) == sorted((t, None) for t in TABLES)


def _since_of(github) -> list:
    """The since parameter of each issues page request in creation order
    (not the read of what changed meanwhile), None where it had none."""
    out = []
    for _server, _method, path, _auth, _accept in github.requests():
        parts = urllib.parse.urlsplit(path)
        query = urllib.parse.parse_qs(parts.query)
        if parts.path.endswith("/issues") and query.get("sort") == ["created"]:
            out.append(query.get("since", [None])[0])
    return out


@pytest.mark.parametrize("mode", ["append", "merge"])
def test_incremental_issues_from_the_watermark(github, pgdb, mode):
    import _quarry

    src, dst = "github+api://acme/widgets", pg_url(pgdb)
    first = [item("issues", n, at(n)) for n in (1, 2, 3)]
    fill(github, issues=first)
    rows, _ms, _lanes = _quarry.transfer(src, dst, "issues", mode=mode, cursor="updated_at")
    assert rows == 3
    assert _since_of(github) == [None]
    wm1 = pg_rows(pgdb, "SELECT watermark FROM _quarry_state WHERE dest_table = 'public.issues'")
    assert len(wm1) == 1 and wm1[0][0].startswith("2024-05-03 10:00:00")

    # One newer issue, one changed; the others stay as they were.
    github.reset()
    changed = item("issues", 2, at(2), title="changed", updated_at="2024-05-05T10:00:00.250Z")
    fill(github, issues=[first[0], changed, first[2], item("issues", 4, at(4))])
    rows, _ms, _lanes = _quarry.transfer(src, dst, "issues", mode=mode, cursor="updated_at")
    assert _since_of(github) == ["2024-05-03T10:00:00Z"]
    # append drops the object at the watermark (">"), merge takes it again (">=").
    assert rows == (2 if mode == "append" else 3)
    titles = pg_rows(pgdb, "SELECT number, title FROM issues ORDER BY number, title")
    if mode == "merge":
        assert titles == [(1, "issue 1"), (2, "changed"), (3, "issue 3"), (4, "issue 4")]
    else:
        assert titles == [(1, "issue 1"), (2, "changed"), (2, "issue 2"), (3, "issue 3"), (4, "issue 4")]
    wm2 = pg_rows(pgdb, "SELECT watermark FROM _quarry_state WHERE dest_table = 'public.issues'")
    assert wm2[0][0].startswith("2024-05-05 10:00:00.25")


def test_incremental_append_into_mariadb(github, mariadb):
    import _quarry

    src = "github+api://acme/widgets"
    mariadb.create_database("gh_inc")
    dst = mariadb.url(db="gh_inc")
    fill(github)
    assert _quarry.transfer(src, dst, "issue_comments", mode="append", cursor="updated_at")[0] == 3
    github.reset()
    fill(github, n=5)
    assert _quarry.transfer(src, dst, "issue_comments", mode="append", cursor="updated_at")[0] == 2
    assert mariadb.execute("SELECT count(*) FROM issue_comments", db="gh_inc") == [(5,)]


def test_tables_without_a_cursor_are_refused_in_append(github, pgdb):
    """The first append reads the whole table; from the stored watermark on,
    only a table with a since filter, on its own cursor, is read."""
    import _quarry

    fill(github)
    src, dst = "github+api://acme/widgets", pg_url(pgdb)
    cases = [("pull_requests", "updated_at",
              "github+api 'pull_requests' can't sync incrementally — its API has no server-side since filter; use "
              "mode='replace' (incremental entities: issues, issue_comments, commits)"),
             ("commits", "authored_at", 'github+api \'commits\' syncs incrementally on committed_at — pass '
                                        'cursor="committed_at"')]
    for table, cursor, message in cases:
        assert _quarry.transfer(src, dst, table, mode="append", cursor=cursor)[0] == 3
        github.reset()
        with pytest.raises(ValueError) as caught:
            _quarry.transfer(src, dst, table, mode="append", cursor=cursor)
        assert str(caught.value) == message
        # The repository lookup only: no page was read.
        assert [r[2] for r in github.requests()] == ["/repos/acme/widgets"]
        assert pg_rows(pgdb, f"SELECT count(*) FROM {table}") == [(3,)]


def test_a_timestamp_that_is_not_rfc3339_fails_the_run(github, pgdb):
    import _quarry

    fill(github, issues=[item("issues", 1, at(1)), item("issues", 2, at(2), created_at="2024-05-02")])
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer("github+api://acme/widgets", pg_url(pgdb), "issues")
    assert "github+api timestamp '2024-05-02'" in str(caught.value)
    assert pg_rows(pgdb, "SELECT to_regclass('public.issues')") == [(None,)]


# A destination nothing listens at: the source's refusals come before it is
# opened.
_NOWHERE = "postgres://u@127.0.0.1:1/db"


@pytest.mark.parametrize("url, message", [
    ("github+api://./widgets", "github+api url: '.' is not an owner or repository name: github+api://<owner>/<repo>"),
    ("github+api://acme", "github+api url needs exactly owner/repo: github+api://<owner>/<repo>"),
    ("github+api://acme/widgets?token=abc",
     "unknown github+api url parameter 'token' (auth goes in the GITHUB_TOKEN env var, never the url)"),
])
def test_url_refusals(github, url, message):
    import _quarry

    with pytest.raises(ValueError) as caught:
        _quarry.transfer(url, _NOWHERE, "issues")
    assert str(caught.value) == message
    assert github.requests() == []


def test_plain_http_base_only_on_loopback(github, monkeypatch):
    import _quarry

    monkeypatch.setenv("QUARRY_GITHUB_API_URL", "http://example.com:8080")
    with pytest.raises(ValueError) as caught:
        _quarry.transfer("github+api://acme/widgets", _NOWHERE, "issues")
    assert "QUARRY_GITHUB_API_URL" in str(caught.value)


def test_an_object_without_its_key_is_refused_on_mysql(github, pgdb, mariadb):
    import _quarry

    mariadb.create_database("gh_key")
    dst = mariadb.url(db="gh_key")
    fill(github)
    assert _quarry.transfer("github+api://acme/widgets", dst, "issues")[0] == 3
    keyless = item("issues", 9, at(9))
    del keyless["id"]
    fill(github, issues=[item("issues", 1, at(1)), keyless])
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer("github+api://acme/widgets", dst, "issues")
    assert "github+api issues: object missing its key field 'id' — refusing to load a coerced key" in \
        str(caught.value)
    # The destination as it was.
    assert mariadb.execute("SELECT count(*) FROM issues", db="gh_key") == [(3,)]
    # PostgreSQL gets the NULL and decides: the table it creates has no key.
    assert _quarry.transfer("github+api://acme/widgets", pg_url(pgdb), "issues")[0] == 2
    assert pg_rows(pgdb, "SELECT count(*) FROM issues WHERE id IS NULL") == [(1,)]


def stamp(minutes: int) -> str:
    return (dt.datetime(2024, 5, 1, tzinfo=UTC) + dt.timedelta(minutes=minutes)).strftime("%Y-%m-%dT%H:%M:%SZ")


def now_stamp() -> str:
    return dt.datetime.now(UTC).strftime("%Y-%m-%dT%H:%M:%SZ")


@pytest.mark.parametrize("table", ["issues", "issue_comments", "pull_requests"])
def test_edits_between_pages_neither_double_nor_lose_objects(github, pgdb, table):
    """250 objects over three pages. After the first page is served, its
    fifth object is edited and a new object is made; after the second, an
    object of the third page is edited. In the order of last change the first
    edit would move the fifth object to the end (read twice) and slide the
    first object of page 2 onto page 1 (never read)."""
    import _quarry

    path = LISTS[table]
    objects = [item(path, n, stamp(n)) for n in range(1, 251)]
    github.repo("acme", "widgets", items={path: objects})
    key = "id"
    first_page = f"/repos/acme/widgets/{path}?"
    github.fault(contains=first_page, mode="edit", path=path, match={key: objects[4][key]},
                 set={"updated_at": "now", "body": "edited on page 1"},
                 insert=[item(path, 251, now_stamp())], at=250)
    github.fault(contains="page=2", mode="edit", path=path, match={key: objects[230][key]},
                 set={"updated_at": "now", "body": "edited on page 3"})
    rows, _ms, _lanes = _quarry.transfer("github+api://acme/widgets", pg_url(pgdb), table)
    assert rows == 251
    got = pg_rows(pgdb, f"SELECT id, raw->>'body' FROM {table} ORDER BY id")
    assert [r[0] for r in got] == [o[key] for o in objects] + [item(path, 251, "")["id"]]
    bodies = {r[0]: r[1] for r in got}
    assert bodies[objects[4][key]] == "edited on page 1"
    assert bodies[objects[230][key]] == "edited on page 3"


def test_a_push_during_the_read_leaves_the_history_as_it_was(github, pgdb):
    """Commits come newest first: a push after the first page puts two
    commits at the head, which would shift every later page by two."""
    import _quarry

    history = [item("commits", n, stamp(300 - n)) for n in range(1, 251)]
    github.repo("acme", "widgets", items={"commits": history})
    github.fault(contains="/repos/acme/widgets/commits?per_page=100", mode="edit", path="commits",
                 insert=[item("commits", 900, now_stamp()), item("commits", 901, now_stamp())])
    rows, _ms, _lanes = _quarry.transfer("github+api://acme/widgets", pg_url(pgdb), "commits")
    assert rows == 250
    assert sorted(r[0] for r in pg_rows(pgdb, "SELECT sha FROM commits")) == sorted(c["sha"] for c in history)
    # Every page of the read came from the head the read began with.
    pages = [urllib.parse.parse_qs(urllib.parse.urlsplit(r[2]).query) for r in github.requests()
             if "/commits" in r[2] and "per_page=1&" not in r[2] + "&"]
    assert len(pages) == 3 and all(p["sha"] == [history[0]["sha"]] for p in pages)


def test_merge_from_the_watermark_takes_an_edit_made_during_the_read(github, pgdb):
    """An incremental read over pages: an object already read is edited
    before the read ends. The run lands its edit, once, and its watermark
    stays below every change it did not see."""
    import _quarry

    src, dst = "github+api://acme/widgets", pg_url(pgdb)
    comments = [item("issues/comments", n, stamp(n)) for n in range(1, 251)]
    github.repo("acme", "widgets", items={"issues/comments": comments})
    assert _quarry.transfer(src, dst, "issue_comments", mode="merge", cursor="updated_at")[0] == 250
    # 150 comments change before the next run; one of the first page read
    # changes again while it runs.
    github.reset()
    for c in comments[100:]:
        c.update(updated_at=stamp(1000 + c["id"] % 1000), body="second")
    github.repo("acme", "widgets", items={"issues/comments": comments})
    github.fault(contains="/repos/acme/widgets/issues/comments?", mode="edit", path="issues/comments",
                 match={"id": comments[100]["id"]}, set={"updated_at": "now", "body": "third"})
    rows, _ms, _lanes = _quarry.transfer(src, dst, "issue_comments", mode="merge", cursor="updated_at")
    assert rows == 150
    got = dict(pg_rows(pgdb, "SELECT id, body FROM issue_comments"))
    assert len(got) == 250
    assert got[comments[100]["id"]] == "third"
    assert [got[c["id"]] for c in comments[101:]] == ["second"] * 149


def test_a_next_page_on_another_origin_fails_the_run(github, pgdb):
    import _quarry

    src, dst = "github+api://acme/widgets", pg_url(pgdb)
    fill(github, n=250)
    assert _quarry.transfer(src, dst, "labels")[0] == 250
    github.reset()
    github.fault(contains="/repos/acme/widgets/labels?", mode="next",
                 location="http://other-host.example/repositories/1/labels?per_page=100&page=2")
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(src, dst, "labels")
    assert str(caught.value) == (
        "transfer: github+api labels: the next page is at "
        "http://other-host.example/repositories/1/labels?per_page=100&page=2, "
        f"not on the API's origin {github.api}, which alone gets the token, so it is not followed and the table "
        "cannot be read whole; behind a proxy whose links name another host, set QUARRY_GITHUB_API_URL to the "
        "origin those links name, or have the proxy rewrite them to its own")
    # The destination as it was.
    assert pg_rows(pgdb, "SELECT count(*) FROM labels") == [(250,)]


@pytest.mark.parametrize("table, body, shape", [
    ("labels", {"message": "Moved Permanently"}, "an object where the API sends a list of objects"),
    ("issues", '"down for maintenance"', "a string where the API sends a list of objects"),
    ("commits", b"null", "null where the API sends a list of objects"),
    ("workflow_runs", {"total_count": 250},
     'an object without a "workflow_runs" list where the API sends an object holding its "workflow_runs" list'),
    ("workflow_runs", [], 'a list where the API sends an object holding its "workflow_runs" list'),
    # Members that are no objects would load as rows of NULLs.
    ("issues", [[]], "a list holding a list where the API sends a list of objects"),
    ("labels", [item("labels", 900, stamp(900)), None], "a list holding null where the API sends a list of objects"),
    ("workflow_runs", {"total_count": 250, "workflow_runs": [item("actions/runs", 900, stamp(900)), 7]},
     'an object whose "workflow_runs" list holds a number where the API sends an object holding its '
     '"workflow_runs" list'),
])
def test_a_page_of_another_shape_fails_the_run(github, pgdb, table, body, shape):
    """A 200 answer whose page is no list of the table's objects, on the
    second of three pages: the table is not read whole, so the run fails and
    the table stays as the run before left it."""
    import _quarry

    src, dst = "github+api://acme/widgets", pg_url(pgdb)
    path = LISTS[table]
    github.repo("acme", "widgets", items={path: [item(path, n, stamp(n)) for n in range(1, 251)]})
    assert _quarry.transfer(src, dst, table)[0] == 250
    before = pg_rows(pgdb, f"SELECT raw::text FROM {table} ORDER BY 1")
    github.reset()
    github.fault(contains="page=2", mode="status", status=200, body=body)
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(src, dst, table)
    assert str(caught.value) == (
        f"transfer: github+api {table}: a page came back as {shape}, so the table cannot be read whole; check "
        "that QUARRY_GITHUB_API_URL, or a proxy on the way, leads to GitHub's REST API")
    assert pg_rows(pgdb, f"SELECT raw::text FROM {table} ORDER BY 1") == before


def _dest(request, kind: str):
    """(destination URL, reader of (id, body) pairs) of a fresh PostgreSQL or ClickHouse database."""
    if kind == "postgres":
        pg = request.getfixturevalue("pgdb")
        return pg_url(pg), lambda table: pg_rows(pg, f"SELECT id, body FROM {table}")
    ch, db = request.getfixturevalue("clickhouse"), request.getfixturevalue("ch_db")

    def read(table: str) -> list[tuple]:
        text = ch.sql(f"SELECT id, body FROM {table} FORMAT TabSeparated", db)
        return [(int(i), b) for i, b in (line.split("\t") for line in text.splitlines())]
    return ch.url(db=db), read


def _page_one(path: str, order: str) -> str:
    """The first page request of a list in creation order or by last change."""
    state = "&state=all" if path == "issues" else ""
    return f"/repos/acme/widgets/{path}?per_page=100{state}&sort={order}"


def _edited(path: str, objects: list, x: int) -> None:
    """160 objects (91 to 250) edited after the first run; object `x` at a time
    between those of 149 and 150, so that exactly 100 edits are newer than it."""
    for o in objects[90:]:
        o.update(updated_at=stamp(1000 + int(o["id"]) % 1000), body="second")
    moment = dt.datetime(2024, 5, 1, tzinfo=UTC) + dt.timedelta(minutes=1149, seconds=30)
    objects[x - 1]["updated_at"] = moment.strftime("%Y-%m-%dT%H:%M:%SZ")


# ClickHouse takes no merge.
ROUTES = [("postgres", "merge"), ("postgres", "append"), ("clickhouse", "append")]


@pytest.mark.parametrize("table", ["issues", "issue_comments"])
@pytest.mark.parametrize("kind, mode", ROUTES)
def test_a_deletion_between_pages_loses_no_change(request, github, table, kind, mode):
    """160 objects changed since the watermark. After the first page in
    creation order, object 95 is deleted: object 191, the 101st, slides onto
    that page and is not read. Newest change first, 191 is the 101st too, and
    object 250 is deleted after that read's first page. Only a read down to
    the watermark, made again until no object vanished between two reads,
    holds 191's change; its watermark then passes 191's time."""
    import _quarry

    src, (dst, read) = "github+api://acme/widgets", _dest(request, kind)
    path = LISTS[table]
    objects = [item(path, n, stamp(n)) for n in range(1, 251)]
    github.repo("acme", "widgets", items={path: objects})
    assert _quarry.transfer(src, dst, table, mode=mode, cursor="updated_at")[0] == 250

    github.reset()
    _edited(path, objects, 191)
    github.repo("acme", "widgets", items={path: objects})
    ids = [o["id"] for o in objects]
    github.fault(contains=_page_one(path, "created"), mode="edit", path=path, delete={"id": ids[94]})
    github.fault(contains=_page_one(path, "updated"), mode="edit", path=path, delete={"id": ids[249]})
    rows, _ms, _lanes = _quarry.transfer(src, dst, table, mode=mode, cursor="updated_at")
    # Object 95 was read before its deletion, object 250 too.
    assert rows == 160
    got = read(table)
    assert sorted(i for i, body in got if body == "second") == ids[90:]
    if mode == "merge":
        assert sorted(i for i, _b in got) == ids
    else:
        assert len(got) == 410
    # Three reads by last change: the second because 95 vanished, the third because 250 did.
    assert sum(_page_one(path, "updated") in r[2] for r in github.requests()) == 3

    # Nothing changed: the next run finds nothing past the watermark.
    github.reset()
    assert _quarry.transfer(src, dst, table, mode=mode, cursor="updated_at")[0] == 0


def test_deletions_during_every_read_fail_the_run(github, pgdb):
    """Each read by last change loses an object the read before it found,
    one read after another: no read is sure to be whole, so after four the
    run fails and the table stays as it was."""
    import _quarry

    src, dst = "github+api://acme/widgets", pg_url(pgdb)
    objects = [item("issues", n, stamp(n)) for n in range(1, 251)]
    github.repo("acme", "widgets", items={"issues": objects})
    assert _quarry.transfer(src, dst, "issues", mode="merge", cursor="updated_at")[0] == 250
    github.reset()
    _edited("issues", objects, 191)
    github.repo("acme", "widgets", items={"issues": objects})
    # The oldest changes come last, on each read's second page.
    for n in (91, 92, 93):
        github.fault(contains=_page_one("issues", "updated"), mode="edit", path="issues",
                     delete={"id": objects[n - 1]["id"]})
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(src, dst, "issues", mode="merge", cursor="updated_at")
    assert str(caught.value) == (
        "transfer: github+api issues: objects kept being deleted while the list was read (4 reads, each missing an "
        "object the one before found), so no read is sure to hold every change and the table cannot be read whole; "
        "run again")
    assert pg_rows(pgdb, "SELECT count(*), count(*) FILTER (WHERE body = 'second') FROM issues") == [(250, 0)]


DEEP = "[" * 100_000 + "]" * 100_000  # 200 KB of JSON that no service sends


@pytest.mark.parametrize("table, contains, body, shown", [
    # A whole page, the second of three.
    ("labels", "page=2", DEEP, "/repositories/{rid}/labels"),
    # One member of one object of the first page.
    ("issues", "/repos/acme/widgets/issues?", '[{"id": 1, "number": 1, "labels": ' + DEEP + "}]",
     "/repos/acme/widgets/issues"),
])
def test_json_nested_past_any_answer_is_refused(github, pgdb, table, contains, body, shown):
    """Rendering a document that deep as text would overflow the stack and
    kill the process: the answer is refused, naming where it came from, and
    the table stays as the run before left it."""
    import _quarry

    src, dst = "github+api://acme/widgets", pg_url(pgdb)
    path = LISTS[table]
    repo = github.repo("acme", "widgets", items={path: [item(path, n, stamp(n)) for n in range(1, 251)]})
    assert _quarry.transfer(src, dst, table)[0] == 250
    github.reset()
    github.fault(contains=contains, mode="status", status=200, body=body)
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(src, dst, table)
    assert str(caught.value) == (
        f"transfer: github+api {table}: the answer of {github.api}{shown.format(rid=repo.id)} is JSON nested more "
        "than 512 levels deep, which the service never sends; check that the endpoint, or a proxy on the way, is "
        "the service")
    assert pg_rows(pgdb, f"SELECT count(*) FROM {table}") == [(250,)]
