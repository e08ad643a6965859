"""Commit-to-visible latency of change capture PostgreSQL → PostgreSQL at low
commit rates: quarry following (QUARRY_FOLLOW_SECS) against PostgreSQL's own
logical replication (a publication and a live subscription), in one run
between two private servers.

One table; quarry bootstraps its copy into a database of its own, the
subscription makes its initial copy into another. Then, for each rate, a
writer commits one-row transactions at that rate for QUARRY_BENCH_SECS
seconds (default 10) while quarry follows; between its commits the source also
writes to a table neither follows, as a live database does. A poller reads
both copies every 5 ms and notes when each row becomes visible.

Prints, per rate, the latency from each commit's return to the row being
visible (median, 95th percentile, worst) for quarry and the subscription, the
ratio of quarry's median over the subscription's, and quarry's windows
(applied windows and rows per window, from its QUARRY_DEBUG lines).
"""
from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from support import pg as pgmod  # noqa: E402
from support.certs import make_test_ca  # noqa: E402

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
SECS = float(os.environ.get("QUARRY_BENCH_SECS", "10"))
RATES = [float(r) for r in os.environ.get("QUARRY_BENCH_RATES", "1,5,20").split(",")]

FOLLOW = """
import sys
sys.path.insert(0, sys.argv[1])
import _quarry
print(_quarry.transfer(sys.argv[2], sys.argv[3], "lat", mode="log_based")[0], flush=True)
"""


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p * (len(ordered) - 1))))]


def measure(src, dst, rate: float, first_id: int) -> dict:
    src_url = src.url(sslmode="disable")
    quarry_url = dst.url(db="quarry_copy", sslmode="disable")
    env = {**os.environ, "QUARRY_FOLLOW_SECS": str(int(SECS + 4)), "QUARRY_DEBUG": "1"}
    follower = subprocess.Popen([sys.executable, "-c", FOLLOW, str(BUILD), src_url, quarry_url], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The follow is streaming once its slot is active.
    while not src.execute("SELECT count(*) FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%' AND active")[0][0]:
        if follower.poll() is not None:
            raise SystemExit(follower.communicate()[1])
        time.sleep(0.02)

    committed: dict[int, float] = {}
    seen = {"quarry": {}, "native": {}}
    done = threading.Event()

    def poll(name: str, db: str) -> None:
        with dst.connect(db=db) as c:
            last = first_id - 1
            while not done.is_set() or len(seen[name]) < len(committed):
                for (i,) in c.execute("SELECT id FROM lat WHERE id > %s ORDER BY id", (last,)).fetchall():
                    seen[name][i] = time.monotonic()
                    last = i
                time.sleep(0.005)
                if done.is_set() and time.monotonic() > done_at[0] + 30:
                    return

    done_at = [0.0]
    pollers = [threading.Thread(target=poll, args=("quarry", "quarry_copy")),
               threading.Thread(target=poll, args=("native", "native_copy"))]
    for p in pollers:
        p.start()
    with src.connect() as c:
        i = first_id
        end = time.monotonic() + SECS
        while time.monotonic() < end:
            c.execute("INSERT INTO lat VALUES (%s, 'x')", (i,))
            committed[i] = time.monotonic()
            c.execute("INSERT INTO untracked VALUES (%s)", (i,))
            i += 1
            time.sleep(1 / rate)
    done_at[0] = time.monotonic()
    done.set()
    for p in pollers:
        p.join()
    _out, err = follower.communicate(timeout=120)
    windows = [line for line in err.splitlines() if line.startswith("[log_based] applied")]
    events = [int(line.split("events=")[1].split()[0]) for line in windows]
    lat = {name: [seen[name][k] - committed[k] for k in committed if k in seen[name]] for name in seen}
    return {"commits": len(committed), "lat": lat, "windows": len([e for e in events if e]),
            "per_window": statistics.mean([e for e in events if e]) if any(events) else 0.0, "next": i}


def main() -> None:
    if not list(BUILD.glob("_quarry*.so")):
        raise SystemExit(f"_quarry not built under {BUILD}")
    sys.path.insert(0, str(BUILD))
    import _quarry

    print(f"commit-to-visible latency, PostgreSQL → PostgreSQL, {SECS:.0f} s per rate")
    with tempfile.TemporaryDirectory() as tmp:
        ca = make_test_ca(Path(tmp) / "ca")
        src = pgmod.start(ca)
        dst = pgmod.start(ca)
        try:
            src.execute("ALTER SYSTEM SET synchronous_commit = on")
            src.execute("SELECT pg_reload_conf()")
            src.execute("CREATE TABLE lat (id int PRIMARY KEY, v text)")
            src.execute("CREATE TABLE untracked (id int)")
            src.execute("INSERT INTO lat VALUES (0, 'seed')")
            for db in ("quarry_copy", "native_copy"):
                dst.create_database(db)
            _quarry.transfer(src.url(sslmode="disable"), dst.url(db="quarry_copy", sslmode="disable"), "lat",
                             mode="log_based")
            dst.execute("CREATE TABLE lat (id int PRIMARY KEY, v text)", db="native_copy")
            src.execute("CREATE PUBLICATION native_pub FOR TABLE lat")
            conninfo = (f"host={src.host} port={src.port} user={pgmod.SUPERUSER} dbname={pgmod.DATABASE} "
                        f"password={src.passwords[pgmod.SUPERUSER]} sslmode=disable")
            dst.execute(f"CREATE SUBSCRIPTION native_sub CONNECTION '{conninfo}' PUBLICATION native_pub",
                        db="native_copy")
            while dst.execute("SELECT count(*) FROM pg_subscription_rel WHERE srsubstate <> 'r'",
                              db="native_copy")[0][0]:
                time.sleep(0.05)
            next_id = 1
            for rate in RATES:
                r = measure(src, dst, rate, next_id)
                next_id = r["next"]
                q, n = r["lat"]["quarry"], r["lat"]["native"]
                if not q or not n:
                    print(f"  {rate:>5.0f}/s: quarry saw {len(q)}, the subscription {len(n)} of {r['commits']}")
                    continue
                print(f"  {rate:>5.0f} commits/s ({r['commits']} rows): "
                      f"quarry median {statistics.median(q) * 1000:.0f} ms, p95 {percentile(q, 0.95) * 1000:.0f} ms, "
                      f"worst {max(q) * 1000:.0f} ms; subscription median {statistics.median(n) * 1000:.0f} ms, "
                      f"p95 {percentile(n, 0.95) * 1000:.0f} ms, worst {max(n) * 1000:.0f} ms; "
                      f"x{statistics.median(q) / max(statistics.median(n), 1e-6):.1f} of the subscription's median; "
                      f"quarry {r['windows']} windows, {r['per_window']:.1f} rows each; "
                      f"{len(q)}/{r['commits']} rows seen")
            dst.execute("DROP SUBSCRIPTION native_sub", db="native_copy")
        finally:
            src.stop()
            dst.stop()


if __name__ == "__main__":
    main()
