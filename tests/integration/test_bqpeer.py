"""The local BigQuery peer answers as the service does for the statements the engine sends."""
import gzip
import io
import json
import threading
import urllib.request
from datetime import datetime, timedelta, timezone
from decimal import Decimal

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


def test_a_table_made_by_sql_reports_the_types_of_its_columns(peer):
    fields = [{"name": "n", "type": "NUMERIC"}, {"name": "big", "type": "BIGNUMERIC"},
              {"name": "flag", "type": "BOOL"}, {"name": "b", "type": "BYTES"}, {"name": "s", "type": "STRING"}]
    load(peer, "typed", fields, "NEWLINE_DELIMITED_JSON",
         b'{"n": "1.5", "big": "12345678901234567890123456789012345678.5", "flag": true, "b": "AP8=", "s": "x"}\n')
    assert script(peer, "CREATE TABLE `quarry-test.d.made` (k INT64, w BIGNUMERIC, t STRING);", "sql0") is None
    assert script(peer, "CREATE OR REPLACE TABLE `quarry-test.d.copied` CLUSTER BY n AS SELECT *, 'x' AS extra, "
                        "CURRENT_TIMESTAMP() AS at FROM `quarry-test.d.typed`;", "sql1") is None
    types = {t: [(f["name"], f["type"]) for f in call(peer, "GET", f"/datasets/d/tables/{t}")[1]["schema"]["fields"]]
             for t in ("made", "copied")}
    assert types == {"made": [("k", "INT64"), ("w", "BIGNUMERIC"), ("t", "STRING")],
                     "copied": [("n", "NUMERIC"), ("big", "BIGNUMERIC"), ("flag", "BOOLEAN"), ("b", "BYTES"),
                                ("s", "STRING"), ("extra", "STRING"), ("at", "TIMESTAMP")]}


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


def test_alter_column_changes_the_schema_the_table_resource_shows(peer):
    """ALTER TABLE's column actions as the service takes them: a type changed
    in place only to one its values coerce to (the values converted with it),
    a column relaxed, added, renamed or dropped, each shown by tables.get."""
    fields = [{"name": "id", "type": "INT64", "mode": "REQUIRED"}, {"name": "big", "type": "INT64"},
              {"name": "n", "type": "NUMERIC"}, {"name": "s", "type": "STRING"}]
    load(peer, "altered", fields, "NEWLINE_DELIMITED_JSON",
         b'{"id": "1", "big": "9007199254740993", "n": "1.5", "s": "x"}\n', write="WRITE_TRUNCATE")
    t = "`quarry-test.d.altered`"
    assert script(peer, f"ALTER TABLE {t} ALTER COLUMN s SET DATA TYPE INT64;", "alt0") == (
        "ALTER TABLE ALTER COLUMN SET DATA TYPE requires that the existing column type (STRING) is assignable "
        "to the new type (INT64)")
    for i, sql in enumerate([
            f"ALTER TABLE {t} ALTER COLUMN big SET DATA TYPE FLOAT64;",
            f"ALTER TABLE {t} ALTER COLUMN n SET DATA TYPE BIGNUMERIC;",
            f"ALTER TABLE {t} ALTER COLUMN id DROP NOT NULL;",
            f"ALTER TABLE {t} ADD COLUMN extra NUMERIC(20, 3);",
            f"ALTER TABLE {t} RENAME COLUMN s TO text;",
            f"ALTER TABLE {t} DROP COLUMN text;"]):
        assert script(peer, sql, f"alt{i + 1}") is None, sql
    assert call(peer, "GET", "/datasets/d/tables/altered")[1]["schema"]["fields"] == [
        {"name": "id", "type": "INT64", "mode": "NULLABLE"}, {"name": "big", "type": "FLOAT64", "mode": "NULLABLE"},
        {"name": "n", "type": "BIGNUMERIC", "mode": "NULLABLE"},
        {"name": "extra", "type": "NUMERIC", "mode": "NULLABLE", "precision": "20", "scale": "3"}]
    # The widened column's value is the double nearest to it.
    assert peer.fetch("SELECT id, big, n, extra FROM d.altered") == [(1, 9007199254740992.0, "1.5", None)]


def test_googles_client_reads_the_peer_as_it_reads_the_service(peer):
    """Google's own client against the peer: TIMESTAMP results (it asks for
    integer microseconds) over several pages, NUMERIC and BIGNUMERIC results
    as decimals, a DML job's statistics, a script's child jobs, and a failing
    script whose earlier statements stay."""
    bigquery = pytest.importorskip("google.cloud.bigquery")
    from google.api_core.exceptions import NotFound
    from google.cloud.bigquery.job import DmlStats
    from google.oauth2.credentials import Credentials

    client = bigquery.Client(project="quarry-test", credentials=Credentials(token="test-token"),
                             client_options={"api_endpoint": peer.base})
    got = list(client.query("SELECT x, TIMESTAMP_ADD(TIMESTAMP '1969-12-31 23:59:59.999999+00', "
                            "INTERVAL x MICROSECOND) AS t FROM UNNEST(GENERATE_ARRAY(0, 24)) AS x "
                            "ORDER BY x").result(page_size=10))
    start = datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=timezone.utc)
    assert [(r.x, r.t) for r in got] == [(x, start + timedelta(microseconds=x)) for x in range(25)]
    assert any("pageToken=" in entry[1] for entry in peer.log)

    n = "`quarry-test.d.gc_numeric`"
    client.create_table(bigquery.Table("quarry-test.d.gc_numeric", schema=[
        bigquery.SchemaField("id", "INT64"), bigquery.SchemaField("amount", "NUMERIC"),
        bigquery.SchemaField("big", "BIGNUMERIC")]))
    client.query(f"INSERT INTO {n} VALUES "
                 "(1, 1.5, CAST('123456789012345678901234567890.12345678901234567890' AS BIGNUMERIC)), "
                 "(2, -0.000000001, CAST('-1e-38' AS BIGNUMERIC)), (3, NULL, NULL)").result()
    got = client.query(f"SELECT id, amount, big, CAST('2.50' AS BIGNUMERIC) AS cast_big, "
                       f"CAST('0.25' AS NUMERIC) AS cast_num FROM {n} ORDER BY id").result()
    assert [(f.name, f.field_type) for f in got.schema] == [
        ("id", "INTEGER"), ("amount", "NUMERIC"), ("big", "BIGNUMERIC"), ("cast_big", "BIGNUMERIC"),
        ("cast_num", "NUMERIC")]
    rows = [tuple(r.values()) for r in got]
    assert rows == [
        (1, Decimal("1.5"), Decimal("123456789012345678901234567890.12345678901234567890"), Decimal("2.5"),
         Decimal("0.25")),
        (2, Decimal("-1E-9"), Decimal("-1E-38"), Decimal("2.5"), Decimal("0.25")),
        (3, None, None, Decimal("2.5"), Decimal("0.25"))]
    assert all(isinstance(v, Decimal) for row in rows for v in row[1:] if v is not None)

    t = "`quarry-test.d.gc`"
    client.query(f"CREATE TABLE {t} (id INT64, v STRING)").result()
    job = client.query(f"INSERT INTO {t} VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    job.result()
    assert (job.statement_type, job.num_dml_affected_rows, job.num_child_jobs) == ("INSERT", 3, 0)
    assert job.dml_stats == DmlStats(inserted_row_count=3)

    job = client.query(f"UPDATE {t} SET v = 'x' WHERE id = 1;\n"
                       f"MERGE {t} T USING (SELECT 2 AS id UNION ALL SELECT 4) S ON T.id = S.id\n"
                       "WHEN MATCHED THEN DELETE WHEN NOT MATCHED THEN INSERT (id, v) VALUES (S.id, 'd')\n"
                       "WHEN NOT MATCHED BY SOURCE AND T.id = 3 THEN UPDATE SET v = 'u';\n"
                       f"SELECT COUNT(*) AS n FROM {t}")
    assert [r.n for r in job.result()] == [3]
    assert (job.statement_type, job.num_child_jobs, job.num_dml_affected_rows) == ("SCRIPT", 3, None)
    children = list(client.list_jobs(parent_job=job))[::-1]  # newest first
    assert [(c.statement_type, c.num_dml_affected_rows) for c in children] == [
        ("UPDATE", 1), ("MERGE", 3), ("SELECT", None)]
    assert children[1].dml_stats == DmlStats(inserted_row_count=1, deleted_row_count=1, updated_row_count=1)
    assert all(c.parent_job_id == job.job_id and c.script_statistics.evaluation_kind == "STATEMENT"
               for c in children)
    assert [c.script_statistics.stack_frames[0].start_line for c in children] == [1, 2, 5]

    job = client.query(f"DELETE FROM {t} WHERE id = 1;\nBEGIN TRANSACTION;\nDELETE FROM {t} WHERE TRUE;\n"
                       "INSERT INTO `quarry-test.d.gc_missing` VALUES (1);\nCOMMIT TRANSACTION;")
    with pytest.raises(NotFound, match="gc_missing"):
        job.result()
    children = list(client.list_jobs(parent_job=job))[::-1]
    assert [(c.statement_type, c.error_result is None) for c in children] == [
        ("DELETE", True), ("BEGIN_TRANSACTION", True), ("DELETE", True), ("INSERT", False)]
    # The statement before the transaction stays; the transaction's is undone.
    assert peer.fetch("SELECT id, v FROM d.gc ORDER BY id") == [(3, "u"), (4, "d")]


def fresh_table(peer, name: str) -> str:
    assert script(peer, f"CREATE TABLE `quarry-test.d.{name}` (id INT64, v STRING);"
                        f"INSERT INTO `quarry-test.d.{name}` VALUES (1, 'a');", f"{name}_0") is None
    return f"`quarry-test.d.{name}`"


# (what, script with {t} for the table, statement faults, error the job ends with, ids left)
STATEMENT_COMMITS = [
    ("a failing statement keeps those before it",
     "INSERT INTO {t} VALUES (2, 'b'); INSERT INTO `quarry-test.d.no_such` VALUES (3); INSERT INTO {t} VALUES (4, 'd');",
     [], "Not found: Table", [1, 2]),
    ("a failure inside a transaction undoes the transaction alone",
     "INSERT INTO {t} VALUES (2, 'b'); BEGIN TRANSACTION; DELETE FROM {t} WHERE TRUE; "
     "INSERT INTO `quarry-test.d.no_such` VALUES (3); COMMIT TRANSACTION;",
     [], "Not found: Table", [1, 2]),
    ("a committed transaction stays when a later statement fails",
     "BEGIN TRANSACTION; INSERT INTO {t} VALUES (2, 'b'); COMMIT TRANSACTION; RAISE USING MESSAGE = 'late';",
     [], "late", [1, 2]),
    ("a transaction the script leaves open is rolled back",
     "INSERT INTO {t} VALUES (2, 'b'); BEGIN TRANSACTION; INSERT INTO {t} VALUES (3, 'c');",
     [], None, [1, 2]),
    ("a transaction rolled back by the script",
     "BEGIN TRANSACTION; DELETE FROM {t} WHERE TRUE; ROLLBACK TRANSACTION; INSERT INTO {t} VALUES (2, 'b');",
     [], None, [1, 2]),
    ("DDL on a permanent table is refused inside a transaction",
     "BEGIN TRANSACTION; INSERT INTO {t} VALUES (2, 'b'); CREATE TABLE `quarry-test.d.in_tx` (a INT64); "
     "COMMIT TRANSACTION;",
     [], "DDL statements are not supported in a transaction", [1]),
    ("a statement fault after statements that ran",
     "INSERT INTO {t} VALUES (2, 'b'); INSERT INTO {t} VALUES (3, 'c'); INSERT INTO {t} VALUES (4, 'd');",
     [{"contains": "(3, 'c')", "reason": "backendError", "message": "statement fault"}], "statement fault", [1, 2]),
]


@pytest.mark.parametrize("what, sql, faults, error, left", STATEMENT_COMMITS, ids=[c[0] for c in STATEMENT_COMMITS])
def test_statements_outside_a_transaction_commit_one_by_one(peer, what, sql, faults, error, left):
    name = f"sc{[c[0] for c in STATEMENT_COMMITS].index(what)}"
    t = fresh_table(peer, name)
    peer.handle("POST", "/_peer/fault", json.dumps({"statement_errors": faults}).encode(), "")
    got = script(peer, sql.format(t=t), f"{name}_1")
    assert (got is None) == (error is None) and (error is None or error in got), got
    assert [r[0] for r in peer.fetch(f"SELECT id FROM d.{name} ORDER BY id")] == left
    names = [r[0] for r in peer.fetch("SELECT table_name FROM duckdb_tables() WHERE schema_name = 'd'")]
    assert "in_tx" not in names


def test_jobs_run_at_the_same_time_and_conflicts_fail_as_the_services_do(peer):
    t = fresh_table(peer, "cc")
    # A job held before it runs does not keep another from running to its end.
    hold = peer.hold("held-job")
    out = []
    waiting = threading.Thread(target=lambda: out.append(script(peer, "SELECT 'held-job'", "cc_held")))
    waiting.start()
    assert hold.reached.wait(60)
    assert script(peer, f"INSERT INTO {t} VALUES (2, 'b')", "cc_1") is None
    hold.release()
    waiting.join(60)
    assert out == [None]

    # A session's open transaction changed row 1: a statement changing it
    # too fails as the service's do, one that adds rows does not.
    status, job = call(peer, "POST", "/jobs", {"jobReference": {"jobId": "cc_s1", "location": "EU"},
                                               "configuration": {"query": {
                                                   "query": f"BEGIN TRANSACTION; UPDATE {t} SET v = 's' WHERE id = 1;",
                                                   "useLegacySql": False, "createSession": True}}})
    assert status == 200 and "errorResult" not in job["status"], job
    session = job["statistics"]["sessionInfo"]["sessionId"]
    err = script(peer, f"UPDATE {t} SET v = 'o' WHERE id = 1", "cc_2")
    assert err == "Could not serialize access to table quarry-test:d.cc due to concurrent update"
    assert script(peer, f"INSERT INTO {t} VALUES (3, 'c')", "cc_3") is None
    status, job = call(peer, "POST", "/jobs", {"jobReference": {"jobId": "cc_s2", "location": "EU"},
                                               "configuration": {"query": {
                                                   "query": "COMMIT TRANSACTION;", "useLegacySql": False,
                                                   "connectionProperties": [{"key": "session_id",
                                                                             "value": session}]}}})
    assert status == 200 and "errorResult" not in job["status"], job
    assert peer.fetch("SELECT id, v FROM d.cc ORDER BY id") == [(1, "s"), (2, "b"), (3, "c")]
