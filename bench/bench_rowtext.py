"""The change-apply value escapers (copy_escape for PostgreSQL COPY lines,
render_my_value for MySQL LOAD DATA lines) in GB/s on text with sparse and
with dense special bytes, next to a plain byte loop and memcpy in the same run;
then a window of row images rendered for ClickHouse (render_ch_row_rb,
render_ch_row) against render_copy_row and memcpy, with allocations per row.
"""
import os
import subprocess
from pathlib import Path

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))


def main() -> None:
    binary = BUILD / "bench" / "bench_rowtext"
    if not binary.exists():
        raise SystemExit(f"bench_rowtext not built under {BUILD}")
    subprocess.run([str(binary), os.environ.get("QUARRY_BENCH_MB", "256")], check=True)


if __name__ == "__main__":
    main()
