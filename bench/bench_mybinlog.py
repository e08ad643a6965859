"""Decoding a MariaDB row binlog against mariadb-binlog.

A million row changes (QUARRY_BENCH_ROWS) of a mixed-type table are written
to the private MariaDB's row binlog (inserts, then an update of every row, so
both images are there), the log is closed with FLUSH BINARY LOGS, and the
closed file is decoded by build/release/bench/bench_mybinlog (every cell of
every image rendered to text, as the change source reads it) and by mariadb-binlog
--verbose (rows rendered as pseudo-SQL) writing to /dev/null: rows events/s,
MB/s, the ratio against mariadb-binlog, and allocations per row image.
"""
from __future__ import annotations

import os
import subprocess
import tempfile
import time
from pathlib import Path

from support import mariadb as mymod
from support.certs import make_test_ca

ROWS = int(os.environ.get("QUARRY_BENCH_ROWS", "1000000"))
BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))

TABLE = """
CREATE TABLE bench_binlog (
  id BIGINT PRIMARY KEY, qty INT, flags SMALLINT UNSIGNED, price DOUBLE, ratio FLOAT,
  amount DECIMAL(12,2), note VARCHAR(80), code CHAR(8), created DATETIME(6), stamp TIMESTAMP(3) NULL,
  day DATE, span TIME, payload VARBINARY(16)
) CHARACTER SET utf8mb4
"""
FLAGS = "--u" + "-" * 9 + "b"  # one letter per column: flags unsigned, payload binary


def main() -> None:
    probe = BUILD / "bench" / "bench_mybinlog"
    if not probe.exists():
        raise SystemExit(f"bench_mybinlog not built under {BUILD}")
    with tempfile.TemporaryDirectory() as tmp:
        srv = mymod.start(make_test_ca(Path(tmp) / "ca"))
        try:
            run(srv, probe)
        finally:
            srv.stop()


def run(srv, probe: Path) -> None:
    half = ROWS // 2
    srv.execute(TABLE)
    srv.execute("FLUSH BINARY LOGS")
    first = srv.execute("SHOW MASTER STATUS")[0][0]
    srv.execute(f"""
INSERT INTO bench_binlog
SELECT i, i * 7 % 1000003, i % 65536, i / 3.0, i / 7.0, i * 1.25, CONCAT('customer ', MD5(i)), LEFT(MD5(i), 8),
       TIMESTAMP('2020-01-01') + INTERVAL i SECOND, TIMESTAMP('2021-01-01') + INTERVAL i SECOND,
       DATE('2000-01-01') + INTERVAL i % 10000 DAY, SEC_TO_TIME(i % 300000), UNHEX(MD5(i))
FROM (SELECT seq AS i FROM seq_1_to_{half}) s""")
    srv.execute("UPDATE bench_binlog SET qty = qty + 1")
    srv.execute("FLUSH BINARY LOGS")
    path = srv.base / "data" / first
    size = path.stat().st_size
    print(f"{ROWS} row changes ({half} inserts, {half} updates), binlog {size / 1e6:,.1f} MB", flush=True)
    out = subprocess.run([str(probe), str(path), "bench_binlog", FLAGS], check=True, capture_output=True,
                         text=True).stdout
    stats = dict(kv.split("=") for kv in out.split())
    q_secs = float(stats["seconds"])
    events, images, body = int(stats["events"]), int(stats["images"]), int(stats["bytes"])
    t0 = time.monotonic()
    with open(os.devnull, "wb") as null:
        subprocess.run(["mariadb-binlog", "--no-defaults", "--verbose", "--base64-output=DECODE-ROWS", str(path)],
                       check=True, stdout=null)
    r_secs = time.monotonic() - t0
    print(f"quarry {events / q_secs:,.0f} rows events/s {body / q_secs / 1e6:,.1f} MB/s "
          f"({ROWS / q_secs:,.0f} row changes/s, {int(stats['allocs']) / max(images, 1):.2f} allocations/row image); "
          f"mariadb-binlog {events / r_secs:,.0f} rows events/s {body / r_secs / 1e6:,.1f} MB/s; "
          f"ratio {r_secs / q_secs:.2f}x", flush=True)


if __name__ == "__main__":
    main()
