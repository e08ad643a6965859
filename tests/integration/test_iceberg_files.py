"""The data and delete files an Iceberg bulk run's lanes upload, read back by
independent readers: the C++ live suite LiveIcebergFiles prepares three
tables in the local REST catalog and runs their lanes into the S3 peer,
keeping the files and describing them; pyarrow reads every file (field ids
as PARQUET:field_id, and the rows), boto3 reads the upload's parts, and
pyiceberg's view of each table gives the field ids the files must carry."""
from __future__ import annotations

import datetime as dt
import io
import json
import os
import subprocess
from decimal import Decimal

import pyarrow.parquet as pq
import pytest

PART = 8 * 1024 * 1024


@pytest.fixture(scope="module")
def written(quarry_tests_binary, s3_peer, iceberg_catalog, tmp_path_factory):
    binary = quarry_tests_binary
    if not binary.exists():
        pytest.skip("quarry_tests not built")
    out = tmp_path_factory.mktemp("iceberg-files") / "files.json"
    env = {**os.environ, **s3_peer.env(), **iceberg_catalog.env(), "QUARRY_TEST_ICEBERG_FILES_OUT": str(out)}
    res = subprocess.run([str(binary), "--gtest_filter=LiveIcebergFiles.*", "--gtest_brief=1"],
                         env=env, capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, res.stdout[-20000:] + res.stderr[-5000:]
    report = json.loads(out.read_text())
    yield report
    client = s3_peer.client()
    for case in ("typed", "merged", "large"):
        for key in (report[case]["key"], report[case].get("deletes_key")):
            if key:
                client.delete_object(Bucket=report["bucket"], Key=key)


def read(s3_peer, bucket: str, key: str):
    body = s3_peer.client().get_object(Bucket=bucket, Key=key)["Body"].read()
    return pq.read_table(io.BytesIO(body))


def field_ids(table) -> list[int]:
    return [int(f.metadata[b"PARQUET:field_id"]) for f in table.schema]


def catalog_ids(iceberg_catalog, namespace: str, name: str) -> dict[str, int]:
    schema = iceberg_catalog.catalog.load_table((namespace, name)).schema()
    return {f.name: f.field_id for f in schema.fields}


def test_every_mapped_type_reads_back(written, s3_peer, iceberg_catalog):
    case = written["typed"]
    table = read(s3_peer, written["bucket"], case["key"])
    assert table.num_rows == case["rows"] == 2
    names = table.schema.names
    assert field_ids(table) == case["field_ids"] == [catalog_ids(iceberg_catalog, written["namespace"], "typed")[n]
                                                     for n in names]
    at = dt.datetime(2024, 2, 29, 12, 34, 56, 789012)
    assert table.to_pylist()[0] == {
        "i2": -7, "i4": 123456, "i8": 9007199254740993, "f4": 1.5, "f8": -2.25, "d": Decimal("12345.67"),
        "b": True, "dt": dt.date(2024, 2, 29), "ts": at, "tstz": at.replace(tzinfo=dt.timezone.utc),
        "u": "00112233-4455-6677-8899-aabbccddeeff", "j": '{"k": [1, 2]}', "t": "héllo"}
    assert table.to_pylist()[1] == {n: None for n in names}
    # int2 and int4 are stored as Iceberg longs; the decimal as the table declares it.
    assert str(table.schema.field("i2").type) == "int64"
    assert str(table.schema.field("d").type) == "decimal128(12, 2)"


def test_merge_lane_writes_a_delete_file_of_its_keys(written, s3_peer, iceberg_catalog):
    case = written["merged"]
    data = read(s3_peer, written["bucket"], case["key"])
    deletes = read(s3_peer, written["bucket"], case["deletes_key"])
    assert data.num_rows == deletes.num_rows == case["rows"] == 1000
    assert case["key"].endswith("-00000.parquet") and case["deletes_key"] == case["key"][:-8] + "-deletes.parquet"
    ids = catalog_ids(iceberg_catalog, written["namespace"], "merged")
    assert field_ids(data) == [ids["id"], ids["name"]]
    assert deletes.schema.names == ["id"] and field_ids(deletes) == [ids["id"]]
    assert deletes.column("id").to_pylist() == data.column("id").to_pylist() == list(range(1000))


def test_large_lane_uploads_parts_of_at_least_8_mib(written, s3_peer):
    case = written["large"]
    client = s3_peer.client()
    head = client.head_object(Bucket=written["bucket"], Key=case["key"], PartNumber=1)
    count = head["PartsCount"]
    assert count >= 2
    sizes = [client.head_object(Bucket=written["bucket"], Key=case["key"], PartNumber=n)["ContentLength"]
             for n in range(1, count + 1)]
    assert all(size >= PART for size in sizes[:-1]), sizes
    assert sum(sizes) == case["bytes"]
    assert read(s3_peer, written["bucket"], case["key"]).num_rows == case["rows"] == 21000
