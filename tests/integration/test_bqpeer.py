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


def load(peer, table, fields, fmt, data, write="WRITE_APPEND"):
    config = {"configuration": {"load": {
        "destinationTable": {"projectId": "quarry-test", "datasetId": "d", "tableId": table},
        "schema": {"fields": fields}, "sourceFormat": fmt, "createDisposition": "CREATE_IF_NEEDED",
        "writeDisposition": write}}}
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


def script(peer, sql, job_id):
    """Runs a script job; its error text, or None."""
    status, job = call(peer, "POST", "/jobs", {"jobReference": {"jobId": job_id, "location": "EU"},
                                               "configuration": {"query": {"query": sql, "useLegacySql": False}}})
    assert status == 200, job
    return (job["status"].get("errorResult") or {}).get("message")


FENCE = "`quarry-test.d.fence_s`"


def fenced(statements: str) -> str:
    return (f"BEGIN TRANSACTION;\nUPDATE {FENCE} SET n = n + 1 WHERE NOT claimed;\n"
            "IF @@row_count <> 1 THEN RAISE USING MESSAGE = 'quarry-lease-lost: run r no longer holds its tables'; "
            f"END IF;\n{statements}\nCOMMIT TRANSACTION;")


def test_fenced_scripts_commit_whole_or_not_at_all(peer):
    assert script(peer, f"CREATE TABLE IF NOT EXISTS {FENCE} (claimed BOOL, n INT64);\n"
                        f"INSERT INTO {FENCE} (claimed, n) SELECT FALSE, 0 FROM UNNEST([1]) "
                        f"WHERE NOT EXISTS (SELECT 1 FROM {FENCE});\n"
                        "CREATE TABLE `quarry-test.d.fenced_t` (id INT64, v STRING);", "fs0") is None
    assert script(peer, fenced("INSERT INTO `quarry-test.d.fenced_t` VALUES (1, 'a; b');"), "fs1") is None
    # A failing statement rolls back the fence bump and the rows before it.
    err = script(peer, fenced("INSERT INTO `quarry-test.d.fenced_t` VALUES (2, 'x');\n"
                              "INSERT INTO `quarry-test.d.no_such` VALUES (3);"), "fs2")
    assert err.startswith("Not found: Table quarry-test:")
    assert peer.fetch('SELECT n FROM d.fence_s') == [(1,)]
    # A collected claim: the fence row is claimed, the script raises the marker and writes nothing.
    assert script(peer, f"UPDATE {FENCE} SET claimed = TRUE WHERE TRUE;", "fs3") is None
    err = script(peer, fenced("INSERT INTO `quarry-test.d.fenced_t` VALUES (4, 'y');"), "fs4")
    assert err == "quarry-lease-lost: run r no longer holds its tables"
    assert peer.fetch("SELECT id, v FROM d.fenced_t ORDER BY id") == [(1, "a; b")]
    assert peer.fetch('SELECT claimed, n FROM d.fence_s') == [(True, 1)]


def test_guarded_ddl_asserts_before_it_runs(peer):
    script(peer, "CREATE TABLE `quarry-test.d.fence_g` (claimed BOOL, n INT64);"
                 "INSERT INTO `quarry-test.d.fence_g` VALUES (FALSE, 0);"
                 "CREATE TABLE `quarry-test.d.lease_g` (dest_key STRING, token STRING, expires_at TIMESTAMP, "
                 "collected BOOL);"
                 "INSERT INTO `quarry-test.d.lease_g` VALUES ('d.a', 'r', TIMESTAMP_ADD(CURRENT_TIMESTAMP(), "
                 "INTERVAL 60 SECOND), FALSE), ('d.b', 'r', TIMESTAMP_ADD(CURRENT_TIMESTAMP(), INTERVAL 10 SECOND), "
                 "FALSE);", "gd0")

    def guarded(keys, n, spare, ddl):
        return ("ASSERT (SELECT COUNT(*) FROM `quarry-test.d.fence_g` WHERE NOT claimed) = 1\n"
                f"AND (SELECT COUNT(*) FROM `quarry-test.d.lease_g` WHERE token = 'r' AND dest_key IN ({keys})\n"
                "AND NOT collected\n"
                f"AND expires_at > TIMESTAMP_ADD(CURRENT_TIMESTAMP(), INTERVAL {spare} SECOND)) = {n}\n"
                f"AS 'quarry-lease-lost: run r no longer holds it\\'s with {spare}s to spare';\n{ddl}")

    assert script(peer, guarded("'d.a', 'd.b'", 2, 5, "CREATE TABLE `quarry-test.d.g1` (x INT64);"), "gd1") is None
    # d.b expires within the spare seconds: nothing runs.
    err = script(peer, guarded("'d.a', 'd.b'", 2, 30, "CREATE TABLE `quarry-test.d.g2` (x INT64);"), "gd2")
    assert err == "quarry-lease-lost: run r no longer holds it's with 30s to spare"
    names = [r[0] for r in peer.fetch("SELECT table_name FROM duckdb_tables() WHERE schema_name = 'd'")]
    assert "g1" in names and "g2" not in names


def test_swap_reads_the_information_schema(peer):
    swap = ("IF (SELECT COUNT(*) FROM `quarry-test.d.INFORMATION_SCHEMA.TABLES` WHERE table_name = '{t}') = 1 "
            "THEN INSERT INTO `quarry-test.d.swap_log` VALUES ('{t}'); DROP TABLE `quarry-test.d.{t}`; END IF;")
    assert script(peer, "CREATE TABLE `quarry-test.d.swap_log` (t STRING); CREATE TABLE `quarry-test.d.sw_a` "
                        "(x INT64);", "sw0") is None
    assert script(peer, swap.format(t="sw_a"), "sw1") is None
    assert script(peer, swap.format(t="sw_b"), "sw2") is None
    assert peer.fetch("SELECT t FROM d.swap_log") == [("sw_a",)]


def test_merge_error_clauses_fail_only_when_a_row_reaches_them(peer):
    script(peer, "CREATE TABLE `quarry-test.d.m_t` (id INT64, v STRING);"
                 "INSERT INTO `quarry-test.d.m_t` VALUES (1, 'a');"
                 "CREATE TABLE `quarry-test.d.m_s` (id INT64, v STRING, op STRING);", "mg0")
    merge = ("MERGE `quarry-test.d.m_t` T USING `quarry-test.d.m_s` S ON T.id = S.id "
             "WHEN MATCHED AND S.op = 'D' THEN DELETE "
             "WHEN MATCHED THEN UPDATE SET v = S.v "
             "WHEN NOT MATCHED AND S.op = 'I' THEN INSERT (id, v) VALUES (S.id, S.v) "
             "WHEN NOT MATCHED AND S.op = 'U' THEN INSERT (id) VALUES (ERROR('log_based: update of a missing row'))"
             " WHEN NOT MATCHED AND S.op = 'D' THEN INSERT (id) VALUES (ERROR('never reached'));")
    cases = [
        # (source rows, error, target after)
        ("(1, 'b', 'U'), (2, 'c', 'I')", None, [(1, "b"), (2, "c")]),
        ("(2, 'x', 'D'), (3, 'y', 'D')", "never reached", [(1, "b"), (2, "c")]),
        ("(9, 'z', 'U'), (1, 'q', 'U')", "log_based: update of a missing row", [(1, "b"), (2, "c")]),
        ("(2, NULL, 'D')", None, [(1, "b")]),
    ]
    for i, (source, error, after) in enumerate(cases):
        script(peer, f"DELETE FROM `quarry-test.d.m_s` WHERE TRUE; INSERT INTO `quarry-test.d.m_s` VALUES {source};",
               f"mgs{i}")
        assert script(peer, merge, f"mgr{i}") == error, source
        assert peer.fetch("SELECT id, v FROM d.m_t ORDER BY id") == after, source


def test_create_records_partitioning_and_clustering(peer):
    assert script(peer, "CREATE TABLE `quarry-test.d.pc` (a INT64, b STRING, ts TIMESTAMP) "
                        "PARTITION BY DATE(ts) CLUSTER BY a, b;", "pc0") is None
    status, doc = call(peer, "GET", "/datasets/d/tables/pc")
    assert doc["clustering"] == {"fields": ["a", "b"]}
    assert doc["timePartitioning"] == {"type": "DAY", "field": "ts"}
    assert script(peer, "CREATE OR REPLACE TABLE `quarry-test.d.pc` PARTITION BY TIMESTAMP_TRUNC(ts, HOUR) "
                        "AS SELECT 1 AS a, CURRENT_TIMESTAMP() AS ts;", "pc1") is None
    status, doc = call(peer, "GET", "/datasets/d/tables/pc")
    assert "clustering" not in doc and doc["timePartitioning"] == {"type": "HOUR", "field": "ts"}


def test_write_truncate_loads_replace_rows_and_schema(peer):
    fields = [{"name": "id", "type": "INT64"}, {"name": "v", "type": "STRING"}]
    load(peer, "wt", fields, "NEWLINE_DELIMITED_JSON", b'{"id": "1", "v": "a"}\n{"id": "2", "v": "b"}\n')
    load(peer, "wt", fields, "NEWLINE_DELIMITED_JSON", b'{"id": "3", "v": "c"}\n', write="WRITE_TRUNCATE")
    assert peer.fetch("SELECT id, v FROM d.wt") == [(3, "c")]
    other = [{"name": "k", "type": "STRING"}]
    load(peer, "wt", other, "NEWLINE_DELIMITED_JSON", b'{"k": "x"}\n', write="WRITE_TRUNCATE")
    assert peer.fetch("SELECT * FROM d.wt") == [("x",)]
    status, doc = call(peer, "GET", "/datasets/d/tables/wt")
    assert [f["name"] for f in doc["schema"]["fields"]] == ["k"]
