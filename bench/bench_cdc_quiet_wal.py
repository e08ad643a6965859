"""The WAL a follow's slot holds while its table is quiet and another database
of the same server writes, against PostgreSQL's own logical replication (a
subscription to the same table) in the same run; and the follower's CPU.

Two private servers: a PostgreSQL source and a PostgreSQL destination (which
also holds the subscription). quarry bootstraps the table `quiet`, then
follows it (QUARRY_FOLLOW_SECS) in a process of its own for
QUARRY_BENCH_SECS seconds (default 600) while a writer puts
QUARRY_BENCH_BYTES (default 1G) into a table of another database, evenly
over the first nine tenths of that time. Every second the WAL each slot
holds (the server's position less the slot's restart_lsn) is read.

Prints, for quarry's slot and the subscription's: the most WAL held, the
median, and what it holds at the end of the writes plus 30 s (the ratio
quarry/native of each); then the follower's CPU seconds over the follow, and
over an idle follow of QUARRY_BENCH_IDLE_SECS (default 60) with nothing
written at all.
"""
from __future__ import annotations

import os
import resource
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
SECS = int(os.environ.get("QUARRY_BENCH_SECS", "600"))
IDLE_SECS = int(os.environ.get("QUARRY_BENCH_IDLE_SECS", "60"))
UNITS = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def size(text: str) -> int:
    text = text.strip().upper()
    return int(float(text[:-1]) * UNITS[text[-1]]) if text[-1] in UNITS else int(text)


BYTES = size(os.environ.get("QUARRY_BENCH_BYTES", "1G"))
ROW = 1000  # bytes of text per written row
BATCH = 1000  # rows per transaction

FOLLOW = """
import sys
sys.path.insert(0, sys.argv[1])
import _quarry
print(_quarry.transfer(sys.argv[2], sys.argv[3], "quiet", mode="log_based")[0], flush=True)
"""


def held(src) -> dict[str, int]:
    return dict(src.execute("SELECT slot_name, pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn)::bigint "
                            "FROM pg_replication_slots"))


def children_cpu() -> float:
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def follow(src_url: str, dst_url: str, secs: int) -> tuple[subprocess.Popen, float]:
    """The follow's process, and the CPU the reaped children had used before it started."""
    env = {**os.environ, "QUARRY_FOLLOW_SECS": str(secs), "QUARRY_PROGRESS": "0"}
    base = children_cpu()
    return subprocess.Popen([sys.executable, "-c", FOLLOW, str(BUILD), src_url, dst_url], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True), base


def cpu_of(proc: subprocess.Popen, base: float) -> float:
    """Waits for the follow: the CPU seconds it used."""
    _out, err = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit(err[-3000:])
    return children_cpu() - base


def streaming(src) -> bool:
    return bool(src.execute("SELECT count(*) FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%' "
                            "AND active")[0][0])


def mib(n: float) -> str:
    return f"{n / (1 << 20):8.1f} MiB"


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        ca = make_test_ca(Path(tmp) / "ca")
        src, dst = pgmod.start(ca), pgmod.start(ca)
        try:
            src.execute("CREATE TABLE quiet (id int PRIMARY KEY, v text)")
            src.execute("INSERT INTO quiet VALUES (1, 'seed')")
            src.create_database("elsewhere")
            src.execute("CREATE TABLE noise (id bigserial PRIMARY KEY, v text)", db="elsewhere")
            src.execute("CREATE PUBLICATION native_pub FOR TABLE quiet")
            dst.create_database("native_copy")
            dst.execute("CREATE TABLE quiet (id int PRIMARY KEY, v text)", db="native_copy")
            conninfo = (f"host={src.host} port={src.port} user={pgmod.SUPERUSER} dbname={pgmod.DATABASE} "
                        f"password={src.passwords[pgmod.SUPERUSER]} sslmode=disable")
            dst.execute(f"CREATE SUBSCRIPTION native_sub CONNECTION '{conninfo}' PUBLICATION native_pub",
                        db="native_copy")
            dst.create_database("quarry_copy")
            src_url, dst_url = src.url(sslmode="disable"), dst.url(db="quarry_copy", sslmode="disable")
            import importlib
            sys.path.insert(0, str(BUILD))
            quarry = importlib.import_module("_quarry")
            quarry.transfer(src_url, dst_url, "quiet", mode="log_based")
            [slot] = [s for s in held(src) if s.startswith("quarry_")]

            # Idle: nothing written anywhere.
            proc, base = follow(src_url, dst_url, IDLE_SECS)
            idle_cpu = cpu_of(proc, base)

            proc, base = follow(src_url, dst_url, SECS)
            while not streaming(src):
                if proc.poll() is not None:
                    raise SystemExit(proc.communicate()[1])
                time.sleep(0.05)
            samples: dict[str, list[int]] = {slot: [], "native_sub": []}
            writes_end: list[float] = []
            stop = threading.Event()

            def write() -> None:
                batches = max(1, BYTES // (ROW * BATCH))
                span = SECS * 0.9
                start = time.monotonic()
                with src.connect(db="elsewhere") as c:
                    for b in range(batches):
                        c.execute("INSERT INTO noise (v) SELECT repeat('n', %s) FROM generate_series(1, %s)",
                                  (ROW, BATCH))
                        ahead = start + span * (b + 1) / batches - time.monotonic()
                        if ahead > 0:
                            time.sleep(ahead)
                        if stop.is_set():
                            break
                writes_end.append(time.monotonic())

            writer = threading.Thread(target=write)
            writer.start()
            at_end: dict[str, int] = {}
            started = time.monotonic()
            while proc.poll() is None and time.monotonic() - started < SECS + 5:
                now = held(src)
                for name in samples:
                    samples[name].append(now.get(name, 0))
                if writes_end and not at_end and time.monotonic() >= writes_end[0] + 30:
                    at_end = {name: now.get(name, 0) for name in samples}
                time.sleep(1)
            stop.set()
            writer.join()
            follow_cpu = cpu_of(proc, base)
            if not at_end:
                now = held(src)
                at_end = {name: now.get(name, 0) for name in samples}

            print(f"quiet table followed {SECS}s while another database wrote {BYTES / (1 << 30):.2f} GiB "
                  f"({len(samples[slot])} samples)")
            print(f"{'':10} {'max held':>14} {'median held':>14} {'held 30s after':>16}")
            rows = {}
            for label, name in (("quarry", slot), ("native", "native_sub")):
                s = samples[name]
                rows[label] = (max(s), statistics.median(s), at_end[name])
                print(f"{label:10} {mib(rows[label][0]):>14} {mib(rows[label][1]):>14} {mib(rows[label][2]):>16}")
            ratio = [q / n if n else float("inf") for q, n in zip(rows["quarry"], rows["native"])]
            print(f"{'ratio':10} {ratio[0]:>14.2f} {ratio[1]:>14.2f} {ratio[2]:>16.2f}")
            print(f"follower CPU: {follow_cpu:.2f}s over the {SECS}s follow, {idle_cpu:.2f}s over an idle "
                  f"{IDLE_SECS}s follow")
        finally:
            for srv in (dst, src):
                srv.stop()


if __name__ == "__main__":
    main()
