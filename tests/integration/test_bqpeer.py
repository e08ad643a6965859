"""The local BigQuery peer answers as the service does for the statements the engine sends."""
import gzip
import io
import json
import urllib.request

import pyarrow as pa
import pyarrow.parquet as papq
import pytest

from support.bqpeer import BqPeer


@pytest.fixture(scope="module")
def peer():
    p = BqPeer().start()
    p.add_dataset("d", "EU")
    p.oauth.issued.append("test-token")
    yield p
    p.stop()


def call(peer, method, path, body=None):
    req = urllib.request.Request(peer.base + "/bigquery/v2/projects/quarry-test" + path, method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Authorization": "Bearer test-token"})
    try:
        with urllib.request.urlopen(req) as resp:
            data = resp.read()
            return resp.status, json.loads(data) if data else None
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def rows(peer, sql):
    status, doc = call(peer, "POST", "/queries", {"query": sql, "useLegacySql": False})
    assert status == 200, doc
    return [[c["v"] for c in r["f"]] for r in doc.get("rows", [])]


def test_texts_as_the_service_writes_them(peer):
    [[stamp, whole, six, num, flag, null, n]] = rows(
        peer, "SELECT FORMAT_TIMESTAMP('%Y-%m-%dT%H:%M:%E*SZ', TIMESTAMP '2024-05-06 07:08:09.123450+00'), "
              "FORMAT_TIMESTAMP('%Y-%m-%d %H:%M:%E*S+00', TIMESTAMP '2024-05-06 07:08:09+00'), "
              "FORMAT_TIMESTAMP('%E6S', TIMESTAMP '2024-05-06 07:08:09+00'), "
              "CAST('12.50' AS NUMERIC), 1 = 1, NULL, 42")
    # "%E*S" writes as many fractional digits as the value needs, none for whole seconds.
    assert (stamp, whole, six) == ("2024-05-06T07:08:09.12345Z", "2024-05-06 07:08:09+00", "09.000000")
    assert (num, flag, null, n) == ("12.5", "true", None, "42")


def test_lease_statements_run_on_real_rows(peer):
    lease = "`quarry-test.d._quarry_lease`"
    rows(peer, f"CREATE TABLE {lease} (dest_key STRING, token STRING, expires_at TIMESTAMP, collected BOOL)")
    rows(peer, f"INSERT INTO {lease} VALUES ('k\\'\\\\', 't', TIMESTAMP_ADD(CURRENT_TIMESTAMP(), INTERVAL -5 SECOND), FALSE)")
    status, job = call(peer, "POST", "/jobs", {"jobReference": {"jobId": "j1", "location": "EU"}, "configuration": {
        "query": {"query": f"UPDATE {lease} SET collected = TRUE WHERE dest_key = 'k\\'\\\\' AND token = 't' "
                           "AND (expires_at <= CURRENT_TIMESTAMP() OR collected);", "useLegacySql": False}}})
    assert status == 200 and job["status"]["state"] == "DONE" and "errorResult" not in job["status"]
    assert job["statistics"]["query"]["numDmlAffectedRows"] == "1"
    assert call(peer, "POST", "/jobs", {"jobReference": {"jobId": "j1", "location": "EU"}})[0] == 409
    [[secs, collected, key]] = rows(
        peer, f"SELECT TIMESTAMP_DIFF(expires_at, CURRENT_TIMESTAMP(), SECOND), collected, dest_key FROM {lease}")
    assert int(secs) < 0 and collected == "true" and key == "k'\\"
    status, doc = call(peer, "POST", "/queries", {"query": "SELECT * FROM `quarry-test.d.nope`"})
    assert status == 404 and "Not found" in doc["error"]["message"]


def test_tables_and_datasets(peer):
    assert call(peer, "POST", "/datasets", {"datasetReference": {"datasetId": "d"}})[0] == 409
    body = {"tableReference": {"projectId": "quarry-test", "datasetId": "d", "tableId": "t"},
            "schema": {"fields": [{"name": "a", "type": "INT64"}]}}
    assert call(peer, "POST", "/datasets/d/tables", body)[0] == 200
    status, doc = call(peer, "POST", "/datasets/d/tables", body)
    assert status == 409 and doc["error"]["message"].startswith("Already Exists")
    assert call(peer, "POST", "/datasets/missing/tables", body)[0] == 404
    assert call(peer, "GET", "/datasets/d/tables/t")[1]["numRows"] == "0"
    assert call(peer, "DELETE", "/datasets/d/tables/t")[0] == 204
    assert call(peer, "GET", "/datasets/d/tables/t")[0] == 404


def load(peer, table, fields, fmt, data):
    config = {"configuration": {"load": {
        "destinationTable": {"projectId": "quarry-test", "datasetId": "d", "tableId": table},
        "schema": {"fields": fields}, "sourceFormat": fmt, "createDisposition": "CREATE_IF_NEEDED",
        "writeDisposition": "WRITE_APPEND"}}}
    body = (b"--b\r\nContent-Type: application/json\r\n\r\n" + json.dumps(config).encode() +
            b"\r\n--b\r\nContent-Type: application/octet-stream\r\n\r\n" + data + b"\r\n--b--\r\n")
    req = urllib.request.Request(peer.base + "/upload/bigquery/v2/projects/quarry-test/jobs?uploadType=multipart",
                                 method="POST", data=body,
                                 headers={"Authorization": "Bearer test-token",
                                          "Content-Type": 'multipart/related; boundary="b"'})
    with urllib.request.urlopen(req) as resp:
        job = json.loads(resp.read())
    assert "errorResult" not in job["status"], job


def parquet_bytes(values) -> bytes:
    out = io.BytesIO()
    papq.write_table(pa.table({"id": pa.array(range(1, len(values) + 1), pa.int64()),
                               "raw": pa.array(values, pa.binary())}), out)
    return out.getvalue()


# BYTES arrive as base64 text in a CSV file and as an unannotated BYTE_ARRAY
# column in Parquet; queries answer them in base64.
BYTES_LOADS = [
    ("CSV", gzip.compress(b'1,AP8KLCI=\n2,""\n3,\n')),
    ("PARQUET", parquet_bytes([b"\x00\xff\n,\"", b"", None])),
]


@pytest.mark.parametrize("fmt, data", BYTES_LOADS, ids=[f for f, _ in BYTES_LOADS])
def test_bytes_load_and_answer_as_the_service_does(peer, fmt, data):
    table = f"raw_{fmt.lower()}"
    load(peer, table, [{"name": "id", "type": "INT64"}, {"name": "raw", "type": "BYTES"}], fmt, data)
    assert peer.fetch(f"SELECT raw FROM d.{table} ORDER BY id") == [(b"\x00\xff\n,\"",), (b"",), (None,)]
    assert rows(peer, f"SELECT raw FROM `quarry-test.d.{table}` ORDER BY id") == [["AP8KLCI="], [""], [None]]
