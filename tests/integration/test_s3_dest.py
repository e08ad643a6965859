"""The S3 destination against the local S3 peer (moto with signature checking,
the fault proxy in front of it): PostgreSQL and MariaDB tables written as
Parquet objects, read back by pyarrow straight from the peer and by DuckDB
from downloaded copies; the object layout of a replace; the failures and the
run guard."""
from __future__ import annotations

import re
import threading

import pyarrow as pa
import pytest

from support.file_cases import MY_CASES, PG_CASES, arrow_cases, check_columns, my_create, pg_create
from support.fixtures_s3 import clear, keys, manifest_parts, read_parts, s3_url
from support.s3 import BUCKET


@pytest.fixture
def pgdb(pg):
    pg.create_database("s3_src")
    with pg.connect(db="s3_src") as conn:
        conn.execute("DROP SCHEMA IF EXISTS public CASCADE")
        conn.execute("CREATE SCHEMA public")
    return pg


@pytest.fixture
def peer(s3_peer):
    clear(s3_peer)
    s3_peer.reset()
    return s3_peer


def _pg_url(pg) -> str:
    return pg.url("quarry", db="s3_src")


def test_pg_types_at_their_edges_read_back_equal(pgdb, peer, tmp_path):
    import _quarry
    import duckdb

    pg_create(pgdb, "s3_src", "edges", PG_CASES)
    rows, _ms, _lanes = _quarry.transfer(_pg_url(pgdb), s3_url(peer, "exp"), "edges")
    assert rows == 4
    table = read_parts(peer, "exp/edges/")
    assert table.column_names == ["id"] + [c[0] for c in PG_CASES]
    check_columns(table, [("id", "int8", [0, 1, 2, 3], pa.int64())] + arrow_cases(PG_CASES))

    # DuckDB reads the same files.
    client = peer.client()
    files = []
    for k in manifest_parts(peer, "exp/edges/"):
        path = tmp_path / k.rsplit("/", 1)[1]
        client.download_file(BUCKET, k, str(path))
        files.append(str(path))
    got = duckdb.sql(f'SELECT id, i8, n38, t, "by", d, tm FROM read_parquet({files!r}) ORDER BY id').fetchall()
    assert got == [(i, PG_CASES[2][3][i], PG_CASES[3][3][i], PG_CASES[9][3][i], PG_CASES[18][3][i],
                    PG_CASES[14][3][i], PG_CASES[15][3][i]) for i in range(4)]


def test_mysql_types_at_their_edges_read_back_equal(mariadb, peer):
    import _quarry

    mariadb.create_database("s3_my")
    my_create(mariadb, "s3_my", "edges", MY_CASES)
    rows, _ms, _lanes = _quarry.transfer(mariadb.url(db="s3_my"), s3_url(peer, "my"), "edges")
    assert rows == 4
    table = read_parts(peer, "my/edges/")
    check_columns(table, [("id", "BIGINT", [0, 1, 2, 3], pa.int64())] + arrow_cases(MY_CASES))


@pytest.mark.parametrize("column,value,error,message", [
    # Refused before anything is written.
    ("amount numeric", "1.5", ValueError,
     "column amount has type numeric — the parquet lane can't encode it; cast it in a source view (e.g. "
     "amount::text)"),
    # Refused by the lane: the run's staged files and uploads go.
    ("at timestamp", "infinity", RuntimeError,
     "transfer: timestamp 'infinity' has no S3 representation — cast or filter it in a source view"),
], ids=["unconstrained numeric", "infinite timestamp"])
def test_what_cannot_be_carried_leaves_nothing(pgdb, peer, column, value, error, message):
    import _quarry

    with pgdb.connect(db="s3_src") as conn:
        conn.execute(f"CREATE TABLE odd (id int8 PRIMARY KEY, {column})")
        conn.execute("INSERT INTO odd VALUES (1, NULL), (2, %s)", [value])
    with pytest.raises(error) as caught:
        _quarry.transfer(_pg_url(pgdb), s3_url(peer, "exp"), "odd")
    assert str(caught.value) == message
    assert keys(peer, "") == []
    assert _open_uploads(peer) == []


def test_append_and_merge_are_refused_before_anything_is_written(pgdb, peer):
    import _quarry

    _many_rows(pgdb, "t", 3)
    for mode in ("append", "merge"):
        with pytest.raises(ValueError) as caught:
            _quarry.transfer(_pg_url(pgdb), s3_url(peer, "exp"), "t", mode=mode, cursor="id")
        assert str(caught.value) == "append/merge are not supported by this destination yet — use mode='replace'"
    assert keys(peer, "") == []


def _many_rows(pg, name: str, n: int, payload: int = 8) -> None:
    from psycopg import sql

    with pg.connect(db="s3_src") as conn:
        conn.execute(sql.SQL("CREATE TABLE {} (id int8 PRIMARY KEY, note text, raw bytea)").format(
            sql.Identifier(name)))
        conn.execute(sql.SQL("INSERT INTO {} SELECT g, 'row ' || g, decode(lpad(to_hex(g), {}, '0'), 'hex') "
                             "FROM generate_series(1, %s) g").format(sql.Identifier(name), sql.Literal(payload)),
                     [n])


def test_replace_layout_and_what_it_keeps(pgdb, peer):
    """Staged lane files become consecutive parts in key order, numbered above
    every part the folder held and named by the manifest; the earlier run's
    parts go; other objects, deeper folders included, stay. Keys with "&",
    spaces and non-ASCII work end to end."""
    import _quarry

    prefix = "ex p&ü/"
    table = "or ders&ü"
    _many_rows(pgdb, table, 20000)
    client = peer.client()
    folder = prefix + table + "/"
    kept = [folder + "notes.txt", folder + "part-7.parquet", folder + "part-000001.parquet",
            folder + "sub/part-00000.parquet"]
    for k in [folder + f"part-{i:05}.parquet" for i in range(9)] + kept:
        client.put_object(Bucket=BUCKET, Key=k, Body=b"old")
    rows, _ms, lanes = _quarry.transfer(_pg_url(pgdb), s3_url(peer, prefix.rstrip("/")), table, parallel=3)
    assert rows == 20000 and lanes >= 2
    got = keys(peer, "")
    parts = manifest_parts(peer, folder)
    assert parts == [folder + f"part-{i:05}.parquet" for i in range(9, 9 + len(parts))]
    assert 2 <= len(parts) <= lanes
    assert [k for k in got if re.fullmatch(re.escape(folder) + r"part-\d{5}\.parquet", k)] == parts
    # The run folder and the marker are gone; the staging folder is empty.
    assert sorted(got) == sorted(parts + kept + [folder + "_quarry_manifest.json"])
    assert client.get_object(Bucket=BUCKET, Key=folder + "notes.txt")["Body"].read() == b"old"
    data = read_parts(peer, folder)
    assert sorted(data.column("id").to_pylist()) == list(range(1, 20001))

    # A replace that moves no row leaves the table folder as it was.
    with pgdb.connect(db="s3_src") as conn:
        conn.execute(f'DELETE FROM "{table}"')
    rows, _ms, lanes = _quarry.transfer(_pg_url(pgdb), s3_url(peer, prefix.rstrip("/")), table)
    assert (rows, lanes) == (0, 0)
    assert sorted(keys(peer, "")) == sorted(got)
    assert client.list_multipart_uploads(Bucket=BUCKET).get("Uploads", []) == []


def test_many_tables_one_folder_each(pgdb, peer):
    import _quarry

    for name, n in (("a", 3), ("b", 1000), ("c", 0)):
        _many_rows(pgdb, name, n)
    report = _quarry.transfer_many(_pg_url(pgdb), s3_url(peer, "all"), schema="public")
    assert report is not None
    assert read_parts(peer, "all/a/").num_rows == 3
    assert read_parts(peer, "all/b/").num_rows == 1000
    assert read_parts(peer, "all/c/") is None
    assert all(k.startswith(("all/a/", "all/b/")) for k in keys(peer, ""))


def _wide(pg, n: int) -> None:
    """Rows of an id and 8 KiB of incompressible bytes."""
    with pg.connect(db="s3_src") as conn:
        conn.execute("CREATE TABLE wide (id int8 PRIMARY KEY, raw bytea)")
        conn.execute("INSERT INTO wide SELECT g, decode(string_agg(md5(g::text || ':' || i), ''), 'hex') "
                     "FROM generate_series(1, %s) g, generate_series(1, 512) i GROUP BY g", [n])


def test_a_long_lane_uploads_parts_of_at_least_8_mib(pgdb, peer):
    import _quarry

    # About 48 MiB of incompressible bytes in one lane: two full row groups
    # of the largest class and the rest.
    _wide(pgdb, 6000)
    rows, _ms, _lanes = _quarry.transfer(_pg_url(pgdb), s3_url(peer, "w", endpoint=peer.proxy), "wide", parallel=1)
    assert rows == 6000
    part_puts = [p for m, p in peer.log() if m == "PUT" and "partNumber=" in p]
    # moto refuses a completion whose parts but the last are under its minimum.
    assert len(part_puts) >= 2
    data = read_parts(peer, "w/wide/")
    assert data.num_rows == 6000 and len(data.column("raw")[0].as_py()) == 8192


def _open_uploads(peer) -> list:
    return peer.client().list_multipart_uploads(Bucket=BUCKET).get("Uploads", [])


_ERROR_DOC = "<Error><Code>InternalError</Code><Message>late failure</Message></Error>"


@pytest.mark.parametrize("fault,message", [
    # A part upload refused mid-lane.
    ({"mode": "status", "status": 403, "method": "PUT", "contains": "partNumber=1", "body": "denied"},
     "s3 upload part: 403 Forbidden denied"),
    # A completion that fails inside its 200 answer.
    ({"mode": "answer", "status": 200, "method": "POST", "contains": "uploadId=", "body": _ERROR_DOC},
     "s3 complete multipart: " + _ERROR_DOC),
], ids=["part refused", "error inside a 200 completion"])
def test_a_failing_lane_leaves_nothing(pgdb, peer, fault, message):
    import _quarry

    _wide(pgdb, 3000)
    peer.client().put_object(Bucket=BUCKET, Key="f/wide/part-00000.parquet", Body=b"old")
    peer.fault(times=1, **fault)
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(_pg_url(pgdb), s3_url(peer, "f", endpoint=peer.proxy), "wide", parallel=1)
    assert str(caught.value) == "transfer: " + message
    assert keys(peer, "") == ["f/wide/part-00000.parquet"]
    assert _open_uploads(peer) == []


def test_an_error_inside_a_200_copy_fails_finalization(pgdb, peer):
    import _quarry

    _many_rows(pgdb, "t", 10)
    peer.fault("answer", status=200, method="PUT", contains="/f/t/part-00000.parquet", body=_ERROR_DOC)
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(_pg_url(pgdb), s3_url(peer, "f", endpoint=peer.proxy), "t")
    assert str(caught.value) == "transfer: s3 copy: " + _ERROR_DOC
    assert keys(peer, "") == []
    assert _open_uploads(peer) == []


def test_a_marker_of_another_run_refuses_the_run_until_it_lapses(pgdb, peer, capfd):
    """Another run's marker refuses the run while it is younger than the
    lease time-to-live on the store's clock; once older, the next run takes
    its run for dead, removes it and loads."""
    import re

    import _quarry

    _many_rows(pgdb, "t", 10)
    marker = "g/t__quarry_staging/__quarry_lock/_0s44we8rkhsi3v9"
    peer.client().put_object(Bucket=BUCKET, Key=marker, Body=b"")
    with pytest.raises(_quarry.LockedError) as caught:
        _quarry.transfer(_pg_url(pgdb), s3_url(peer, "g"), "t")
    left = re.search(r"That run renewed its marker on this destination's own clock and it has about (\d+)s left\. "
                     r"If it died, this clears by itself then", str(caught.value))
    assert left and 0 < int(left.group(1)) <= 300, str(caught.value)
    assert str(caught.value).endswith("make sure that run is stopped and remove " + marker + ".")
    assert keys(peer, "") == [marker]
    peer.elapse(301)
    capfd.readouterr()
    assert _quarry.transfer(_pg_url(pgdb), s3_url(peer, "g"), "t")[0] == 10
    assert f"quarry: s3://{BUCKET}/g/t: collected {marker} — the run that wrote it stopped renewing" in \
        capfd.readouterr().err
    assert [k for k in keys(peer, "") if "__quarry_staging" in k] == []


def test_two_concurrent_runs_never_both_publish(pgdb, peer):
    """Each run writes its marker before it lists: two runs that overlap see
    each other and at least one refuses; runs that do not overlap both succeed,
    one after the other."""
    import _quarry

    _many_rows(pgdb, "t", 50000)
    start = threading.Barrier(2)
    outcomes: list = [None, None]

    def run(i: int) -> None:
        start.wait()
        try:
            outcomes[i] = _quarry.transfer(_pg_url(pgdb), s3_url(peer, "c"), "t")[0]
        except _quarry.LockedError as e:
            outcomes[i] = e

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(o == 50000 or isinstance(o, _quarry.LockedError) for o in outcomes), outcomes
    assert not any(k.startswith("c/t__quarry_staging/") for k in keys(peer, ""))
    # Whatever published, the folder holds one run's rows, not a mixture.
    if any(o == 50000 for o in outcomes):
        assert sorted(read_parts(peer, "c/t/").column("id").to_pylist()) == list(range(1, 50001))



def test_a_run_folder_that_misses_a_part_publishes_nothing(pgdb, peer):
    """A listing of the run folder that lacks a lane's file would publish part
    of the rows and delete the earlier run's parts as stale."""
    import _quarry

    _many_rows(pgdb, "t", 10)
    peer.client().put_object(Bucket=BUCKET, Key="m/t/part-00000.parquet", Body=b"old")
    peer.fault("answer", status=200, method="GET", contains="__quarry_staging%2F_",
               body="<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>")
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(_pg_url(pgdb), s3_url(peer, "m", endpoint=peer.proxy), "t", parallel=1)
    assert str(caught.value) == "transfer: s3: the run folder lists 0 parts but 1 lanes finished — nothing was published"
    assert keys(peer, "") == ["m/t/part-00000.parquet"]
    assert _open_uploads(peer) == []


# Objects of other folders, and one key shorter than any prefix the run lists.
_OTHERS = {"other/t/part-00000.parquet": b"theirs", "other/t/_quarry_manifest.json": b'{"files":[]}', "m": b"x"}


@pytest.mark.parametrize("stray", ["other/t/part-00000.parquet", "other/t/_quarry_manifest.json", "m"])
@pytest.mark.parametrize("listed,prefix", [("list-type=2", "m/t__quarry_staging/"),
                                           ("prefix=m%2Ft%2F", "m/t/")],
                         ids=["every listing", "the table folder at publication"])
def test_a_listing_that_names_keys_outside_its_prefix_fails_the_run_and_touches_nothing(pgdb, peer, stray, listed,
                                                                                          prefix):
    """An endpoint whose listings answer with keys of other folders (or one
    shorter than the prefix): the run fails naming the key, at its first
    listing or at the publication's, and deletes nothing outside its folder;
    what it staged goes."""
    import _quarry

    _many_rows(pgdb, "t", 10)
    client = peer.client()
    for key, body in _OTHERS.items():
        client.put_object(Bucket=BUCKET, Key=key, Body=body)
    entry = (f"<Contents><Key>{stray}</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
             f"<ETag>&quot;0&quot;</ETag><Size>{len(_OTHERS[stray])}</Size><StorageClass>STANDARD</StorageClass>"
             "</Contents>")
    peer.fault("extend", times=1000, method="GET", contains=listed, body=entry)
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(_pg_url(pgdb), s3_url(peer, "m", endpoint=peer.proxy), "t", parallel=2)
    assert str(caught.value) == (f"transfer: s3 list of '{prefix}' answered with the key '{stray}', which is "
                                 "outside it — the endpoint does not list as the service does; nothing outside the "
                                 "folder was touched")
    assert {k: client.get_object(Bucket=BUCKET, Key=k)["Body"].read() for k in keys(peer, "")} == _OTHERS
    assert _open_uploads(peer) == []
