"""The github source end to end: CSV files of a repository on the local
GitHub stand-in (tests/support/github_files.py), listed, probed and streamed
into private PostgreSQL and MariaDB servers."""
from __future__ import annotations

import subprocess

import pytest

from support.engine import quarry
from support.fixtures_pg_road import PgDatabase

URL = "github://o/r/data"


@pytest.fixture
def repo(github_files_peer, monkeypatch):
    for k, v in {**github_files_peer.env(), "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"}.items():
        monkeypatch.setenv(k, v)
    for k in ("GITHUB_TOKEN", "GH_TOKEN"):
        monkeypatch.delenv(k, raising=False)
    return github_files_peer.add_repo("o", "r")


@pytest.fixture
def pg_db(pg):
    pg.create_database("gh_csv")
    return PgDatabase(pg, "gh_csv")


# ---- catalog, probe and spans, through the probe program on one source


def test_the_catalog_selects_by_schema_or_by_list_in_request_order(repo, github_files_peer, github_files_probe):
    repo.commit({"data/a.csv": b"x," * 3200, "data/2024/b.csv": b"b\n12345678", "other/c.csv": b"c\n"})
    cases = [
        (["catalog-schema", "-"], ["entry b 1", "entry a 200"]),  # listing (tree) order
        (["catalog-schema", "*"], ["entry b 1", "entry a 200"]),
        (["catalog-schema", "2024"], ["entry b 1"]),
        (["catalog-schema", "2024/"], ["entry b 1"]),
        (["catalog-schema", "2024//"], ["entry b 1"]),
        (["catalog-schema", "202"], ["entries none"]),  # the "/" after the filter is required
        (["catalog-schema", "/"], ["entries none"]),
        (["catalog-tables", "a,2024/b"], ["entry a 200", "entry b 1"]),  # request order, canonical names
        (["catalog-tables", "a,a"], ["entry a 200", "entry a 200"]),
        (["catalog-tables", ""], ["entries none"]),
        (["catalog-tables", "a.csv"], ["error InvalidInput address tables without the .csv extension: use 'a'"]),
        (["catalog-tables", "b,zzz"], ["error InvalidInput table 'zzz' not found under github://o/r/data/ "
                                       "(tables: b, a)"]),
        (["spans", "2024/b"], ["span data/2024/b.csv"]),
        (["spans", "a"], ["span data/a.csv"]),
    ]
    actions = [a for args, _ in cases for a in args]
    assert github_files_probe(URL, *actions) == [line for _, want in cases for line in want]
    # One repository lookup and one tree listing serve every call of the source.
    assert len(github_files_peer.requests("api")) == 2
    assert github_files_peer.requests("raw") == []


def test_the_probe_reads_the_header_only(repo, github_files_peer, github_files_probe):
    repo.commit({
        "data/two.csv": b"id,name\n1,x\n" + b"2,y\n" * 100_000,
        "data/one.csv": b"id",
        "data/empty.csv": b"",
        "data/blank.csv": b"\n\r\n\n",
        "data/w70.csv": b"a" * 70_000 + b"\n1\n",
        "data/w100.csv": b"a" * 100_000 + b"\n1\n",
        "data/bad.csv": b"a,\xff\n1,2\n",
    })
    # Pieces of 16384 bytes with a pause, so each arrives on its own: 70,000
    # bytes complete in the fifth piece (81,920 bytes in) and are a header;
    # 100,000 bytes are still open there and are refused.
    github_files_peer.raw_piece, github_files_peer.raw_pause = 16384, 0.05
    got = github_files_probe(URL, "probe", "two", "probe", "one", "probe", "empty", "probe", "blank",
                             "probe", "w70", "probe", "w100", "probe", "bad")
    assert got[:-1] == [
        "column id text", "column name text",
        "column id text",
        "error InvalidInput 'data/empty.csv' is empty — row 1 must hold the column names",
        "error InvalidInput 'data/blank.csv' is empty — row 1 must hold the column names",
        "column " + "a" * 70_000 + " text",
        "error InvalidInput 'data/w100.csv': header row exceeds 65536 bytes",
    ]
    assert got[-1].startswith("error InvalidInput csv header is not UTF-8: ")
    # One raw request per probe, none of them read to its end.
    assert len(github_files_peer.requests("raw")) == 7


def test_a_body_cut_during_the_probe_names_the_file(repo, github_files_peer, github_files_probe):
    repo.commit({"data/t.csv": b"id,name,note\n1,2,3\n"})
    github_files_peer.raw_cut = 5
    [line] = github_files_probe(URL, "probe", "t")
    assert line.startswith("error Transfer github probe 'data/t.csv': "), line


# ---- end to end

# Quoted line breaks and commas, doubled quotes, CRLF and LF endings, blank
# lines, empty fields (NULL), tabs, backslashes, text outside ASCII, a last
# record without a line end.
MIXED = (b'id,note,amount\r\n'
         b'1,"two\nlines, and ""quotes""",12.50\r\n'
         b'\r\n'
         b'2,,\n'
         b'3,"tab\there \\ back\\\\slash",-1\n'
         b'4,\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80,0\n'
         b'5,"a\r\nb",7')


# The same records in the one line-end style and without the blank line that
# COPY requires.
PLAIN = MIXED.replace(b"\r\n\r\n", b"\n").replace(b"amount\r\n", b"amount\n")


def test_a_file_into_postgres_equals_psql_copy_of_the_same_bytes(repo, pg_db, tmp_path):
    repo.commit({"data/mixed.csv": PLAIN})
    rows, _ms, lanes = quarry().transfer(URL, pg_db.url(), "mixed")
    assert (rows, lanes) == (5, 1)
    path = tmp_path / "mixed.csv"
    path.write_bytes(PLAIN)
    pg_db.execute("CREATE TABLE ref (id text, note text, amount text)")
    conninfo = pg_db.server.conninfo(db=pg_db.name, sslmode="disable")
    res = subprocess.run(["psql", conninfo, "-v", "ON_ERROR_STOP=1", "-c", f"\\copy ref from '{path}' csv header"],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    assert pg_db.execute("SELECT * FROM mixed ORDER BY id") == pg_db.execute("SELECT * FROM ref ORDER BY id")
    assert pg_db.execute("SELECT note FROM mixed WHERE id = '2'") == [(None,)]
    assert pg_db.execute("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = "
                         "'mixed'::regclass AND attnum > 0 ORDER BY attnum") == [("text",)] * 3


def test_a_file_into_mariadb_keeps_every_value(repo, mariadb):
    from support.fixtures_my_dst import _fresh

    db = _fresh(mariadb, "gh_csv")
    repo.commit({"data/mixed.csv": MIXED, "data/short.csv": b"a,b,c\n1,2\n1,,3\n"})
    assert quarry().transfer(URL, db.url(), "mixed")[0] == 5
    assert quarry().transfer(URL, db.url(), "short")[0] == 2
    assert sorted(db.execute("SELECT * FROM mixed")) == [
        ("1", 'two\nlines, and "quotes"', "12.50"), ("2", None, None), ("3", "tab\there \\ back\\\\slash", "-1"),
        ("4", "é ✓ 😀", "0"), ("5", "a\r\nb", "7")]
    # A short record is padded with NULLs.
    assert sorted(db.execute("SELECT * FROM short"), key=repr) == [("1", "2", None), ("1", None, "3")]
    # Bytes that are not UTF-8 reach the server as they are; its utf8mb4 text refuses them.
    repo.commit({"data/mixed.csv": b"id,note,amount\n9,\xff\xfe,1\n"})
    with pytest.raises(RuntimeError, match="Incorrect string value: '.xFF.xFE' for column .*`note`"):
        quarry().transfer(URL, db.url(), "mixed")
    assert len(db.execute("SELECT * FROM mixed")) == 5


def test_bad_files_are_refused_and_the_destination_stays_as_it_was(repo, github_files_peer, pg_db):
    repo.commit({"data/t.csv": b"a,b\n1,2\n"})
    quarry().transfer(URL, pg_db.url(), "t")
    cases = [
        (b"a,b\n1,2\n\n3,4,5\n", ValueError,
         "'data/t.csv' record 3 (header counted, blank lines not) has 3 fields but the header has 2 — fix the file "
         "(short rows pad with NULLs; a long row is refused, it would drop data)"),
        (b"", ValueError, "'data/t.csv' is empty — row 1 must hold the column names"),
        (b"a,b\n1,\xff\n", RuntimeError, "invalid byte sequence for encoding \"UTF8\": 0xff"),  # text is UTF-8 only
    ]
    for data, exc, text in cases:
        repo.commit({"data/t.csv": data})
        with pytest.raises(exc) as caught:
            quarry().transfer(URL, pg_db.url(), "t")
        assert text in str(caught.value)
        assert pg_db.execute("SELECT * FROM t") == [("1", "2")]
    # Append and merge have no cursor to go by.
    repo.commit({"data/t.csv": b"a,b\n3,4\n"})
    for mode in ("append", "merge"):
        with pytest.raises(ValueError, match="^github files carry no usable incremental cursor — append/merge are "
                                             "not supported; use mode='replace'$"):
            quarry().transfer(URL, pg_db.url(), "t", mode=mode, cursor="a")
    assert pg_db.execute("SELECT * FROM t") == [("1", "2")]


def test_a_file_changed_after_the_probe_is_refused_unless_its_header_is_the_same(repo, github_files_peer, pg_db):
    repo.commit({"data/t.csv": b"a,b\n1,2\n", "data/u.csv": b"a,b\n1,2\n"})
    github_files_peer.raw_changes = {"data/t.csv": b"b,a\n2,1\n", "data/u.csv": b"a,b\n3,4\n5,6\n"}
    with pytest.raises(ValueError) as caught:
        quarry().transfer(URL, pg_db.url(), "t")
    assert str(caught.value) == "'data/t.csv' changed since it was probed (header now b,a) — run the transfer again"
    assert pg_db.execute("SELECT to_regclass('public.t')") == [(None,)]
    assert quarry().transfer(URL, pg_db.url(), "u")[0] == 2
    assert pg_db.execute("SELECT * FROM u ORDER BY a") == [("3", "4"), ("5", "6")]


def test_a_body_cut_during_the_read_fails_naming_the_file(repo, github_files_peer, pg_db):
    repo.commit({"data/t.csv": b"a,b\n" + b"1,2\n" * 10_000})
    github_files_peer.raw_cut = 20_000
    with pytest.raises(RuntimeError) as caught:
        quarry().transfer(URL, pg_db.url(), "t")
    assert str(caught.value).startswith("transfer: read 'data/t.csv': "), str(caught.value)
    assert pg_db.execute("SELECT to_regclass('public.t')") == [(None,)]


def test_many_tables_from_a_directory_or_a_list_each_on_one_lane(repo, pg_db):
    files = {"data/x.csv": b"k,v\n" + b"".join(b"%d,x%d\n" % (i, i) for i in range(3000)),
             "data/2024/y.csv": b"k\n1\n2\n",
             "data/2024/q/z.csv": b"k,v,w\n1,,\n"}
    repo.commit(files)
    _ms, used, results = quarry().transfer_many(URL, pg_db.url(), schema="2024/", parallel=4)
    assert sorted((r[0].rsplit(".", 1)[-1], r[1], r[4]) for r in results) == [("y", 2, None), ("z", 1, None)]
    assert pg_db.execute("SELECT * FROM z") == [("1", None, None)]
    _ms, used, results = quarry().transfer_many(URL, pg_db.url(), tables=["x", "2024/y"], parallel=4)
    assert sorted((r[0].rsplit(".", 1)[-1], r[1], r[4]) for r in results) == [("x", 3000, None), ("y", 2, None)]
    assert pg_db.one("SELECT count(DISTINCT k) FROM x WHERE v = 'x' || k") == 3000
