"""Reading and decoding a logical-replication stream against pg_recvlogical.

A million-row UPDATE (QUARRY_BENCH_ROWS) of a mixed-type table goes out through
pgoutput protocol 2, once in text and once in binary. Slots made at the same
point before the update are read by build/release/bench/bench_pgrepl_stream
(which decodes every message into row images, binary cells rendered to text)
and by pg_recvlogical writing to /dev/null, each up to the update's end
position: messages/s, MB/s, the ratio against pg_recvlogical, and allocations
per message.
"""
from __future__ import annotations

import os
import subprocess
import tempfile
import time
from pathlib import Path

from support import pg as pgmod
from support.certs import make_test_ca

ROWS = int(os.environ.get("QUARRY_BENCH_ROWS", "1000000"))
BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))

TABLE = f"""
CREATE TABLE bench_repl AS
SELECT i::int8 AS id, (random() * 1e6)::int4 AS qty, random() * 1000 AS price,
       round((random() * 1e8)::numeric, 2)::numeric(12,2) AS amount, 'customer ' || md5(i::text) AS note,
       now() - random() * interval '3 years' AS created_at, random() < 0.5 AS active
FROM generate_series(1, {ROWS}) i
"""


def main() -> None:
    probe = BUILD / "bench" / "bench_pgrepl_stream"
    if not probe.exists():
        raise SystemExit(f"bench_pgrepl_stream not built under {BUILD}")
    with tempfile.TemporaryDirectory() as tmp:
        srv = pgmod.start(make_test_ca(Path(tmp) / "ca"))
        try:
            run(srv, probe)
        finally:
            srv.stop()


def run(srv, probe: Path) -> None:
    srv.execute(TABLE)
    srv.execute("ALTER TABLE bench_repl ADD PRIMARY KEY (id)")
    srv.execute("GRANT SELECT ON bench_repl TO repl_user")
    srv.execute("CREATE PUBLICATION bench_pub FOR TABLE bench_repl")
    slots = {}
    for name in ("q_text", "q_bin", "r_text", "r_bin"):
        slots[name] = srv.execute("SELECT lsn::text FROM pg_create_logical_replication_slot(%s, 'pgoutput')",
                                  (name,))[0][0]
    srv.execute("UPDATE bench_repl SET qty = qty + 1")
    end = srv.execute("SELECT pg_current_wal_lsn()::text")[0][0]
    url = srv.url("repl_user", sslmode="disable")
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUARRY_")}
    recv = Path(pgmod.bindir()) / "pg_recvlogical"
    print(f"{ROWS}-row UPDATE, stream read up to {end}", flush=True)
    for form in ("text", "bin"):
        out = subprocess.run([str(probe), url, f"q_{form}", "bench_pub", slots[f"q_{form}"], end,
                              "on" if form == "bin" else "off"], check=True, capture_output=True, text=True,
                             env=env).stdout
        stats = dict(kv.split("=") for kv in out.split())
        q_secs = float(stats["seconds"])
        messages, size = int(stats["messages"]), int(stats["bytes"])
        args = [str(recv), "-d", srv.conninfo("repl_user", sslmode="disable"), "--slot", f"r_{form}",
                "--plugin=pgoutput", "-o", "proto_version=2", "-o", "publication_names=bench_pub",
                "--start", "-I", slots[f"r_{form}"], "-E", end, "-f", "/dev/null", "--no-loop"]
        if form == "bin":
            args[args.index("--start"):args.index("--start")] = ["-o", "binary=true"]
        t0 = time.monotonic()
        subprocess.run(args, check=True, env=env)
        r_secs = time.monotonic() - t0
        print(f"{form:4}: quarry {messages / q_secs:,.0f} msg/s {size / q_secs / 1e6:,.1f} MB/s "
              f"({int(stats['allocs']) / max(messages, 1):.2f} allocations/message); "
              f"pg_recvlogical {messages / r_secs:,.0f} msg/s {size / r_secs / 1e6:,.1f} MB/s; "
              f"ratio {r_secs / q_secs:.2f}x", flush=True)


if __name__ == "__main__":
    main()
