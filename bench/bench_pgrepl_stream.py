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
import time
from pathlib import Path

from repl_bench import ROWS, mixed_table_sql, on_private_server
from support import pg as pgmod

TABLE = mixed_table_sql("bench_repl")


def main() -> None:
    on_private_server("bench_pgrepl_stream", run)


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
