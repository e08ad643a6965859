"""The CSV record pump against pyarrow's CSV reader (one thread) and Python's
csv module, on the same generated file (quoted fields, doubled quotes,
embedded line breaks, CRLF), each parsing from memory. Runs alternate; the
best of each is printed in MB/s with the ratios, and the pump's resident-set
growth while parsing.

QUARRY_BENCH_CSV_MB sets the file size (default 1024); QUARRY_BENCH_ROUNDS the
rounds (default 3); the csv module reads only the first QUARRY_BENCH_PYCSV_MB
(default 256), its rate is per byte like the others.
"""
import csv
import io
import os
import random
import subprocess
import tempfile
import time
from pathlib import Path

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))


def make_block(rng: random.Random, target: int) -> bytes:
    """About `target` bytes of rows: an id, a name, a quoted free-text field
    with commas, quotes and line breaks, a number, a date, an empty cell."""
    words = ["alpha", "beta", "gamma", "delta", "ünïcode", "naïve", "a,b", 'say "hi"', "line\nbreak", "x"]
    buf = io.StringIO(newline="")
    w = csv.writer(buf, lineterminator="\r\n", quoting=csv.QUOTE_MINIMAL)
    w.writerow(["id", "name", "comment", "amount", "day", "empty"])
    n = 0
    while buf.tell() < target:
        n += 1
        comment = " ".join(rng.choice(words) for _ in range(rng.randrange(1, 12)))
        w.writerow([n, rng.choice(words[:6]) + str(n % 97), comment, f"{rng.random() * 1e6:.2f}",
                    f"2024-{1 + n % 12:02d}-{1 + n % 28:02d}", ""])
    return buf.getvalue().encode()


def main() -> None:
    import pyarrow as pa
    import pyarrow.csv as pacsv

    binary = BUILD / "bench" / "bench_csv_pump"
    if not binary.exists():
        raise SystemExit(f"bench_csv_pump not built under {BUILD}")
    size_mb = int(os.environ.get("QUARRY_BENCH_CSV_MB", "1024"))
    rounds = int(os.environ.get("QUARRY_BENCH_ROUNDS", "3"))
    pycsv_mb = min(size_mb, int(os.environ.get("QUARRY_BENCH_PYCSV_MB", "256")))
    rng = random.Random(1)
    header, _, body = make_block(rng, 8 << 20).partition(b"\r\n")
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "data.csv"
        with open(path, "wb") as f:
            f.write(header + b"\r\n")
            written = len(header) + 2
            while written < size_mb << 20:
                f.write(body)
                written += len(body)
        data = path.read_bytes()
        mb = len(data) / 1e6
        print(f"file: {mb:.0f} MB, rows cut from an 8 MiB block of mixed rows", flush=True)
        best = {"pump": 0.0, "pyarrow": 0.0, "csv": 0.0}
        growth = 0
        rows = {}
        for r in range(rounds):
            out = subprocess.run([str(binary), str(path)], capture_output=True, text=True, check=True).stdout
            stats = dict(kv.split("=") for kv in out.split()[1:])
            best["pump"] = max(best["pump"], mb / float(stats["secs"]))
            growth = max(growth, int(stats["rss_growth_kib"]))
            rows["pump"] = int(stats["records"]) - 1

            t0 = time.perf_counter()
            table = pacsv.read_csv(pa.py_buffer(data),
                                   read_options=pacsv.ReadOptions(use_threads=False, block_size=1 << 24),
                                   parse_options=pacsv.ParseOptions(newlines_in_values=True),
                                   convert_options=pacsv.ConvertOptions(
                                       column_types={c: pa.string() for c in
                                                     ["id", "name", "comment", "amount", "day", "empty"]}))
            best["pyarrow"] = max(best["pyarrow"], mb / (time.perf_counter() - t0))
            rows["pyarrow"] = table.num_rows
            del table

            part = data[: pycsv_mb << 20]
            t0 = time.perf_counter()
            n = sum(1 for _ in csv.reader(io.StringIO(part.decode("utf-8", "replace"), newline="")))
            best["csv"] = max(best["csv"], len(part) / 1e6 / (time.perf_counter() - t0))
            print(f"round {r + 1}: pump {best['pump']:.0f} MB/s, pyarrow {best['pyarrow']:.0f} MB/s, "
                  f"csv module {best['csv']:.0f} MB/s (best so far)", flush=True)
        assert rows["pump"] == rows["pyarrow"], rows
        print(f"rows: {rows['pump']}; pump buffers at the end: output={stats['output']} "
              f"ends_scratch={stats['ends_scratch']}")
        print(f"pump {best['pump']:.0f} MB/s | pyarrow (1 thread) {best['pyarrow']:.0f} MB/s | "
              f"csv module {best['csv']:.0f} MB/s")
        print(f"ratio pump/pyarrow {best['pump'] / best['pyarrow']:.2f}x, pump/csv {best['pump'] / best['csv']:.2f}x")
        print(f"pump resident-set growth while parsing: {growth / 1024:.2f} MiB (goal below 8 MiB)")


if __name__ == "__main__":
    main()
