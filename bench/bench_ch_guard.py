"""What a change-capture run pays at a ClickHouse destination for its claims
and its peer checks, against curl sending the very same statements.

bench/ch_guard.cpp opens one claim per member table (BENCH_CH_GUARD_TABLES,
default 100), announces the run on each and checks each for peers, then runs
BENCH_CH_GUARD_ROUNDS renewal rounds (default 10; one lease_renew per key, as
a keeper tick does), all against the local ClickHouse peer. The peer's log
gives the statements of each phase; curl then sends each phase's statements
again, with the same parameters, one after another over one keep-alive
connection (a config file of `next` blocks), so the same server cost lies
under both. The whole is repeated BENCH_CH_GUARD_REPEATS times (default 3),
each in a fresh database, and the best time of each side is shown, which
keeps a busy machine's noise out of the ratio.

Figures per phase: operations, statements per operation, quarry's and curl's
milliseconds per statement and their ratio (quarry / curl; the goal is at
most 1.2), and the client's resident set after the first and the last
renewal round (the goal: less than 1 MiB of growth). The statement goals:
one per renewal, two per claim opened after the first (the lease table's
CREATE and the row), three per peer check (one listing per working-table
kind).
"""
import base64
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlencode

from support.certs import make_test_ca
from support.clickhouse import PASSWORD, USER, ChPeer

TABLES = int(os.environ.get("BENCH_CH_GUARD_TABLES", "100"))
ROUNDS = int(os.environ.get("BENCH_CH_GUARD_ROUNDS", "10"))
REPEATS = int(os.environ.get("BENCH_CH_GUARD_REPEATS", "3"))
DB = "bench_guard"


def phase_of(sql: str) -> str:
    if sql.startswith("INSERT INTO `_quarry_lease`") and " WHERE 1 IN (" in sql:
        return "renew"
    if sql.startswith(("INSERT INTO `_quarry_lease`", "CREATE TABLE IF NOT EXISTS `_quarry_lease`",
                       "SELECT engine_full")):
        return "open"
    if sql.startswith("CREATE TABLE IF NOT EXISTS") and sql.endswith("ENGINE = Memory"):
        return "announce"
    if sql.startswith("SELECT name FROM system.tables"):
        return "check"
    return "other"


def curl_config(path: Path, entries, base: str, auth: str) -> None:
    def quoted(text: str) -> str:
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'

    with open(path, "w") as f:
        for i, e in enumerate(entries):
            if i:
                f.write("next\n")
            f.write(f"url = {quoted(base + '?' + urlencode(e['params']))}\n"
                    f"data-binary = {quoted(e['sql'])}\nheader = {quoted(auth)}\n"
                    'output = "/dev/null"\nsilent\nshow-error\nfail\n')


def main():
    build = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
    binary = build / "bench" / "bench_ch_guard"
    if not binary.exists():
        sys.exit(f"{binary} not built")
    work = Path(tempfile.mkdtemp(prefix="quarry-bench-ch-guard-"))
    peer = ChPeer(make_test_ca(work / "ca")).start()
    phases = ("open", "announce", "check", "renew")
    best_q = {}
    best_c = {}
    try:
        port = peer.ports["plain"]
        base = f"http://127.0.0.1:{port}/"
        auth = "Authorization: Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        for repeat in range(REPEATS):
            db = f"{DB}_{repeat}"
            peer.create_database(db)
            peer.reset()
            # Each look at the counter is a connection of its own.
            before = peer.connections(port)
            out = subprocess.run([str(binary), peer.url(db), str(TABLES), str(ROUNDS)], capture_output=True,
                                 text=True)
            if out.returncode != 0:
                sys.exit(f"bench_ch_guard failed: {out.stderr}")
            q_conns = peer.connections(port) - before - 1
            figures = {}
            for line in out.stdout.splitlines():
                fields = dict(kv.split("=") for kv in line.split())
                if "phase" in fields:
                    figures[fields["phase"]] = (int(fields["ops"]), float(fields["seconds"]))
                else:
                    rss = (int(fields["rss_kib_first"]), int(fields["rss_kib_last"]))
            by_phase = {}
            for e in peer.log():
                if e["sql"] is not None:
                    by_phase.setdefault(phase_of(e["sql"]), []).append(e)
            for name in phases:
                ops, secs = figures[name]
                entries = by_phase.get(name, [])
                config = work / f"{name}.curl"
                curl_config(config, entries, base, auth)
                before = peer.connections(port)
                t0 = time.monotonic()
                subprocess.run(["curl", "-K", str(config)], check=True)
                curl_secs = time.monotonic() - t0
                c_conns = peer.connections(port) - before - 1
                n = len(entries)
                q = (secs * 1000 / n, ops, n)
                c = (curl_secs * 1000 / n, c_conns)
                if name not in best_q or q < best_q[name]:
                    best_q[name] = q
                if name not in best_c or c < best_c[name]:
                    best_c[name] = c
            peer.sql(f"DROP DATABASE IF EXISTS `{db}` SYNC", "default")

        print(f"{'phase':9} {'ops':>5} {'stmts':>6} {'stmts/op':>8} {'quarry ms/stmt':>14} {'curl ms/stmt':>12} "
              f"{'ratio':>6}")
        for name in phases:
            q_ms, ops, n = best_q[name]
            c_ms, c_conns = best_c[name]
            print(f"{name:9} {ops:5d} {n:6d} {n / ops:8.2f} {q_ms:14.3f} {c_ms:12.3f} {q_ms / c_ms:6.2f}"
                  f"   (curl: {c_conns} connection{'s' if c_conns != 1 else ''})")
        opened = best_q["open"][2]
        print(f"statements per claim opened after the first: {(opened - 3) / max(1, TABLES - 1):.2f} (goal 2); "
              f"per renewal: {best_q['renew'][2] / (TABLES * ROUNDS):.2f} (goal 1)")
        print(f"client RSS after renewal round 1: {rss[0] / 1024:.1f} MiB, after round {ROUNDS}: "
              f"{rss[1] / 1024:.1f} MiB, growth {(rss[1] - rss[0]) / 1024:.2f} MiB (goal under 1)")
        print(f"quarry's connections over a whole run: {q_conns}")
        print(f"(best of {REPEATS} runs each; ratio: quarry's time per statement over curl's, goal at most 1.2)")
    finally:
        peer.stop()
        for p in sorted(work.rglob("*"), reverse=True):
            p.unlink() if p.is_file() else p.rmdir()
        work.rmdir()


main()
