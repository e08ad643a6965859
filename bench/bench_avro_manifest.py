"""The Iceberg manifest writer and reader against fastavro on the same
records, in the same run: a data manifest of QUARRY_BENCH_ENTRIES entries
(default 100,000) written and read back, the two alternating, with the rate
of each, the ratios and the growth of the resident set while reading (the
engine's reader holds one block at a time).

The engine's side is bench/avro_manifest.cpp (times taken inside the
program, the file already in memory); fastavro writes the same records with
the writer schema the engine wrote, into memory, and reads them from memory.
"""
from __future__ import annotations

import io
import json
import os
import subprocess
import tempfile
import time
from pathlib import Path

import fastavro

ENTRIES = int(os.environ.get("QUARRY_BENCH_ENTRIES", "100000"))
RUNS = 5
BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
SNAPSHOT = 8765432123456789
STATS = ("column_sizes", "value_counts", "null_value_counts", "nan_value_counts", "lower_bounds", "upper_bounds")
NULLS = ("key_metadata", "split_offsets", "equality_ids", "sort_order_id", "first_row_id", "referenced_data_file",
         "content_offset", "content_size_in_bytes")


def records(n: int) -> list[dict]:
    """The records bench/avro_manifest.cpp writes, as fastavro takes them."""
    out = []
    for i in range(n):
        rows = 1000 + (i * 7919) % 100000
        data_file = {"content": 0, "file_path": f"s3://bench-bucket/warehouse/db/events/data/{i:08d}-0-3f1c2a9e-"
                                                f"{i % 997:04d}.parquet",
                     "file_format": "PARQUET", "partition": {}, "record_count": rows,
                     "file_size_in_bytes": rows * 37 + 4096}
        data_file.update({k: [] for k in STATS})
        data_file.update({k: None for k in NULLS})
        out.append({"status": 1, "snapshot_id": SNAPSHOT, "sequence_number": None, "file_sequence_number": None,
                    "data_file": data_file})
    return out


def rss_kb(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field):
            return int(line.split()[1])
    return 0


def run(*args: str) -> dict:
    return json.loads(subprocess.run([str(BUILD / "bench" / "bench_avro_manifest"), *args], capture_output=True,
                                     text=True, check=True).stdout)


def fastavro_write(schema, meta: dict, recs: list[dict]) -> tuple[float, bytes]:
    buf = io.BytesIO()
    t0 = time.perf_counter()
    fastavro.writer(buf, schema, recs, codec="null", metadata=meta)
    return time.perf_counter() - t0, buf.getvalue()


def fastavro_read(data: bytes) -> tuple[float, int, int, int]:
    next(iter(fastavro.reader(io.BytesIO(data))))  # the warm-up the engine's reader gets too
    Path("/proc/self/clear_refs").write_text("5")
    before = rss_kb("VmRSS:")
    t0 = time.perf_counter()
    entries = rows = 0
    for rec in fastavro.reader(io.BytesIO(data)):
        entries += 1
        rows += rec["data_file"]["record_count"]
    elapsed = time.perf_counter() - t0
    return elapsed, entries, rows, (rss_kb("VmHWM:") - before) * 1024


def main() -> None:
    if not (BUILD / "bench" / "bench_avro_manifest").exists():
        raise SystemExit("bench_avro_manifest not built: run make bench")
    recs = records(ENTRIES)
    want_rows = sum(r["data_file"]["record_count"] for r in recs)
    with tempfile.TemporaryDirectory() as tmp:
        ours_file = Path(tmp) / "ours.avro"
        first = run("write", str(ENTRIES), str(ours_file))
        with open(ours_file, "rb") as f:
            reader = fastavro.reader(f)
            meta = {k: v for k, v in reader.metadata.items() if not k.startswith("avro.")}
            schema = fastavro.parse_schema(json.loads(reader.metadata["avro.schema"]))
            assert list(reader) == recs, "the engine's manifest differs from the records fastavro writes"
        _, theirs_bytes = fastavro_write(schema, meta, recs)
        theirs_file = Path(tmp) / "theirs.avro"
        theirs_file.write_bytes(theirs_bytes)
        print(f"{ENTRIES:,} entries: quarry's manifest {first['bytes'] / 2**20:.1f} MiB, "
              f"fastavro's {len(theirs_bytes) / 2**20:.1f} MiB")

        ours_w, theirs_w, ours_r, theirs_r, ours_mem, theirs_mem = [], [], [], [], [], []
        for _ in range(RUNS):
            ours_w.append(run("write", str(ENTRIES), str(ours_file))["write_ns"] / 1e9)
            theirs_w.append(fastavro_write(schema, meta, recs)[0])
            r = run("read", str(ours_file))
            assert (r["entries"], r["rows"]) == (ENTRIES, want_rows)
            ours_r.append(r["read_ns"] / 1e9)
            ours_mem.append(r["rss_growth"])
            # Each reader reads the other's file too: the same entries either way.
            assert run("read", str(theirs_file))["rows"] == want_rows
            t, entries, rows, mem = fastavro_read(ours_file.read_bytes())
            assert (entries, rows) == (ENTRIES, want_rows)
            theirs_r.append(t)
            theirs_mem.append(mem)

        def line(what: str, ours: list[float], theirs: list[float]) -> None:
            o, t = min(ours), min(theirs)
            print(f"{what:5}: quarry {ENTRIES / o:12,.0f} entries/s ({o * 1000:7.1f} ms)   "
                  f"fastavro {ENTRIES / t:12,.0f} entries/s ({t * 1000:7.1f} ms)   ratio {t / o:6.2f}x")

        line("write", ours_w, theirs_w)
        line("read", ours_r, theirs_r)
        om, tm = max(ours_mem), max(theirs_mem)
        print(f"read memory: quarry's resident set grew {om / 2**20:.2f} MiB, fastavro's {tm / 2**20:.2f} MiB "
              f"({'no larger' if om <= tm else 'LARGER'})")


if __name__ == "__main__":
    main()
