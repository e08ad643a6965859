"""Answers nested far past anything a service sends (100,000 levels of arrays
or of objects, as a broken or hostile endpoint or proxy may answer), at each
JSON request a Cloud Storage or BigQuery run makes: the run fails with the
refusal that names the URL without its query, its process lives (the run goes
in a process of its own, so a crash shows as one), and the destination holds
what it held before."""
from __future__ import annotations

import http
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

from support.fixtures_bq_dst import dataset_url, reset, set_faults
from support.fixtures_gcs import read_parts
from support.gcs import BUCKET
from support.served import deep_json

DB = "deep_src"
DS = "deep"
TAIL = (" is JSON nested more than 512 levels deep, which the service never sends; check that the endpoint, or a "
        "proxy on the way, is the service")

RUN = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import _quarry
    try:
        _quarry.transfer(sys.argv[2], sys.argv[3], "t", **json.loads(sys.argv[4]))
    except RuntimeError as e:
        print(e, file=sys.stderr)
        sys.exit(3)
""")


def failed_run(build_dir, src: str, dst: str, **kw) -> str:
    """The message of a transfer that fails in a process of its own; a
    process that dies otherwise (a signal, a crash) fails the test."""
    res = subprocess.run([sys.executable, "-c", RUN, str(build_dir), src, dst, json.dumps(kw)], capture_output=True,
                         text=True, timeout=120, env={**os.environ, "QUARRY_PROGRESS": "0"})
    assert res.returncode >= 0, f"the run's process died of signal {-res.returncode}: {res.stderr[-2000:]}"
    assert res.returncode == 3, f"the run ended with status {res.returncode}: {res.stderr[-2000:]}"
    return res.stderr.strip().splitlines()[-1]


def refused(message: str, label: str, url: str, status: int = 200) -> bool:
    """Whether `message` ends with the depth refusal of `label` for `url`, in
    which "*" stands for the names a run makes; an error answer's refusal
    names its status."""
    answer = "the answer" if status < 400 else f"the {status} {http.HTTPStatus(status).phrase} answer"
    pattern = r"[^?\s]+".join(re.escape(part) for part in f"{label}: {answer} of {url}".split("*"))
    return re.search(pattern + re.escape(TAIL) + "$", message) is not None


@pytest.fixture
def src(pg):
    pg.create_database(DB)
    with pg.connect(db=DB) as conn:
        conn.execute("DROP TABLE IF EXISTS t")
        conn.execute("CREATE TABLE t (id int8 PRIMARY KEY, note text)")
        conn.execute("INSERT INTO t SELECT g, 'row ' || g FROM generate_series(1, 20) g")
    return pg


def more_rows(pg) -> None:
    with pg.connect(db=DB) as conn:
        conn.execute("INSERT INTO t SELECT g, 'new ' || g FROM generate_series(21, 30) g")


# Each JSON request of a Parquet replace onto a table already published: the
# fault, and the refusal's label and URL (its query never shown).
GCS_CASES = [
    pytest.param({"oauth": "deep["}, "google token", "{token}", id="token"),
    pytest.param({"method": "GET", "contains": "/o?prefix=", "deep": "["}, "gcs list",
                 "{base}/storage/v1/b/" + BUCKET + "/o", id="listing"),
    # An item, or the list of items, that the refusal of the listing quotes.
    pytest.param({"method": "GET", "contains": "/o?prefix=", "answer": f'{{"items": [{deep_json("[")}]}}'.encode()},
                 "gcs list", "{base}/storage/v1/b/" + BUCKET + "/o", id="listing-item"),
    pytest.param({"method": "GET", "contains": "/o?prefix=", "answer": f'{{"items": {deep_json("{")}}}'.encode()},
                 "gcs list", "{base}/storage/v1/b/" + BUCKET + "/o", id="listing-items"),
    pytest.param({"method": "GET", "contains": "?fields=generation", "deep": "{"}, "gcs get",
                 "{base}/storage/v1/b/" + BUCKET + "/o/d%2Ft%2F_quarry_manifest.json", id="object-metadata"),
    pytest.param({"method": "POST", "contains": "/rewriteTo/", "deep": "{"}, "gcs rewrite",
                 "{base}/storage/v1/b/" + BUCKET + "/o/d%2Ft__quarry_staging%2F*", id="rewrite"),
]


@pytest.mark.parametrize("fault, label, url", GCS_CASES)
def test_cloud_storage_answer_nested_deep(src, gcs, quarry_build_dir, fault, label, url):
    import _quarry

    dst = gcs.url("d/", format="parquet")
    assert _quarry.transfer(src.url("quarry", db=DB), dst, "t")[0] == 20
    before = gcs.objects()
    more_rows(src)
    if "oauth" in fault:
        gcs.oauth.mode = fault["oauth"]
    else:
        gcs.faults.append(fault)
    message = failed_run(quarry_build_dir, src.url("quarry", db=DB), dst)
    assert refused(message, label, url.format(base=gcs.base, token=gcs.oauth.token_uri)), message
    assert gcs.objects() == before
    assert sorted(read_parts(gcs, "d/t/").column("id").to_pylist()) == list(range(1, 21))


# Each JSON request of an append onto a table that has its state row: the
# fault, and the refusal's label and URL.
BQ_CASES = [
    pytest.param({"oauth_mode": "deep{"}, "google token", "{token}", id="token"),
    pytest.param({"method": "GET", "contains": f"/datasets/{DS}/tables/t", "deep": "["}, "bigquery GET",
                 f"{{base}}/bigquery/v2/projects/{{project}}/datasets/{DS}/tables/t", id="table-lookup"),
    # An error answer: a 404 nested deep is no table missing, and its status is named.
    pytest.param({"method": "GET", "contains": f"/datasets/{DS}/tables/t", "status": 404,
                  "body": {"_raw": deep_json("{")}}, "bigquery GET",
                 f"{{base}}/bigquery/v2/projects/{{project}}/datasets/{DS}/tables/t", id="table-lookup-404"),
    pytest.param({"method": "GET", "contains": "/tables/_quarry_state", "deep": "{"}, "bigquery GET",
                 f"{{base}}/bigquery/v2/projects/{{project}}/datasets/{DS}/tables/_quarry_state",
                 id="state-table-lookup"),
    pytest.param({"method": "POST", "contains": "/queries", "deep": "["}, "bigquery POST",
                 "{base}/bigquery/v2/projects/{project}/queries", id="query-results"),
    pytest.param({"method": "GET", "path": f"/bigquery/v2/projects/quarry-test/datasets/{DS}", "deep": "{"},
                 "bigquery GET", f"{{base}}/bigquery/v2/projects/{{project}}/datasets/{DS}", id="dataset-lookup"),
    pytest.param({"method": "GET", "contains": "/tables?", "deep": "["}, "bigquery GET",
                 f"{{base}}/bigquery/v2/projects/{{project}}/datasets/{DS}/tables", id="table-listing"),
    pytest.param({"method": "POST", "contains": f"/datasets/{DS}/tables", "deep": "{"}, "bigquery POST",
                 f"{{base}}/bigquery/v2/projects/{{project}}/datasets/{DS}/tables", id="table-create"),
    pytest.param({"method": "PUT", "contains": "upload_id=", "deep": "["}, "bigquery job",
                 "{base}/upload/bigquery/v2/projects/{project}/jobs", id="load-job"),
    pytest.param({"method": "GET", "contains": "/jobs/", "deep": "{"}, "bigquery GET",
                 "{base}/bigquery/v2/projects/{project}/jobs/*", id="job-get"),
    # A finished job whose error the failure quotes.
    pytest.param({"method": "GET", "contains": "/jobs/", "status": 200,
                  "body": {"_raw": f'{{"status": {{"state": "DONE", "errorResult": {deep_json("{")}}}}}'}},
                 "bigquery GET", "{base}/bigquery/v2/projects/{project}/jobs/*", id="job-error"),
    # An insert whose answer cannot be read is looked up by its id and sent
    # again, as after a lost answer: twice deep, the run fails.
    pytest.param({"method": "POST", "contains": "/projects/quarry-test/jobs", "body_contains": "sourceTables",
                  "deep": "[", "times": 2}, "bigquery POST", "{base}/bigquery/v2/projects/{project}/jobs",
                 id="job-insert"),
]


@pytest.mark.parametrize("fault, label, url", BQ_CASES)
def test_bigquery_answer_nested_deep(src, bq_peer, quarry_build_dir, fault, label, url):
    import _quarry

    reset(bq_peer, DS)
    dst = dataset_url(bq_peer, DS)
    assert _quarry.transfer(src.url("quarry", db=DB), dst, "t", mode="append")[0] == 20
    table = f'SELECT * FROM "{DS}"."t" ORDER BY id'
    state = f'SELECT * FROM "{DS}"."_quarry_state"'
    before = bq_peer.fetch(table), bq_peer.fetch(state)
    more_rows(src)
    set_faults(bq_peer, **({"oauth_mode": fault["oauth_mode"]} if "oauth_mode" in fault else {"faults": [fault]}))
    message = failed_run(quarry_build_dir, src.url("quarry", db=DB), dst, mode="append")
    assert refused(message, label, url.format(base=bq_peer.base, project=bq_peer.project,
                                              token=bq_peer.oauth.token_uri), fault.get("status", 200)), message
    assert (bq_peer.fetch(table), bq_peer.fetch(state)) == before
    with bq_peer.lock:
        left = bq_peer.db.execute("SELECT table_name FROM duckdb_tables() WHERE schema_name = ? AND table_name "
                                  "LIKE '%__quarry_%'", [DS]).fetchall()
    assert left == []
