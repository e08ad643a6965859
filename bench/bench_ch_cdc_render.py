"""The ClickHouse change renderers against what a hand-written consumer would
do: the same window of row images written as TabSeparated lines with
Python's csv writer, next to bench_rowtext's render_ch_row_rb and
render_ch_row over the same rows, with the ratios printed.
"""
import csv
import io
import os
import random
import re
import subprocess
import time
from pathlib import Path

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))


def python_rows_per_sec(rows: int) -> float:
    rng = random.Random(7)
    images = []
    for i in range(rows):
        r = rng.getrandbits(64)
        name = f"customer {r % 100000}" + ("\tvip" if r % 16 == 0 else "")
        images.append((str(i), str(r & 0x7FFFFFFF), "12345.00", "0.1", "t" if r % 2 else "f",
                       "2024-05-01 12:34:56.123456+00", name, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"))
    out = io.StringIO()
    writer = csv.writer(out, delimiter="\t", quoting=csv.QUOTE_NONE, escapechar="\\", lineterminator="\n")
    t0 = time.perf_counter()
    for image in images:
        writer.writerow(["1" if v == "t" else "0" if v == "f" else v for v in image])
    secs = time.perf_counter() - t0
    assert out.tell() > rows
    return rows / secs


def main() -> None:
    rows = int(os.environ.get("QUARRY_BENCH_ROWS", "1000000"))
    binary = BUILD / "bench" / "bench_rowtext"
    if not binary.exists():
        raise SystemExit(f"bench_rowtext not built under {BUILD}")
    text = subprocess.run([str(binary), "1", str(rows)], check=True, capture_output=True, text=True).stdout
    rates = {m.group(1): float(m.group(2)) * 1e6
             for m in re.finditer(r"(render_ch_rows_rb|render_ch_row_rb|render_ch_row)\s+([\d.]+) Mrows/s", text)}
    py = python_rows_per_sec(rows)
    print("clickhouse window" + text.split("clickhouse window", 1)[1].rstrip())
    print(f"python csv writer {py / 1e6:.2f} Mrows/s")
    print(f"render_ch_rows_rb {rates['render_ch_rows_rb'] / py:.1f}x the python writer (goal 5x); "
          f"render_ch_row_rb {rates['render_ch_row_rb'] / py:.1f}x; render_ch_row {rates['render_ch_row'] / py:.1f}x")


if __name__ == "__main__":
    main()
