"""The Cloud Storage destination against the local Cloud Storage peer:
PostgreSQL and MariaDB tables written as numbered Parquet objects (read back
by pyarrow) or as one gzip CSV object (read back by gzip and csv); the object
layout of a replace; the refusals; the failures and the run guard."""
from __future__ import annotations

import csv
import gzip
import io
import json
import re
import threading

import pyarrow as pa
import pytest

from support.file_cases import MY_CASES, PG_CASES, arrow_cases, check_columns, my_create, pg_create
from support.fixtures_gcs import manifest_parts, parts, pattern, read_parts
from support.gcs import BUCKET

DB = "gcs_src"


@pytest.fixture
def pgdb(pg):
    pg.create_database(DB)
    with pg.connect(db=DB) as conn:
        conn.execute("DROP SCHEMA IF EXISTS public CASCADE")
        conn.execute("CREATE SCHEMA public")
    return pg


def _pg_url(pg) -> str:
    return pg.url("quarry", db=DB)


def _many_rows(pg, name: str, n: int) -> None:
    with pg.connect(db=DB) as conn:
        conn.execute(f'CREATE TABLE "{name}" (id int8 PRIMARY KEY, note text, raw bytea)')
        conn.execute(f"INSERT INTO \"{name}\" SELECT g, 'row ' || g, decode(lpad(to_hex(g), 8, '0'), 'hex') "
                     "FROM generate_series(1, %s) g", [n])


def test_pg_types_at_their_edges_read_back_equal(pgdb, gcs):
    import _quarry

    pg_create(pgdb, DB, "edges", PG_CASES)
    rows, _ms, _lanes = _quarry.transfer(_pg_url(pgdb), gcs.url("exp/", format="parquet"), "public.edges")
    assert rows == 4
    table = read_parts(gcs, "exp/edges/")
    assert table.column_names == ["id"] + [c[0] for c in PG_CASES]
    check_columns(table, [("id", "int8", [0, 1, 2, 3], pa.int64())] + arrow_cases(PG_CASES))
    # Published and tidied: only the parts and their manifest remain.
    assert parts(gcs, "exp/edges/") == manifest_parts(gcs, "exp/edges/")
    assert sorted(gcs.objects()) == sorted(parts(gcs, "exp/edges/") + ["exp/edges/_quarry_manifest.json"])


def test_mysql_types_at_their_edges_read_back_equal(mariadb, gcs):
    import _quarry

    mariadb.create_database("gcs_my")
    my_create(mariadb, "gcs_my", "edges", MY_CASES)
    rows, _ms, _lanes = _quarry.transfer(mariadb.url(db="gcs_my"), gcs.url("my/", format="parquet"), "edges")
    assert rows == 4
    check_columns(read_parts(gcs, "my/edges/"), [("id", "BIGINT", [0, 1, 2, 3], pa.int64())] + arrow_cases(MY_CASES))


@pytest.mark.parametrize("parallel", [1, 4, 8])
def test_lanes_publish_parts_renumbered_without_gaps(pgdb, gcs, parallel):
    """The lanes' parts get consecutive numbers above the earlier run's, which
    go with its csv object; objects that are no direct part of the table's
    folder stay, deeper folders included."""
    import _quarry

    _many_rows(pgdb, "t", 40000)
    folder = "exp/t/"
    kept = {folder + "notes.txt": b"old", folder + "part-7.parquet": b"old",
            folder + "sub/part-00000.parquet": b"old", "exp/t__quarry_stagingx": b"old"}
    for i in range(10):
        gcs.put(folder + f"part-{i:05}.parquet", b"old")
    gcs.put("exp/t.csv.gz", b"old")
    for k, v in kept.items():
        gcs.put(k, v)
    rows, _ms, lanes = _quarry.transfer(_pg_url(pgdb), gcs.url("exp/", format="parquet"), "t", parallel=parallel)
    assert rows == 40000
    published = manifest_parts(gcs, folder)
    assert published == [folder + f"part-{i:05}.parquet" for i in range(10, 10 + len(published))]
    assert parts(gcs, folder) == published
    assert len(published) == max(lanes, 1)
    objects = gcs.objects()
    assert sorted(objects) == sorted(published + list(kept) + [folder + "_quarry_manifest.json"])
    assert all(objects[k] == v for k, v in kept.items())
    table = read_parts(gcs, folder)
    assert sorted(table.column("id").to_pylist()) == list(range(1, 40001))
    # Each part went through its own resumable upload, with no token on its chunks.
    chunks = [e for e in gcs.log if e["method"] == "PUT"]
    assert chunks and not any(e["auth"] for e in chunks)

    # A replace that moves no row leaves the table's objects as they were.
    with pgdb.connect(db=DB) as conn:
        conn.execute("DELETE FROM t")
    before = gcs.objects()
    assert _quarry.transfer(_pg_url(pgdb), gcs.url("exp/", format="parquet"), "t")[0] == 0
    assert gcs.objects() == before


def _read_csv(gcs, name: str) -> list[list[str]]:
    csv.field_size_limit(1 << 30)
    return list(csv.reader(io.StringIO(gzip.decompress(gcs.objects()[name]).decode(), newline="")))


def test_pg_as_one_gzip_csv_object(pgdb, gcs):
    import _quarry

    with pgdb.connect(db=DB) as conn:
        conn.execute('CREATE TABLE c (id int8 PRIMARY KEY, "no""te" text, n numeric(10,2), at timestamptz)')
        conn.execute("INSERT INTO c VALUES (1, 'say \"hi\", then\nleave', 1.50, '2024-02-29 12:00+05'), "
                     "(2, NULL, NULL, NULL), (3, '', -0.01, '0001-01-01 00:00+00')")
    # An earlier Parquet run's direct parts go; a deeper folder stays.
    gcs.put("exp/c/part-00000.parquet", b"old")
    gcs.put("exp/c/sub/part-00000.parquet", b"old")
    rows, _ms, _lanes = _quarry.transfer(_pg_url(pgdb), gcs.url("exp/", format="csv"), "c", parallel=4)
    assert rows == 3
    got = _read_csv(gcs, "exp/c.csv.gz")
    assert got[0] == ["id", 'no"te', "n", "at"]
    assert sorted(got[1:], key=lambda r: int(r[0])) == [
        ["1", 'say "hi", then\nleave', "1.50", "2024-02-29 07:00:00+00:00"],
        ["2", "", "", ""],
        ["3", "", "-0.01", "0001-01-01 00:00:00+00:00"],
    ]
    # NULL is an empty field, the empty text a quoted one; quotes are doubled.
    text = gzip.decompress(gcs.objects()["exp/c.csv.gz"]).decode()
    assert text.startswith('"id","no""te","n","at"\n')
    assert '\n2,,,\n' in text and '\n3,"",' in text and '"say ""hi"", then\nleave"' in text
    assert sorted(gcs.objects()) == ["exp/c.csv.gz", "exp/c/sub/part-00000.parquet"]


def test_pg_types_at_their_edges_through_csv_load_back_equal(pgdb, gcs):
    """The composed object of every type's edges and NULLs, loaded back into
    PostgreSQL with COPY (FORMAT csv, HEADER), gives the source rows again."""
    import _quarry

    pg_create(pgdb, DB, "edges", PG_CASES)
    rows, _ms, _lanes = _quarry.transfer(_pg_url(pgdb), gcs.url("exp/", format="csv"), "public.edges", parallel=4)
    assert rows == 4
    text = gzip.decompress(gcs.objects()["exp/edges.csv.gz"])
    with pgdb.connect(db=DB) as conn:
        conn.execute("CREATE TABLE back (LIKE edges)")
        with conn.cursor().copy("COPY back FROM STDIN (FORMAT csv, HEADER)") as copy:
            copy.write(text)
        got = conn.execute("SELECT whole::text FROM back whole ORDER BY id").fetchall()
        want = conn.execute("SELECT whole::text FROM edges whole ORDER BY id").fetchall()
    assert got == want


def test_csv_addresses_are_the_sources_output_form(pgdb, gcs):
    """A host address without the prefix length a cast to text would add:
    the form a followed change carries."""
    import _quarry

    with pgdb.connect(db=DB) as conn:
        conn.execute("CREATE TABLE a (id int8 PRIMARY KEY, i inet, c cidr)")
        conn.execute("INSERT INTO a VALUES (1, '10.0.0.1', '10.0.0.0/8'), (2, '::1', '::1/128'), "
                     "(3, '10.1.2.3/16', '2001:db8::/32')")
    assert _quarry.transfer(_pg_url(pgdb), gcs.url("", format="csv"), "a")[0] == 3
    assert sorted(_read_csv(gcs, "a.csv.gz")[1:]) == [
        ["1", "10.0.0.1", "10.0.0.0/8"], ["2", "::1", "::1/128"], ["3", "10.1.2.3/16", "2001:db8::/32"]]


def test_a_csv_row_wider_than_a_lane_chunk_arrives_whole(pgdb, gcs):
    import _quarry

    with pgdb.connect(db=DB) as conn:
        conn.execute("CREATE TABLE w (id int8 PRIMARY KEY, big text)")
        conn.execute("INSERT INTO w SELECT g, repeat(md5(g::text), 200000) FROM generate_series(1, 3) g")
    assert _quarry.transfer(_pg_url(pgdb), gcs.url("", format="csv"), "w", parallel=1)[0] == 3
    got = _read_csv(gcs, "w.csv.gz")
    assert [len(r[1]) for r in got[1:]] == [6400000] * 3


@pytest.mark.parametrize("fmt,setup,opts,error,message", [
    ("parquet", "CREATE TABLE r (id int8 PRIMARY KEY, amount numeric)", {}, ValueError,
     "column amount has type numeric — the parquet lane can't encode it; cast it in a source view (e.g. "
     "amount::text) or use format=csv"),
    ("csv", "CREATE TABLE r (v text)", {}, ValueError,
     "single nullable column 'v' can't round-trip through CSV (a NULL row is a blank line, dropped by CSV "
     "readers) — use format=parquet, or a NOT NULL source column"),
    ("csv", "CREATE TABLE r (id int8 PRIMARY KEY)", {"parallel": 32}, ValueError,
     "format=csv supports at most 31 pipes (GCS composes header + one part per pipe, 32-object limit) — lower "
     "parallel or use format=parquet"),
    ("parquet", "CREATE TABLE r (id int8 PRIMARY KEY)", {"mode": "append", "cursor": "id"}, ValueError,
     "append/merge are not supported by this destination yet — use mode='replace'"),
    ("parquet", "CREATE TABLE r (id int8 PRIMARY KEY)", {"dest_table": "sales.orders__quarry_staging"}, ValueError,
     "dest_table 'sales.orders__quarry_staging' names one of quarry's own tables"),
], ids=["unencodable column", "single nullable csv column", "csv pipes", "append", "own name"])
def test_refused_before_anything_is_written(pgdb, gcs, fmt, setup, opts, error, message):
    import _quarry

    with pgdb.connect(db=DB) as conn:
        conn.execute(setup)
    table = re.search(r"TABLE (\w+)", setup).group(1)
    with pytest.raises(error) as caught:
        _quarry.transfer(_pg_url(pgdb), gcs.url("exp/", format=fmt), table, **opts)
    assert str(caught.value).startswith(message), str(caught.value)
    assert gcs.objects() == {}


@pytest.mark.parametrize("decl, value, cast", [
    ("b BIT(8)", "b'1010'", "BIN(b)"),
    ("b DECIMAL(65,30)", "1.5", "CAST(b AS CHAR)"),
], ids=["bit", "wide-decimal"])
def test_a_mysql_column_parquet_cannot_encode_is_refused_with_a_cast_that_works(mariadb, gcs, decl, value, cast):
    """The advice is MySQL's own cast, not format=csv (which takes no MySQL
    lane); the view of that cast loads."""
    import _quarry

    mariadb.create_database("gcs_my")
    mariadb.execute("DROP VIEW IF EXISTS cast_view", db="gcs_my")
    mariadb.execute("DROP TABLE IF EXISTS unencodable", db="gcs_my")
    mariadb.execute(f"CREATE TABLE unencodable (id BIGINT PRIMARY KEY, {decl})", db="gcs_my")
    mariadb.execute(f"INSERT INTO unencodable VALUES (1, {value})", db="gcs_my")
    udt = decl.split()[1].split("(")[0].lower()
    with pytest.raises(ValueError) as caught:
        _quarry.transfer(mariadb.url(db="gcs_my"), gcs.url("", format="parquet"), "unencodable")
    assert str(caught.value) == (f"column b has type {udt} — the parquet lane can't encode it; cast it in a source "
                                 f"view (e.g. {cast})")
    assert gcs.objects() == {}
    mariadb.execute(f"CREATE VIEW cast_view AS SELECT id, {cast} AS b FROM unencodable", db="gcs_my")
    assert _quarry.transfer(mariadb.url(db="gcs_my"), gcs.url("", format="parquet"), "cast_view")[0] == 1
    assert read_parts(gcs, "cast_view/").column("b").to_pylist() == ["1010" if udt == "bit" else
                                                                     "1.500000000000000000000000000000"]


@pytest.mark.parametrize("fmt", ["parquet", "csv"])
def test_a_refused_chunk_whose_answer_quotes_the_session_url_shows_no_upload_id(pgdb, gcs, fmt):
    """The session URL authorises its chunks by itself: the message quotes
    the answer without it, and nothing is published."""
    import _quarry

    _many_rows(pgdb, "t", 100)
    gcs.faults = [{"method": "PUT", "contains": "upload_id", "status": 400, "echo": True, "times": 5}]
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(_pg_url(pgdb), gcs.url("exp/", format=fmt), "t", parallel=1)
    text = str(caught.value)
    assert text.startswith("transfer: gcs chunk upload (400 Bad Request, final=true): "), text
    assert "upload_id=<hidden>" in text, text
    ids = {e["path"].split("upload_id=")[1].split("&")[0] for e in gcs.log if "upload_id=" in e["path"]}
    assert ids and not any(i in text for i in ids), (ids, text)
    assert not [n for n in gcs.objects() if n.startswith("exp/t")]


def test_mysql_with_csv_has_no_common_lane(mariadb, gcs):
    import _quarry

    mariadb.create_database("gcs_my")
    mariadb.execute("DROP TABLE IF EXISTS t", db="gcs_my")
    mariadb.execute("CREATE TABLE t (id BIGINT PRIMARY KEY)", db="gcs_my")
    with pytest.raises(Exception) as caught:
        _quarry.transfer(mariadb.url(db="gcs_my"), gcs.url("", format="csv"), "t")
    assert "PG text" in str(caught.value)
    assert gcs.objects() == {}


def test_a_lane_failure_leaves_the_run_folder_empty(pgdb, gcs):
    import _quarry

    with pgdb.connect(db=DB) as conn:
        conn.execute("CREATE TABLE odd (id int8 PRIMARY KEY, at timestamp)")
        conn.execute("INSERT INTO odd VALUES (1, NULL), (2, 'infinity')")
    gcs.put("exp/odd/part-00000.parquet", b"old")
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(_pg_url(pgdb), gcs.url("exp/", format="parquet"), "odd")
    assert str(caught.value) == (
        "transfer: timestamp 'infinity' has no Cloud Storage representation — cast or filter it in a source view")
    # The run folder and the marker are gone; the published object is as it was.
    assert gcs.objects() == {"exp/odd/part-00000.parquet": b"old"}
    # The aborted upload was cancelled.
    assert any(e["method"] == "DELETE" and "upload_id" in e["path"] for e in gcs.log)


def test_a_marker_of_another_run_refuses_the_run(pgdb, gcs):
    import _quarry

    _many_rows(pgdb, "t", 10)
    marker = "g/t__quarry_staging/__quarry_lock/_0s44we8rkhsi3v9"
    gcs.put(marker, b"")
    with pytest.raises(_quarry.LockedError) as caught:
        _quarry.transfer(_pg_url(pgdb), gcs.url("g/", format="parquet"), "t")
    assert marker in str(caught.value)
    assert sorted(gcs.objects()) == [marker]
    with gcs.lock:
        del gcs.buckets[BUCKET][marker]
    assert _quarry.transfer(_pg_url(pgdb), gcs.url("g/", format="parquet"), "t")[0] == 10


def test_many_tables_one_connection_one_token(pgdb, gcs):
    import _quarry

    for name, n in (("a", 3), ("b", 1000), ("c", 2)):
        _many_rows(pgdb, name, n)
    report = _quarry.transfer_many(_pg_url(pgdb), gcs.url("all/", format="parquet"), schema="public")
    assert report is not None
    for name, n in (("a", 3), ("b", 1000), ("c", 2)):
        assert sorted(read_parts(gcs, f"all/{name}/").column("id").to_pylist()) == list(range(1, n + 1))
    assert gcs.oauth.requests == 1


def test_a_long_lane_uploads_chunks_of_whole_units(pgdb, gcs):
    """Every chunk but the last holds at least 8 MiB in whole 256 KiB units,
    at the offset the previous one ended; the last states the object's size.
    About 48 MiB of incompressible bytes: two full row groups and the rest."""
    import _quarry

    with pgdb.connect(db=DB) as conn:
        conn.execute("CREATE TABLE wide (id int8 PRIMARY KEY, raw bytea)")
        conn.execute("INSERT INTO wide SELECT g, decode(string_agg(md5(g::text || ':' || i), ''), 'hex') "
                     "FROM generate_series(1, 6000) g, generate_series(1, 512) i GROUP BY g")
    assert _quarry.transfer(_pg_url(pgdb), gcs.url("w/", format="parquet"), "wide", parallel=1)[0] == 6000
    size = len(gcs.objects()["w/wide/part-00000.parquet"])
    ranges = [e["range"] for e in gcs.log if e["method"] == "PUT"]
    offset = 0
    for r in ranges[:-1]:
        first, last = re.fullmatch(r"bytes (\d+)-(\d+)/\*", r).groups()
        assert int(first) == offset
        n = int(last) + 1 - offset
        assert n >= 8388608 and n % 262144 == 0, r
        offset += n
    assert len(ranges) >= 2
    assert read_parts(gcs, "w/wide/").num_rows == 6000
    assert ranges[-1] == f"bytes {offset}-{size - 1}/{size}"


def _seed_earlier_run(gcs, folder: str, csv_object: str) -> None:
    for i in range(10):
        gcs.put(folder + f"part-{i:05}.parquet", b"old")
    gcs.put(csv_object, b"old")


def test_a_rewrite_failing_on_the_third_part(pgdb, gcs):
    """The run fails and the table is as it was: the earlier run's parts and
    csv object stay, and the parts rewritten before the failure go with the
    run's staged objects, record and marker."""
    import _quarry

    _many_rows(pgdb, "t", 40000)
    _seed_earlier_run(gcs, "f/t/", "f/t.csv.gz")
    gcs.faults.append({"method": "POST", "contains": "part-00002.parquet/rewriteTo", "status": 400})
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(_pg_url(pgdb), gcs.url("f/", format="parquet"), "t", parallel=4)
    assert "gcs rewrite (400" in str(caught.value)
    rewritten = [e["path"] for e in gcs.log if "/rewriteTo/" in e["path"]]
    assert any(p.endswith("f%2Ft%2Fpart-00011.parquet") for p in rewritten), rewritten
    objects = gcs.objects()
    assert sorted(objects) == sorted([f"f/t/part-{i:05}.parquet" for i in range(10)] + ["f/t.csv.gz"])
    assert all(v == b"old" for v in objects.values())


def test_deletions_failing_after_publication_are_ignored(pgdb, gcs):
    import _quarry

    _many_rows(pgdb, "t", 10)
    _seed_earlier_run(gcs, "d/t/", "d/t.csv.gz")
    gcs.faults.append({"method": "DELETE", "contains": "d%2Ft.csv.gz", "status": 400, "times": 5})
    gcs.faults.append({"method": "DELETE", "contains": "d%2Ft%2Fpart-00009.parquet", "status": 400, "times": 5})
    assert _quarry.transfer(_pg_url(pgdb), gcs.url("d/", format="parquet"), "t", parallel=1)[0] == 10
    assert sorted(gcs.objects()) == ["d/t.csv.gz", "d/t/_quarry_manifest.json", "d/t/part-00009.parquet",
                                     "d/t/part-00010.parquet"]
    assert manifest_parts(gcs, "d/t/") == ["d/t/part-00010.parquet"]
    assert gcs.objects()["d/t/part-00010.parquet"].startswith(b"PAR1")


def test_a_run_folder_that_misses_a_part_publishes_nothing(pgdb, gcs, monkeypatch):
    """A listing of the run folder that lacks a lane's part would publish part
    of the rows and delete the earlier run's parts as stale."""
    import _quarry

    _many_rows(pgdb, "t", 10)
    gcs.put("m/t/part-00000.parquet", b"old")
    listed = gcs._list

    def lacking(bucket, query):
        if re.fullmatch(r"m/t__quarry_staging/_\w+/", query.get("prefix", "")):
            return 200, {"kind": "storage#objects"}, {}
        return listed(bucket, query)

    monkeypatch.setattr(gcs, "_list", lacking)
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(_pg_url(pgdb), gcs.url("m/", format="parquet"), "t", parallel=1)
    assert str(caught.value) == "transfer: gcs: the run folder lists 0 parts but 1 lanes finished — nothing was published"
    assert gcs.objects()["m/t/part-00000.parquet"] == b"old"


def test_two_concurrent_runs_never_both_publish(pgdb, gcs):
    """Each run writes its marker before it lists: two runs that overlap see
    each other and at least one refuses; whatever published is one run's rows."""
    import _quarry

    _many_rows(pgdb, "t", 50000)
    start = threading.Barrier(2)
    outcomes: list = [None, None]

    def run(i: int) -> None:
        start.wait()
        try:
            outcomes[i] = _quarry.transfer(_pg_url(pgdb), gcs.url("c/", format="parquet"), "t")[0]
        except _quarry.LockedError as e:
            outcomes[i] = e

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(o == 50000 or isinstance(o, _quarry.LockedError) for o in outcomes), outcomes
    assert not any(k.startswith("c/t__quarry_staging/") for k in gcs.objects())
    if any(o == 50000 for o in outcomes):
        assert sorted(read_parts(gcs, "c/t/").column("id").to_pylist()) == list(range(1, 50001))


KILLED_RUN = """
import sys
import _quarry
_quarry.transfer(sys.argv[1], sys.argv[2], "t", parallel=2)
"""


def test_a_killed_run_leaves_the_published_objects_and_names_its_marker(pgdb, gcs, quarry_build_dir, tmp_path,
                                                                       monkeypatch):
    import os
    import signal
    import subprocess
    import sys
    import time

    import _quarry

    _many_rows(pgdb, "t", 10)
    url = gcs.url("k/", format="parquet")
    assert _quarry.transfer(_pg_url(pgdb), url, "t")[0] == 10
    published = gcs.objects()
    with pgdb.connect(db=DB) as conn:
        conn.execute("INSERT INTO t SELECT g, 'row', NULL FROM generate_series(11, 200000) g")
    # Chunks answered slowly, so the run is still writing when it is killed.
    session = gcs._session

    def slow(*args):
        time.sleep(0.5)
        return session(*args)

    monkeypatch.setattr(gcs, "_session", slow)
    script = tmp_path / "run.py"
    script.write_text(KILLED_RUN)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(quarry_build_dir), *sys.path])}
    proc = subprocess.Popen([sys.executable, str(script), _pg_url(pgdb), url], env=env)
    try:
        deadline = time.monotonic() + 60
        while not any("__quarry_lock/" in k for k in gcs.objects()) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        os.kill(proc.pid, signal.SIGKILL)
    finally:
        proc.wait()
    monkeypatch.setattr(gcs, "_session", session)
    markers = [k for k in gcs.objects() if "__quarry_lock/" in k]
    assert len(markers) == 1
    assert {k: v for k, v in gcs.objects().items() if k.startswith("k/t/")} == published
    with pytest.raises(_quarry.LockedError) as refused:
        _quarry.transfer(_pg_url(pgdb), url, "t")
    assert markers[0] in str(refused.value)


def test_compose_takes_32_staged_objects_and_refuses_33_before_any_request(gcs, probe):
    """The header and 31 lane parts compose into the one object; with a 32nd
    lane the run fails after listing its folder, sends no compose, and the
    discard leaves nothing behind."""
    out = probe("--sink", "t", *["2"] * 31, "--", url=gcs.url("lim/", format="csv"))
    assert out == ["ok"], out
    composes = [e for e in gcs.log if e["method"] == "POST" and e["path"].split("?")[0].endswith("/compose")]
    assert len(composes) == 1
    sources = [s["name"] for s in json.loads(composes[0]["body"])["sourceObjects"]]
    assert len(sources) == 32
    assert sources[0].endswith("/00-header.csv.gz")
    assert [s.rsplit("/", 1)[1] for s in sources[1:]] == [f"part-{i:05}.csv.gz" for i in range(31)]
    assert gzip.decompress(gcs.objects()["lim/t.csv.gz"]).decode() == '"id"\n' + "1\n2\n" * 31
    assert sorted(gcs.objects()) == ["lim/t.csv.gz"]

    gcs.reset()
    out = probe("--sink", "t", *["2"] * 32, "--", url=gcs.url("lim/", format="csv"))
    assert out == ["error Transfer gcs compose: 33 parts exceeds the 32-object limit — lower parallel"], out
    run_folder = [i for i, e in enumerate(gcs.log)
                  if e["method"] == "GET" and re.search(r"prefix=lim%2Ft__quarry_staging%2F_\w+%2F", e["path"])]
    assert run_folder, [e["path"] for e in gcs.log]
    after = gcs.log[run_folder[0] + 1:]
    # Only the discard's listing and deletions, and the marker given back.
    assert {e["method"] for e in after} <= {"GET", "DELETE"}, after
    assert not any("compose" in e["path"] for e in gcs.log)
    # The object of the earlier run is as it was, and nothing else is left.
    assert sorted(gcs.objects()) == ["lim/t.csv.gz"]
    assert gzip.decompress(gcs.objects()["lim/t.csv.gz"]).decode() == '"id"\n' + "1\n2\n" * 31


KIB256 = 262144
MIB8 = 8388608


@pytest.mark.parametrize("sends,ranges", [
    # Below 8 MiB nothing goes out before the end: the whole file is the last chunk.
    ([MIB8 - 1], [f"bytes 0-{MIB8 - 2}/{MIB8 - 1}"]),
    # Exactly 8 MiB go at once; the empty tail closes the upload with the total.
    ([MIB8], [f"bytes 0-{MIB8 - 1}/*", f"bytes */{MIB8}"]),
    ([MIB8 + KIB256], [f"bytes 0-{MIB8 + KIB256 - 1}/*", f"bytes */{MIB8 + KIB256}"]),
    # Less than a unit above 8 MiB waits, and the tail starts where the chunk ended.
    ([MIB8 + 100], [f"bytes 0-{MIB8 - 1}/*", f"bytes {MIB8}-{MIB8 + 99}/{MIB8 + 100}"]),
    ([47 * KIB256 + KIB256 - 1],
     [f"bytes 0-{47 * KIB256 - 1}/*", f"bytes {47 * KIB256}-{48 * KIB256 - 2}/{48 * KIB256 - 1}"]),
    # Sends that reach 8 MiB only together.
    ([MIB8 - 1, 1, 5], [f"bytes 0-{MIB8 - 1}/*", f"bytes {MIB8}-{MIB8 + 4}/{MIB8 + 5}"]),
    # After 16 MiB sent: a tail of n bytes, or an empty one.
    ([MIB8, MIB8, 5], [f"bytes 0-{MIB8 - 1}/*", f"bytes {MIB8}-{2 * MIB8 - 1}/*",
                       f"bytes {2 * MIB8}-{2 * MIB8 + 4}/{2 * MIB8 + 5}"]),
    ([MIB8, MIB8], [f"bytes 0-{MIB8 - 1}/*", f"bytes {MIB8}-{2 * MIB8 - 1}/*", f"bytes */{2 * MIB8}"]),
], ids=["8MiB-1", "8MiB", "8MiB+unit", "8MiB+100", "47units+rest", "crossing", "16MiB+5", "16MiB+empty"])
def test_a_lane_sends_the_pending_bytes_in_chunks_of_whole_units(gcs, probe, sends, ranges):
    out = probe("--chunks", *map(str, sends), "--", "c/part-00000.parquet")
    assert out[-1] == "ok", out
    assert [e["range"] for e in gcs.log if e["method"] == "PUT"] == ranges
    assert gcs.objects()["c/part-00000.parquet"] == pattern(0, sum(sends))


@pytest.mark.parametrize("fmt", ["parquet", "csv"])
def test_an_empty_lane_stores_a_valid_empty_file(gcs, probe, fmt):
    """A lane that sends nothing closes its upload with one final chunk, and
    the file it stored reads back as a file without rows."""
    out = probe("--sink", "t", "3", "0", "--", url=gcs.url("e/", format=fmt))
    assert out == ["ok"], out
    puts = [e for e in gcs.log if e["method"] == "PUT"]
    # Each lane's file went as one final chunk holding all of it.
    assert len(puts) == 2, puts
    for e in puts:
        last, total = map(int, re.fullmatch(r"bytes 0-(\d+)/(\d+)", e["range"]).groups())
        assert last + 1 == total
    if fmt == "parquet":
        import pyarrow.parquet as pq

        objects = gcs.objects()
        assert parts(gcs, "e/t/") == ["e/t/part-00000.parquet", "e/t/part-00001.parquet"]
        empty = pq.read_table(io.BytesIO(objects["e/t/part-00001.parquet"]))
        assert empty.num_rows == 0 and empty.column_names == ["id"]
        assert read_parts(gcs, "e/t/").column("id").to_pylist() == [1, 2, 3]
    else:
        assert gzip.decompress(gcs.objects()["e/t.csv.gz"]).decode() == '"id"\n1\n2\n3\n'


# Another table's published objects, and one name shorter than any prefix the run lists.
_OTHERS = {"other/t/part-00000.parquet": b"theirs", "other/t/_quarry_manifest.json": b'{"files":[]}', "g": b"x"}


@pytest.mark.parametrize("stray", sorted(_OTHERS))
@pytest.mark.parametrize("stray_prefix,prefix", [("", "g/t__quarry_staging/"), ("g/t/", "g/t/")],
                         ids=["every listing", "the table folder at publication"])
def test_a_listing_that_names_objects_outside_its_prefix_fails_the_run_and_touches_nothing(pgdb, gcs, stray,
                                                                                             stray_prefix, prefix):
    """An endpoint whose listings answer with other tables' objects (or one
    shorter than the prefix): the run fails naming the object, at its first
    listing or at the publication's, and deletes nothing outside its folder;
    what it staged goes."""
    import _quarry

    _many_rows(pgdb, "t", 10)
    for name, body in _OTHERS.items():
        gcs.put(name, body)
    gcs.strays, gcs.stray_prefix = [stray], stray_prefix
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(_pg_url(pgdb), gcs.url("g/", format="parquet"), "t", parallel=2)
    assert str(caught.value) == (f"transfer: gcs list of '{prefix}' answered with the key '{stray}', which is "
                                 "outside it — the endpoint does not list as the service does; nothing outside the "
                                 "folder was touched")
    assert gcs.objects() == _OTHERS
