"""Iceberg manifests and manifest lists written by the engine
(tests/tools/avro_tool), proven by independent readers: fastavro reads every
file back, and pyiceberg scans a table of the local REST catalog whose
snapshots are made of them. The engine's readers read what pyiceberg and
fastavro write."""
from __future__ import annotations

import io
import json
import time
import urllib.request
from pathlib import Path

import fastavro
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from pyiceberg.catalog.sql import SqlCatalog
from pyiceberg.schema import Schema
from pyiceberg.types import LongType, NestedField, StringType

SCHEMA = {"type": "struct", "schema-id": 0, "fields": [
    {"id": 1, "name": "id", "required": False, "type": "long"},
    {"id": 2, "name": "name", "required": False, "type": "string"}]}
TABLE = {"schema": SCHEMA, "spec": {"spec-id": 0, "fields": []}}

# Field ids, names and nesting of the version 2 manifest entry, as Iceberg
# defines them.
ENTRY_IDS = {"status": 0, "snapshot_id": 1, "sequence_number": 3, "file_sequence_number": 4, "data_file": 2}
DATA_FILE_IDS = {
    "content": 134, "file_path": 100, "file_format": 101, "partition": 102, "record_count": 103,
    "file_size_in_bytes": 104, "column_sizes": 108, "value_counts": 109, "null_value_counts": 110,
    "nan_value_counts": 137, "lower_bounds": 125, "upper_bounds": 128, "key_metadata": 131, "split_offsets": 132,
    "equality_ids": 135, "sort_order_id": 140, "first_row_id": 142, "referenced_data_file": 143,
    "content_offset": 144, "content_size_in_bytes": 145}
MAPS = {"column_sizes": (117, 118), "value_counts": (119, 120), "null_value_counts": (121, 122),
        "nan_value_counts": (138, 139), "lower_bounds": (126, 127), "upper_bounds": (129, 130)}
LIST_IDS = {
    "manifest_path": 500, "manifest_length": 501, "partition_spec_id": 502, "content": 517, "sequence_number": 515,
    "min_sequence_number": 516, "added_snapshot_id": 503, "added_files_count": 504, "existing_files_count": 505,
    "deleted_files_count": 506, "added_rows_count": 512, "existing_rows_count": 513, "deleted_rows_count": 514,
    "partitions": 507, "key_metadata": 519}


def files(*rows: int, content: int = 0) -> list[dict]:
    out = []
    for i, n in enumerate(rows):
        f = {"content": content, "path": f"s3://bucket/t/data/{content}-{i}.parquet", "records": n, "size": 100 + n}
        if content == 2:
            f["equality_ids"] = [1]
        out.append(f)
    return out


def read_avro(path: Path) -> tuple[dict, dict, list[dict]]:
    """The header metadata, the writer schema as written, and the records."""
    with open(path, "rb") as f:
        r = fastavro.reader(f)
        return r.metadata, json.loads(r.metadata["avro.schema"]), list(r)


def fields_of(record: dict) -> dict:
    return {f["name"]: f for f in record["fields"]}


def test_fastavro_reads_a_data_manifest_of_three_files(avro_tool, tmp_path):
    out = tmp_path / "m0.avro"
    r = avro_tool.write_manifest(out, staging_path="memory://run-m0-a0.avro", snapshot_id=4242, content="data",
                                 files=files(10, 20, 30), **TABLE)
    entry = r["entry"]
    assert entry["added_files_count"] == 3 and entry["added_rows_count"] == 60
    assert [entry[k] for k in ("existing_files_count", "deleted_files_count", "existing_rows_count",
                               "deleted_rows_count")] == [0, 0, 0, 0]
    assert entry["sequence_number"] is None and entry["min_sequence_number"] is None
    assert entry["manifest_length"] == out.stat().st_size
    assert entry["manifest_path"] == "memory://run-m0-a0.avro" and entry["partitions"] == []

    meta, schema, records = read_avro(out)
    assert {k: v for k, v in meta.items() if k not in ("avro.schema", "schema")} == {
        "avro.codec": "null", "schema-id": "0", "partition-spec": "[]", "partition-spec-id": "0",
        "format-version": "2", "content": "data"}
    assert json.loads(meta["schema"]) == SCHEMA
    assert schema["name"] == "manifest_entry"
    assert {n: f["field-id"] for n, f in fields_of(schema).items()} == ENTRY_IDS
    data_file = fields_of(schema)["data_file"]["type"]
    assert data_file["name"] == "r2"
    df = fields_of(data_file)
    assert {n: f["field-id"] for n, f in df.items()} == DATA_FILE_IDS
    assert df["partition"]["type"] == {"type": "record", "name": "r102", "fields": []}
    for name, (key, value) in MAPS.items():
        array = df[name]["type"][1]
        assert df[name]["type"][0] == "null" and df[name]["default"] is None
        assert array["logicalType"] == "map" and array["items"]["name"] == f"k{key}_v{value}"
        assert [f["field-id"] for f in array["items"]["fields"]] == [key, value]
    assert df["split_offsets"]["type"][1]["element-id"] == 133
    assert df["equality_ids"]["type"][1]["element-id"] == 136

    assert [r["status"] for r in records] == [1, 1, 1]
    for rec, f in zip(records, files(10, 20, 30)):
        assert rec["snapshot_id"] == 4242
        assert rec["sequence_number"] is None and rec["file_sequence_number"] is None
        d = rec["data_file"]
        assert (d["content"], d["file_path"], d["file_format"], d["record_count"], d["file_size_in_bytes"]) == \
            (0, f["path"], "PARQUET", f["records"], f["size"])
        assert d["partition"] == {}
        assert all(d[m] == [] for m in MAPS)  # empty, not null
        assert all(d[k] is None for k in ("key_metadata", "split_offsets", "equality_ids", "sort_order_id",
                                          "first_row_id", "referenced_data_file", "content_offset",
                                          "content_size_in_bytes"))


def test_fastavro_reads_a_delete_manifest(avro_tool, tmp_path):
    out = tmp_path / "m1.avro"
    r = avro_tool.write_manifest(out, staging_path="memory://run-m1-a0.avro", snapshot_id=7, content="deletes",
                                 files=files(4, 5, content=2), **TABLE)
    assert r["entry"]["content"] == 1 and r["entry"]["added_rows_count"] == 9
    meta, _, records = read_avro(out)
    assert meta["content"] == "deletes" and meta["format-version"] == "2"
    assert [(x["data_file"]["content"], x["data_file"]["equality_ids"]) for x in records] == [(2, [1]), (2, [1])]


def test_manifest_list_assigns_the_snapshots_number_to_what_it_adds(avro_tool, tmp_path):
    m = avro_tool.write_manifest(tmp_path / "m.avro", staging_path="memory://s-m0-a0.avro", snapshot_id=11,
                                 content="data", files=files(3), **TABLE)["entry"]
    m["manifest_path"] = "s3://bucket/t/metadata/s-a0-m0.avro"
    carried = dict(m, manifest_path="s3://bucket/t/metadata/old.avro", added_snapshot_id=10, sequence_number=1,
                   min_sequence_number=1)
    out = tmp_path / "snap.avro"
    assert avro_tool.write_list(out, 11, None, 2, [carried, m]) == {}
    meta, schema, records = read_avro(out)
    assert {k: v for k, v in meta.items() if k != "avro.schema"} == {
        "avro.codec": "null", "snapshot-id": "11", "parent-snapshot-id": "null", "sequence-number": "2",
        "format-version": "2"}
    assert schema["name"] == "manifest_file"
    assert {n: f["field-id"] for n, f in fields_of(schema).items()} == LIST_IDS
    partitions = fields_of(schema)["partitions"]["type"][1]
    assert partitions["element-id"] == 508 and partitions["items"]["name"] == "r508"
    assert [f["field-id"] for f in partitions["items"]["fields"]] == [509, 518, 510, 511]
    assert [(r["sequence_number"], r["min_sequence_number"]) for r in records] == [(1, 1), (2, 2)]
    assert records[1]["partitions"] == [] and records[1]["key_metadata"] is None

    stray = dict(m, added_snapshot_id=9)
    r = avro_tool.write_list(tmp_path / "bad.avro", 11, 10, 2, [stray])
    assert r["error"] == {"kind": "Transfer", "message": "iceberg manifest list: manifest "
                          "'s3://bucket/t/metadata/s-a0-m0.avro' has no sequence number but was added by "
                          "snapshot 9, not by 11"}


def test_partitioned_specs_are_refused(avro_tool, tmp_path):
    spec = {"spec-id": 1, "fields": [{"source-id": 1, "field-id": 1000, "name": "id_bucket",
                                      "transform": "bucket[4]"}]}
    r = avro_tool.write_manifest(tmp_path / "m.avro", staging_path="memory://p", snapshot_id=1, content="data",
                                 files=files(1), schema=TABLE["schema"], spec=spec)
    assert r["error"] == {"kind": "Transfer", "message": "iceberg manifest: partitioned tables are not written"}


# ---- pyiceberg ---------------------------------------------------------------------

ARROW_SCHEMA = pa.schema([pa.field("id", pa.int64(), metadata={b"PARQUET:field_id": b"1"}),
                          pa.field("name", pa.string(), metadata={b"PARQUET:field_id": b"2"})])
ICEBERG_SCHEMA = Schema(NestedField(1, "id", LongType(), required=False),
                        NestedField(2, "name", StringType(), required=False))


class PeerTable:
    """A table of the local REST catalog peer whose snapshots are committed
    as the engine commits them: data files, manifests and the manifest list
    stored in the S3 peer under the engine's names, then an "add-snapshot"
    through the catalog's REST API."""

    def __init__(self, peer, avro_tool, work: Path, name: str):
        try:
            peer.catalog.create_namespace("manifests")
        except Exception:  # noqa: BLE001 - the session's peer has it already
            pass
        self.peer, self.tool, self.work, self.name = peer, avro_tool, work, name
        self.s3 = peer.s3.client()
        table = peer.catalog.create_table(("manifests", name), ICEBERG_SCHEMA, properties={"format-version": "2"})
        self.location = table.location().rstrip("/")
        self.bucket, _, key = self.location.removeprefix("s3://").partition("/")
        self.key_prefix = f"{key}/" if key else ""

    def load(self):
        return self.peer.catalog.load_table(("manifests", self.name))

    def parquet_file(self, name: str, rows: dict, schema=ARROW_SCHEMA) -> dict:
        buf = io.BytesIO()
        pq.write_table(pa.table(rows, schema=schema), buf)
        self.s3.put_object(Bucket=self.bucket, Key=f"{self.key_prefix}data/{name}", Body=buf.getvalue())
        return {"path": f"{self.location}/data/{name}", "records": len(next(iter(rows.values()))),
                "size": len(buf.getvalue())}

    def _store(self, local: Path, name: str) -> str:
        self.s3.put_object(Bucket=self.bucket, Key=f"{self.key_prefix}metadata/{name}", Body=local.read_bytes())
        return f"{self.location}/metadata/{name}"

    def commit(self, stem: str, data: list[dict], deletes: list[dict] | None = None):
        table = self.load()
        parent = table.current_snapshot()
        snapshot_id = int(time.time_ns() % (1 << 62))
        sequence = table.metadata.last_sequence_number + 1
        manifests = []
        if parent is not None:
            local = self.work / f"parent-{stem}.avro"
            key = parent.manifest_list.removeprefix(f"s3://{self.bucket}/")
            local.write_bytes(self.s3.get_object(Bucket=self.bucket, Key=key)["Body"].read())
            manifests += self.tool.read_list(local)["manifests"]
        for kind, content, content_files in (("m0", "data", data), ("m1", "deletes", deletes)):
            if content_files:
                local = self.work / f"{stem}-{kind}.avro"
                entry = self.tool.write_manifest(local, staging_path=f"memory://{stem}-{kind}-a0.avro",
                                                 snapshot_id=snapshot_id, content=content, files=content_files,
                                                 **TABLE)["entry"]
                entry["manifest_path"] = self._store(local, f"{stem}-a0-{kind}.avro")
                manifests.append(entry)
        local = self.work / f"{stem}-list.avro"
        parent_id = parent.snapshot_id if parent else None
        assert self.tool.write_list(local, snapshot_id, parent_id, sequence, manifests) == {}
        snapshot = {"snapshot-id": snapshot_id, "sequence-number": sequence, "timestamp-ms": int(time.time() * 1000),
                    "manifest-list": self._store(local, f"snap-{snapshot_id}-0-{stem}.avro"),
                    "summary": {"operation": "overwrite" if deletes else "append"}, "schema-id": 0}
        if parent_id is not None:
            snapshot["parent-snapshot-id"] = parent_id
        body = {"identifier": {"namespace": ["manifests"], "name": self.name},
                "requirements": [{"type": "assert-ref-snapshot-id", "ref": "main", "snapshot-id": parent_id}],
                "updates": [{"action": "add-snapshot", "snapshot": snapshot},
                            {"action": "set-snapshot-ref", "ref-name": "main", "type": "branch",
                             "snapshot-id": snapshot_id}]}
        req = urllib.request.Request(f"{self.peer.base}/v1/namespaces/manifests/tables/{self.name}",
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as answer:
            assert answer.status == 200
        return self.load()


def test_pyiceberg_reads_snapshots_made_of_these_files(avro_tool, catalog, tmp_path):
    """Commits through the local REST catalog with the files in the S3 peer."""
    t = PeerTable(catalog, avro_tool, tmp_path, f"t{time.time_ns()}")
    first = [t.parquet_file("a.parquet", {"id": [1, 2, 3], "name": ["a", "b", "c"]}),
             t.parquet_file("b.parquet", {"id": [4], "name": [None]})]
    table = t.commit("run1", first)
    got = table.scan().to_arrow().sort_by("id")
    assert got.column("id").to_pylist() == [1, 2, 3, 4]
    assert got.column("name").to_pylist() == ["a", "b", "c", None]
    entries = table.inspect.entries().to_pylist()
    assert [(e["status"], e["sequence_number"], e["file_sequence_number"]) for e in entries] == [(1, 1, 1)] * 2
    assert {e["data_file"]["file_path"] for e in entries} == {f["path"] for f in first}

    # An append carries the first snapshot's manifest, which keeps its number.
    table = t.commit("run2", [t.parquet_file("c.parquet", {"id": [5], "name": ["e"]})])
    assert sorted(table.scan().to_arrow().column("id").to_pylist()) == [1, 2, 3, 4, 5]
    manifests = table.inspect.manifests().to_pylist()
    assert sorted((m["added_data_files_count"], m["path"].rsplit("/", 1)[1]) for m in manifests) == \
        [(1, "run2-a0-m0.avro"), (2, "run1-a0-m0.avro")]
    by_path = {e["data_file"]["file_path"].rsplit("/", 1)[1]: e["sequence_number"]
               for e in table.inspect.entries().to_pylist()}
    assert by_path == {"a.parquet": 1, "b.parquet": 1, "c.parquet": 2}

    # A merge's commit: a data manifest and a delete manifest of equality deletes.
    keys = pa.schema([pa.field("id", pa.int64(), metadata={b"PARQUET:field_id": b"1"})])
    deletes = [dict(t.parquet_file("d-deletes.parquet", {"id": [5]}, keys), content=2, equality_ids=[1])]
    table = t.commit("run3", [t.parquet_file("d.parquet", {"id": [5], "name": ["E"]})], deletes)
    entries = {e["data_file"]["file_path"].rsplit("/", 1)[1]: e for e in table.inspect.entries().to_pylist()}
    assert set(entries) == {"a.parquet", "b.parquet", "c.parquet", "d.parquet", "d-deletes.parquet"}
    d = entries["d-deletes.parquet"]
    assert (d["status"], d["sequence_number"], d["data_file"]["content"], d["data_file"]["equality_ids"]) == \
        (1, 3, 2, [1])
    assert entries["d.parquet"]["sequence_number"] == 3
    assert sorted(m["content"] for m in table.inspect.manifests().to_pylist()) == [0, 0, 0, 1]


@pytest.fixture
def local_catalog(tmp_path):
    """pyiceberg's SQL catalog with its files in a local folder."""
    warehouse = tmp_path / "warehouse"
    warehouse.mkdir()
    cat = SqlCatalog("local", uri=f"sqlite:///{tmp_path}/catalog.db", warehouse=f"file://{warehouse}")
    cat.create_namespace("ns")
    return cat


def test_the_readers_read_pyicebergs_deflate_lists_and_manifests(avro_tool, local_catalog):
    table = local_catalog.create_table("ns.t", schema=ICEBERG_SCHEMA, properties={"format-version": "2"})
    table.append(pa.table({"id": [1, 2], "name": ["a", "b"]}))
    table.append(pa.table({"id": [3], "name": ["c"]}))
    table = local_catalog.load_table("ns.t")
    list_path = Path(table.current_snapshot().manifest_list.removeprefix("file://"))
    with open(list_path, "rb") as f:
        assert fastavro.reader(f).metadata["avro.codec"] == "deflate"
    ours = avro_tool.read_list(list_path)["manifests"]
    theirs = table.inspect.manifests().to_pylist()
    assert sorted((m["manifest_path"], m["manifest_length"], m["added_snapshot_id"], m["added_files_count"])
                  for m in ours) == \
        sorted((m["path"], m["length"], m["added_snapshot_id"], m["added_data_files_count"]) for m in theirs)
    entries = []
    for m in ours:
        entries += avro_tool.read_manifest(Path(m["manifest_path"].removeprefix("file://")), m)["entries"]
    want = table.inspect.entries().to_pylist()
    assert sorted((e["status"], e["snapshot_id"], e["sequence_number"], e["file_sequence_number"],
                   e["data_file"]["file_path"], e["data_file"]["record_count"],
                   e["data_file"]["file_size_in_bytes"]) for e in entries) == \
        sorted((e["status"], e["snapshot_id"], e["sequence_number"], e["file_sequence_number"],
                e["data_file"]["file_path"], e["data_file"]["record_count"],
                e["data_file"]["file_size_in_bytes"]) for e in want)

    # Carried into a list of ours beside one new manifest: the carried keep their numbers.
    new = dict(ours[0], manifest_path="s3://b/new.avro", added_snapshot_id=99, sequence_number=None,
               min_sequence_number=None)
    out = list_path.parent / "ours.avro"
    assert avro_tool.write_list(out, 99, table.current_snapshot().snapshot_id, 3, ours + [new]) == {}
    back = avro_tool.read_list(out)["manifests"]
    assert back[:-1] == ours
    assert (back[-1]["sequence_number"], back[-1]["min_sequence_number"]) == (3, 3)


# A manifest as another writer may lay it out: fields in another order, an
# extra field, optional fields left out, record_count as an int.
OTHER_MANIFEST = {"type": "record", "name": "manifest_entry", "fields": [
    {"name": "data_file", "field-id": 2, "type": {"type": "record", "name": "r2", "fields": [
        {"name": "file_size_in_bytes", "type": "long", "field-id": 104},
        {"name": "extra", "type": {"type": "map", "values": "string"}, "field-id": 999},
        {"name": "equality_ids", "type": ["null", {"type": "array", "items": "int", "element-id": 136}],
         "default": None, "field-id": 135},
        {"name": "record_count", "type": "int", "field-id": 103},
        {"name": "file_path", "type": "string", "field-id": 100},
        {"name": "file_format", "type": "string", "field-id": 101},
        {"name": "content", "type": "int", "field-id": 134}]}},
    {"name": "sequence_number", "type": ["null", "long"], "default": None, "field-id": 3},
    {"name": "status", "type": "int", "field-id": 0},
    {"name": "snapshot_id", "type": ["null", "long"], "default": None, "field-id": 1}]}

OTHER_LIST = {"type": "record", "name": "manifest_file", "fields": [
    {"name": "added_snapshot_id", "type": "long", "field-id": 503},
    {"name": "manifest_path", "type": "string", "field-id": 500},
    {"name": "partition_spec_id", "type": "int", "field-id": 502},
    {"name": "manifest_length", "type": "long", "field-id": 501},
    {"name": "unknown", "type": ["null", "string"], "default": None, "field-id": 9000},
    {"name": "content", "type": "int", "field-id": 517},
    {"name": "sequence_number", "type": "long", "field-id": 515},
    {"name": "min_sequence_number", "type": "long", "field-id": 516},
    {"name": "added_files_count", "type": "int", "field-id": 504},
    {"name": "existing_files_count", "type": "int", "field-id": 505},
    {"name": "deleted_files_count", "type": "int", "field-id": 506},
    {"name": "added_rows_count", "type": "long", "field-id": 512},
    {"name": "existing_rows_count", "type": "long", "field-id": 513},
    {"name": "deleted_rows_count", "type": "long", "field-id": 514}]}


@pytest.mark.parametrize("codec", ["null", "zstandard", "deflate"])
def test_the_readers_read_fastavro_files_by_field_id(avro_tool, tmp_path, codec):
    entries = [
        {"data_file": {"file_size_in_bytes": 70, "extra": {"a": "b"}, "equality_ids": [1, 2], "record_count": 7,
                       "file_path": "s3://b/d1.parquet", "file_format": "PARQUET", "content": 2},
         "sequence_number": None, "status": 1, "snapshot_id": None},
        {"data_file": {"file_size_in_bytes": 80, "extra": {}, "equality_ids": None, "record_count": 2**31 - 1,
                       "file_path": "s3://b/d2.parquet", "file_format": "PARQUET", "content": 0},
         "sequence_number": 4, "status": 0, "snapshot_id": 5},
    ] * 300  # several blocks
    manifest = tmp_path / "m.avro"
    with open(manifest, "wb") as f:
        fastavro.writer(f, fastavro.parse_schema(OTHER_MANIFEST), entries, codec=codec,
                        metadata={"content": "deletes"})
    listed = {"manifest_path": "x", "manifest_length": 1, "partition_spec_id": 0, "content": 1,
              "sequence_number": 9, "min_sequence_number": 9, "added_snapshot_id": 12}
    got = avro_tool.read_manifest(manifest, listed)
    assert got["content"] == "deletes"
    assert len(got["entries"]) == 600
    assert got["entries"][:2] == [
        {"status": 1, "snapshot_id": 12, "sequence_number": 9, "file_sequence_number": 9,
         "data_file": {"content": 2, "file_path": "s3://b/d1.parquet", "file_format": "PARQUET", "record_count": 7,
                       "file_size_in_bytes": 70, "equality_ids": [1, 2]}},
        {"status": 0, "snapshot_id": 5, "sequence_number": 4, "file_sequence_number": None,
         "data_file": {"content": 0, "file_path": "s3://b/d2.parquet", "file_format": "PARQUET",
                       "record_count": 2**31 - 1, "file_size_in_bytes": 80, "equality_ids": []}}]

    manifests = [{"added_snapshot_id": 3, "manifest_path": f"s3://b/m{i}.avro", "partition_spec_id": 0,
                  "manifest_length": 100 + i, "unknown": "x", "content": i % 2, "sequence_number": i,
                  "min_sequence_number": i, "added_files_count": 1, "existing_files_count": 0,
                  "deleted_files_count": 0, "added_rows_count": 10 * i, "existing_rows_count": 0,
                  "deleted_rows_count": 0} for i in range(50)]
    path = tmp_path / "l.avro"
    with open(path, "wb") as f:
        fastavro.writer(f, fastavro.parse_schema(OTHER_LIST), manifests, codec=codec)
    got = avro_tool.read_list(path)["manifests"]
    assert [(m["manifest_path"], m["content"], m["sequence_number"], m["added_rows_count"], m["partitions"])
            for m in got] == [(f"s3://b/m{i}.avro", i % 2, i, 10 * i, None) for i in range(50)]
    # Read as a list of format version 1, the version 2 fields mean nothing.
    assert {(m["content"], m["sequence_number"]) for m in avro_tool.read_list(path, 1)["manifests"]} == {(0, 0)}
