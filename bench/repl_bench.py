"""What the replication benchmarks share: the row count, the build folder,
the mixed-type table they update, and a private server to run on."""
from __future__ import annotations

import os
import tempfile
import time
from pathlib import Path
from typing import Callable

from support import pg as pgmod
from support.certs import make_test_ca

ROWS = int(os.environ.get("QUARRY_BENCH_ROWS", "1000000"))
BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))


def baseline_program(program: str) -> Path | None:
    """The bench program of the build folder in QUARRY_BENCH_BASELINE_DIR, when set."""
    folder = os.environ.get("QUARRY_BENCH_BASELINE_DIR")
    if not folder:
        return None
    path = Path(folder) / "bench" / program
    if not path.exists():
        raise SystemExit(f"{program} not built under {folder}")
    return path


def mixed_table_sql(name: str) -> str:
    """A table of ROWS mixed-type rows, created from a query."""
    return f"""
CREATE TABLE {name} AS
SELECT i::int8 AS id, (random() * 1e6)::int4 AS qty, random() * 1000 AS price,
       round((random() * 1e8)::numeric, 2)::numeric(12,2) AS amount, 'customer ' || md5(i::text) AS note,
       now() - random() * interval '3 years' AS created_at, random() < 0.5 AS active
FROM generate_series(1, {ROWS}) i
"""


def on_private_server(program: str, run: Callable[[object, Path], None], start: Callable = pgmod.start) -> None:
    """Runs `run(server, path of bench program)` on a private server: PostgreSQL, or what `start` starts."""
    probe = BUILD / "bench" / program
    if not probe.exists():
        raise SystemExit(f"{program} not built under {BUILD}")
    with tempfile.TemporaryDirectory() as tmp:
        srv = start(make_test_ca(Path(tmp) / "ca"))
        try:
            run(srv, probe)
        finally:
            srv.stop()


def against_baseline(run: Callable[[object, object, dict[str, Path]], None], start: Callable = pgmod.start) -> None:
    """Runs `run(source, destination, builds)` between two private servers
    (PostgreSQL, or what `start` starts), `builds` naming this build ("this")
    and the one in QUARRY_BENCH_BASELINE_DIR ("baseline"), each checked to
    hold the module."""
    baseline = os.environ.get("QUARRY_BENCH_BASELINE_DIR")
    if not baseline:
        raise SystemExit("QUARRY_BENCH_BASELINE_DIR names the baseline build folder")
    builds = {"baseline": Path(baseline), "this": BUILD}
    for b in builds.values():
        if not list(b.glob("_quarry*.so")):
            raise SystemExit(f"_quarry not built under {b}")
    between_two(lambda src, dst: run(src, dst, builds), start)


def between_two(run: Callable[[object, object], None], start: Callable = pgmod.start) -> None:
    """Runs `run(source, destination)` between two private servers
    (PostgreSQL, or what `start` starts), both stopped afterwards."""
    with tempfile.TemporaryDirectory() as tmp:
        ca = make_test_ca(Path(tmp) / "ca")
        src = start(ca)
        try:
            dst = start(ca)
            try:
                run(src, dst)
            finally:
                dst.stop()
        finally:
            src.stop()


def wait_flushed(src) -> None:
    """Waits until the source has flushed the WAL written so far. The fixture
    commits with synchronous_commit=off, so the WAL writer writes and flushes
    within a few hundred milliseconds. A call's target is the position
    written when it starts: one that lies before the workload's last commit
    ends without it, one that lies past the flush waits for it, a wait of the
    server's that falls on either contender at random. The insert position,
    not the written one: the last commits may not have been written yet."""
    at = src.execute("SELECT pg_current_wal_insert_lsn()::text")[0][0]
    deadline = time.monotonic() + 60
    while not src.execute(f"SELECT pg_current_wal_flush_lsn() >= '{at}'::pg_lsn")[0][0]:
        if time.monotonic() > deadline:
            raise SystemExit(f"the source never flushed its WAL to {at}")
        time.sleep(0.01)
