"""Change capture PostgreSQL to PostgreSQL of one big transaction: the peak
resident memory of quarry's follow against the transaction's size, with the
transaction held whole until its commit (QUARRY_TX_BUF_BYTES far above its
size), with the default 256 MiB, and taken in parts of 32 and 8 MiB, beside
`pg_recvlogical` reading the same transaction into /dev/null, and the rate of
each call against the destination's own bulk load of the same rows in one
transaction (`COPY FROM STDIN` of rows of the same shape), all between two
private servers in one run.

Each configuration follows the same backlog: one transaction inserting
QUARRY_BENCH_ROWS rows (default 1,000,000) of (int8 key, int8, 40 characters
of text), into a table bootstrapped into a database of its own.

Prints per configuration: seconds, changes/s, the rate over the COPY floor's,
and peak MiB of the process beside pg_recvlogical's.
"""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from proc_stats import wait_all  # noqa: E402
from support import pg as pgmod  # noqa: E402
from support.certs import make_test_ca  # noqa: E402

ROWS = int(os.environ.get("QUARRY_BENCH_ROWS", "1000000"))
BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
# name: QUARRY_TX_BUF_BYTES
CONFIGS = {"held whole": "64G", "default (256M)": None, "parts, 32M": "32M", "parts, 8M": "8M"}
DDL = "CREATE TABLE {t} (id int8 PRIMARY KEY, n int8, v text)"
ROW_SQL = "SELECT g, g, md5(g::text) || 'abcdefgh' FROM generate_series(1, {rows}) g"


def quarry_call(src_url: str, dst_url: str, table: str, env: dict[str, str]) -> tuple[float, float]:
    """One log-based call in a process of its own: (seconds of the call, peak MiB of the process)."""
    script = (f"import sys, time; sys.path.insert(0, {str(BUILD)!r}); import _quarry; t0 = time.monotonic(); "
              f"_quarry.transfer({src_url!r}, {dst_url!r}, {table!r}, mode='log_based'); "
              f"print(time.monotonic() - t0)")
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env={**os.environ, "QUARRY_PROGRESS": "0", **env})
    _wall, mib = wait_all([proc])
    return float(proc.stdout.read()), mib


def copy_floor(dst, db: str) -> float:
    """Seconds of COPY FROM STDIN of the same rows into a fresh keyed table, in one transaction."""
    rows = "".join(f"{g}\t{g}\t{g:032x}abcdefgh\n" for g in range(1, ROWS + 1)).encode()
    dst.execute(DDL.format(t="floor_t"), db=db)
    with dst.connect(db=db, autocommit=False) as c:
        t0 = time.monotonic()
        with c.cursor() as cur, cur.copy("COPY floor_t FROM STDIN") as cp:
            for i in range(0, len(rows), 1 << 20):
                cp.write(rows[i:i + (1 << 20)])
        c.commit()
        return time.monotonic() - t0


def recvlogical_peak(src, slot: str, upto: str) -> float:
    """Peak MiB of pg_recvlogical reading the slot's backlog up to `upto` into /dev/null."""
    cmd = [str(pgmod.bindir() / "pg_recvlogical"), "-d", src.conninfo(sslmode="disable"), "-S", slot, "--start",
           "-E", upto,
           "-o", "proto_version=1", "-o", "publication_names=big_pub", "-f", "/dev/null"]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _wall, mib = wait_all([proc])
    return mib


def main() -> None:
    if not list(BUILD.glob("_quarry*.so")):
        raise SystemExit(f"_quarry not built under {BUILD}")
    print(f"change capture PostgreSQL → PostgreSQL, one transaction of {ROWS:,} inserts")
    with tempfile.TemporaryDirectory() as tmp:
        ca = make_test_ca(Path(tmp) / "ca")
        src = pgmod.start(ca)
        dst = pgmod.start(ca)
        try:
            src.execute(DDL.format(t="big_t"))
            src.execute("CREATE PUBLICATION big_pub FOR TABLE big_t")
            src.execute("SELECT pg_create_logical_replication_slot('big_peer', 'pgoutput')")
            src_url = src.url(sslmode="disable")
            dbs = {}
            for i, name in enumerate(CONFIGS):
                db = f"cfg{i}"
                dst.create_database(db)
                dbs[name] = db
                quarry_call(src_url, dst.url(db=db, sslmode="disable"), "big_t", {})
            src.execute("INSERT INTO big_t " + ROW_SQL.format(rows=ROWS))
            upto = src.execute("SELECT pg_current_wal_lsn()::text")[0][0]
            weight = src.execute("SELECT pg_size_pretty(sum(pg_column_size(t))) FROM big_t t")[0][0]
            print(f"rows' size at the source: {weight}")
            dst.create_database("floor")
            floor = copy_floor(dst, "floor")
            print(f"COPY floor: {floor:.1f}s, {ROWS / floor:,.0f} rows/s")
            peer = recvlogical_peak(src, "big_peer", upto)
            print(f"pg_recvlogical peak: {peer:.0f} MiB")
            for name, buf in CONFIGS.items():
                env = {"QUARRY_TX_BUF_BYTES": buf} if buf else {}
                secs, mib = quarry_call(src_url, dst.url(db=dbs[name], sslmode="disable"), "big_t", env)
                count = dst.execute("SELECT count(*) FROM big_t", db=dbs[name])[0][0]
                assert count == ROWS, (name, count)
                print(f"{name:>16}: {secs:6.1f}s {ROWS / secs:>10,.0f} changes/s  {floor / secs:.2f}x COPY  "
                      f"peak {mib:5.0f} MiB ({mib / max(peer, 1):.1f}x pg_recvlogical)")
        finally:
            src.stop()
            dst.stop()


if __name__ == "__main__":
    main()
