"""Change-capture windows committed into Iceberg tables, read back by
independent readers: the C++ live suite LiveIcebergWindow commits series of
hand-built windows (insert, update, delete, truncate, re-insert; deletes by
an integer and by a text key) into the local REST catalog and the S3 peer and
describes what each table must hold; pyiceberg's entries and the delete
helper give the rows, pyarrow reads the delete files."""
from __future__ import annotations

import json
import os
import subprocess

import pytest

from support.fixtures_iceberg import live_files, merged_rows, read_parquet


@pytest.fixture(scope="module")
def committed(quarry_tests_binary, s3_peer, iceberg_catalog, tmp_path_factory):
    binary = quarry_tests_binary
    if not binary.exists():
        pytest.skip("quarry_tests not built")
    out = tmp_path_factory.mktemp("iceberg-window") / "tables.json"
    env = {**os.environ, **s3_peer.env(), **iceberg_catalog.env(), "QUARRY_TEST_ICEBERG_WINDOW_OUT": str(out)}
    res = subprocess.run([str(binary), "--gtest_filter=LiveIcebergWindow.*:IcebergCarrier.*", "--gtest_brief=1"],
                         env=env, capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, res.stdout[-20000:] + res.stderr[-5000:]
    assert "SKIPPED" not in res.stdout, res.stdout[-5000:]
    return json.loads(out.read_text())


@pytest.mark.parametrize("name", ["series", "before_truncate", "text_key"])
def test_windows_leave_the_expected_rows(committed, iceberg_catalog, s3_peer, name):
    table = iceberg_catalog.catalog.load_table((committed["namespace"], name))
    rows = sorted((r["id"], r["name"]) for r in merged_rows(s3_peer, table))
    assert rows == sorted(tuple(r) for r in committed["tables"][name])
    # One snapshot per window, each a sequence number above its parent's.
    seqs = [s.sequence_number for s in table.metadata.snapshots]
    assert seqs == sorted(seqs) and len(set(seqs)) == len(seqs)
    assert table.properties["quarry.watermark-cursor.src"] == "_lsn"


def test_delete_files_carry_the_key_column(committed, iceberg_catalog, s3_peer):
    """A delete file holds the key column alone, with the table's field id:
    64-bit integers for an integer key, strings for a text key."""
    import pyarrow as pa

    for name, column, field_id, kind in (("before_truncate", "id", 1, pa.int64()),
                                         ("text_key", "name", 2, pa.string())):
        table = iceberg_catalog.catalog.load_table((committed["namespace"], name))
        deletes = [f for f in live_files(table) if f["content"] == 2]
        assert deletes, name
        for f in deletes:
            assert f["equality_ids"] == [field_id]
            keys = read_parquet(s3_peer, f["path"])
            assert keys.schema.names == [column]
            assert keys.schema.field(0).type == kind
            assert int(keys.schema.field(0).metadata[b"PARQUET:field_id"]) == field_id

