"""One change-capture window applied to PostgreSQL: a million upserts plus
100,000 deletes (QUARRY_BENCH_ROWS upserts, a tenth as many deletes) into a
mixed-type table that holds every touched key.

quarry (bench_dest_pg_apply: one unit under a fresh claim, the window built in
memory first and not timed) against psql doing the same work by hand from the
same TSV files in one transaction: \\copy of the keys into a temporary table,
DELETE … USING, \\copy of the rows into a second one, INSERT … SELECT. Prints
seconds, the ratio (psql time / quarry time: above 1 is quarry faster) and
the peak RSS of each, then checks that both tables ended equal.
"""
from __future__ import annotations

import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from proc_stats import wait_all  # noqa: E402
from repl_bench import ROWS, on_private_server  # noqa: E402
from support import pg as pgmod  # noqa: E402

DELETES = max(1, ROWS // 10)
COLUMNS = ("(id int8 PRIMARY KEY, qty int4, price float8, amount numeric(12,2), note text, "
           "created_at timestamptz, active bool)")
NEW_ROWS = (f"SELECT i::int8, (i % 1000)::int4, i * 0.5, round(i * 1.25, 2)::numeric(12,2), "
            f"'changed ' || md5(i::text), timestamptz '2024-01-01 00:00:00+00' + i * interval '1 second', "
            f"i % 3 = 0 FROM generate_series(1, {ROWS}) i")


def psql() -> str:
    path = pgmod.bindir() / "psql"
    return str(path) if path.exists() else "psql"


def prepare(srv, url: str, work: Path) -> None:
    for table in ("t_quarry", "t_psql"):
        srv.execute(f"DROP TABLE IF EXISTS {table}")
        srv.execute(f"CREATE TABLE {table} {COLUMNS}")
        srv.execute(f"INSERT INTO {table} SELECT i::int8, 0, 0, 0, 'old', now(), false "
                    f"FROM generate_series(1, {ROWS + DELETES}) i")
        srv.execute(f"VACUUM ANALYZE {table}")
    subprocess.run([psql(), url, "-qc", f"\\copy ({NEW_ROWS}) TO '{work / 'upserts.tsv'}'"], check=True)
    subprocess.run([psql(), url, "-qc", f"\\copy (SELECT i FROM generate_series({ROWS + 1}, "
                    f"{ROWS + DELETES}) i) TO '{work / 'deletes.tsv'}'"], check=True)
    # The peer's key table holds what quarry's does: the deleted keys and the
    # keys of the final rows.
    subprocess.run([psql(), url, "-qc", f"\\copy (SELECT i FROM generate_series(1, {ROWS + DELETES}) i) "
                    f"TO '{work / 'keys.tsv'}'"], check=True)
    srv.execute("CHECKPOINT")


def run_psql(url: str, work: Path):
    script = work / "apply.sql"
    script.write_text(
        "BEGIN;\n"
        "CREATE TEMP TABLE _qy_del ON COMMIT DROP AS SELECT id FROM t_psql WHERE false;\n"
        f"\\copy _qy_del (id) FROM '{work / 'keys.tsv'}'\n"
        "DELETE FROM t_psql USING _qy_del WHERE t_psql.id = _qy_del.id;\n"
        "CREATE TEMP TABLE _qy_up ON COMMIT DROP AS SELECT * FROM t_psql WHERE false;\n"
        f"\\copy _qy_up FROM '{work / 'upserts.tsv'}'\n"
        "INSERT INTO t_psql SELECT * FROM _qy_up;\n"
        "COMMIT;\n")
    t0 = time.monotonic()
    proc = subprocess.Popen([psql(), url, "-q", "-v", "ON_ERROR_STOP=1", "-f", str(script)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _secs, peak = wait_all([proc])
    return time.monotonic() - t0, peak


def run_quarry(program: Path, url: str, work: Path):
    proc = subprocess.Popen([str(program), url, "public.t_quarry", "id", str(work / "upserts.tsv"),
                             str(work / "deletes.tsv")], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _secs, peak = wait_all([proc])
    fields = dict(kv.split("=") for kv in proc.stdout.read().decode().split())
    return float(fields["apply_seconds"]), float(fields["build_seconds"]), peak


def bench(srv, program: Path) -> None:
    url = srv.url(sslmode="disable")
    srv.execute("ALTER SYSTEM SET max_wal_size = '16GB'")
    srv.execute("SELECT pg_reload_conf()")
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        prepare(srv, url, work)
        q_secs, q_build, q_peak = run_quarry(program, url, work)
        srv.execute("CHECKPOINT")
        p_secs, p_peak = run_psql(url, work)
        same = srv.execute(
            "SELECT (SELECT count(*) FROM t_quarry) = (SELECT count(*) FROM t_psql) AND NOT EXISTS "
            "((SELECT * FROM t_quarry EXCEPT SELECT * FROM t_psql) UNION ALL "
            "(SELECT * FROM t_psql EXCEPT SELECT * FROM t_quarry))")[0][0]
    print(f"window: {ROWS:,} upserts + {DELETES:,} deletes")
    print(f"{'tool':<7} {'seconds':>8} {'ratio':>6} {'peak MiB':>9}")
    print(f"{'quarry':<7} {q_secs:>8.2f} {p_secs / q_secs:>6.2f} {q_peak:>9.1f}"
          f"   (+{q_build:.2f}s building the window in memory, not timed)")
    print(f"{'psql':<7} {p_secs:>8.2f} {'':>6} {p_peak:>9.1f}")
    print(f"quarry time / psql time: {q_secs / p_secs:.2f} (goal: at most 1.3)")
    if not same:
        raise SystemExit("the two tables differ after the apply")


if __name__ == "__main__":
    on_private_server("bench_dest_pg_apply", bench)
