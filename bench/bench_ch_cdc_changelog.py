"""Change capture PostgreSQL → ClickHouse change log (changelog=True), in one
run against the local ClickHouse peer.

Append: windows of 10,000 and 100,000 changes (BENCH_CH_CL_SIZES), each an
INSERT of that many rows at the source, followed by a `_quarry.transfer`
process of its own; its apply time is the window's apply as the peer saw
it, from the head of its first request (the claim's pin, then the probe)
to the end of its last (the state row, and a pin after it where one is
sent), by the peer's clock: the "[log_based] applied … in {s}s" line
(QUARRY_DEBUG=1) has a tenth of a second's resolution, and is printed
beside it. Against it, alternating with it: the same rows, read back from
the log as the peer prints them (reserved columns included), sent by curl
as `INSERT … FORMAT TabSeparated` into a copy of the log, timed the same
way (head to end of the insert's request at the peer). Rows/s of both and
the ratio of the times (the goal is at most 1.3 at 100,000), and beside it
the ratio of the apply's rows insert alone (the fenced `INSERT … SELECT …
FROM input()`, best of the rounds) to curl's insert.

Statements per window, counted in the peer's log: the first window of a
process (after a restart: the probe of the pending markers, the stamp facts
when the log already reaches the window, the marker and the rows) and the
windows after it in the same process (the steady state: the marker and the
rows only), from one follow of three transactions, each a window of its own.

Peak resident memory of every quarry process against 2 × the window budget
(QUARRY_CDC_WINDOW_BYTES, BENCH_CH_CL_WINDOW_MIB, default 64) plus 64 MiB.
"""
from __future__ import annotations

import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlencode

from proc_stats import wait_all
from support import pg as pgmod
from support.certs import make_test_ca
from support.clickhouse import PASSWORD, USER, ChPeer

SIZES = tuple(int(x) for x in os.environ.get("BENCH_CH_CL_SIZES", "10000,100000").split(","))
ROUNDS = int(os.environ.get("BENCH_CH_CL_ROUNDS", "2"))
WINDOW_MIB = int(os.environ.get("BENCH_CH_CL_WINDOW_MIB", "64"))
DB = "bench"
BUILD = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))

COLS = "(id bigint PRIMARY KEY, qty integer, price double precision, note text, created_at timestamp)"
FILL = ("INSERT INTO {name} SELECT g, g % 1000, g / 7.0, 'customer ' || md5(g::text), "
        "timestamp '2024-01-01' + g * interval '1 s' FROM generate_series({first}, {last}) g")

peaks: list[float] = []


def follow(src: str, dst: str, table: str, work: Path, env: dict[str, str] | None = None) -> list[float]:
    """One changelog `_quarry.transfer` in a process of its own; the seconds of each window it applied."""
    script = (f"import sys; sys.path.insert(0, {BUILD!r}); import _quarry; "
              f"_quarry.transfer({src!r}, {dst!r}, {table!r}, mode='log_based', changelog=True)")
    log = work / "follow.err"
    with open(log, "wb") as err:
        proc = subprocess.Popen([sys.executable, "-c", script], stderr=err,
                                env={**os.environ, "QUARRY_PROGRESS": "0", "QUARRY_DEBUG": "1",
                                     "QUARRY_CDC_WINDOW_BYTES": str(WINDOW_MIB << 20), **(env or {})})
        try:
            _secs, peak = wait_all([proc])
        except RuntimeError as e:
            raise RuntimeError(f"{e}\n{log.read_text()[-4000:]}") from None
    peaks.append(peak)
    return [float(s) for s in re.findall(r"\[log_based\] applied lsn=\d+ events=\d+ in ([0-9.]+)s", log.read_text())]


def curl_insert(peer: ChPeer, query: str, data: Path) -> float:
    auth = "Authorization: Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    t0 = time.monotonic()
    wait_all([subprocess.Popen(["curl", "-sS", "--fail-with-body", "-o", "/dev/null", "-H", auth, "-H", "Expect:",
                                "-X", "POST", "-T", str(data),
                                f"{peer.http_base}/?" + urlencode({"database": DB, "query": query})],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)])
    return time.monotonic() - t0


def is_pin(sql: str) -> bool:
    return "toUnixTimestamp64Micro(min(e))" in sql


def apply_span(peer: ChPeer, table: str) -> tuple[float, int, float]:
    """The seconds of the one window's apply in the peer's log, its requests,
    and the seconds of its rows' insert alone."""
    log = peer.log()
    sqls = [e.get("sql") or "" for e in log]
    probe = next(i for i, q in enumerate(sqls) if "toString(argMax(seq_base" in q)
    first = next((i for i in range(probe - 1, -1, -1) if is_pin(sqls[i])), probe)
    last = next(i for i in range(probe, len(sqls)) if sqls[i].startswith("INSERT INTO `_quarry_state`"))
    if last + 1 < len(sqls) and is_pin(sqls[last + 1]):
        last += 1
    (rows,) = [e for e in log[first:last + 1] if (e.get("sql") or "").startswith(f"INSERT INTO `{table}`")]
    return log[last]["done"] - log[first]["arrived"], last - first + 1, rows["done"] - rows["arrived"]


def insert_span(peer: ChPeer) -> float:
    (e,) = [e for e in peer.log() if e["kind"] == "insert"]
    return e["done"] - e["arrived"]


def statements(peer: ChPeer, table: str) -> dict[str, int]:
    kinds = {"probe": "toString(argMax(seq_base", "facts": "uniqExact(_quarry_seq)",
             "marker": "INSERT INTO `_quarry_cdc_pending`", "rows": f"INSERT INTO `{table}`"}
    out = dict.fromkeys(kinds, 0)
    for e in peer.log():
        sql = e.get("sql") or ""
        for k, text in kinds.items():
            if text in sql:
                out[k] += 1
    return out


def main() -> None:
    work = Path(tempfile.mkdtemp(prefix="quarry-bench-chcl-"))
    ca = make_test_ca(work / "ca")
    srv = pgmod.start(ca)
    peer = ChPeer(ca).start()
    try:
        srv.execute("ALTER SYSTEM SET synchronous_commit = on")
        srv.execute("SELECT pg_reload_conf()")
        peer.create_database(DB)
        src, dst = srv.url(sslmode="disable"), peer.url(DB)
        name, copy = "log", "log_curl"
        srv.execute(f"CREATE TABLE {name} {COLS}")
        follow(src, dst, name, work)  # the bootstrap
        peer.sql(f"CREATE TABLE {copy} AS {name}", DB)
        cols = ", ".join(c for c in peer.sql(f"SELECT name FROM system.columns WHERE database = '{DB}' AND "
                                             f"table = '{name}' ORDER BY position FORMAT TabSeparated",
                                             DB).split())
        print(f"append, best of {ROUNDS} alternating rounds (rows/s; ratio = quarry's time / curl's)", flush=True)
        print(f"{'changes':>8} {'quarry':>12} {'curl':>12} {'ratio':>6} {'insert':>6}  (requests of the apply; its "
              "line's s)", flush=True)
        next_id, last = 1, 0.0
        for n in SIZES:
            q, c, ins, lines, requests = [], [], [], [], set()
            for _ in range(ROUNDS):
                srv.execute(FILL.format(name=name, first=next_id, last=next_id + n - 1))
                next_id += n
                peer.reset()
                lines.append(sum(follow(src, dst, name, work)))
                span, sent, rows_span = apply_span(peer, name)
                q.append(span)
                ins.append(rows_span)
                requests.add(sent)
                stamp = peer.sql(f"SELECT max(_quarry_lsn) FROM {name} FORMAT TabSeparated", DB).strip()
                rows = work / "rows.tsv"
                rows.write_text(peer.sql(f"SELECT {cols} FROM {name} WHERE _quarry_lsn = {stamp} AND "
                                         "_quarry_op != 'B' FORMAT TabSeparated", DB))
                peer.reset()
                curl_insert(peer, f"INSERT INTO {copy} ({cols}) FORMAT TabSeparated", rows)
                c.append(insert_span(peer))
            qb, cb = min(q), min(c)
            last = qb / cb
            print(f"{n:>8,} {n / qb:>12,.0f} {n / cb:>12,.0f} {qb / cb:>6.2f} {min(ins) / cb:>6.2f}  "
                  f"({'/'.join(map(str, sorted(requests)))}; "
                  f"{min(lines):.1f})", flush=True)

        # Three transactions, each a window of its own (the smallest budget,
        # 1 MiB, below one transaction's changes), in one process.
        per = 20000
        for _ in range(3):
            srv.execute(FILL.format(name=name, first=next_id, last=next_id + per - 1))
            next_id += per
        peer.reset()
        windows = follow(src, dst, name, work, {"QUARRY_CDC_WINDOW_BYTES": str(1 << 20)})
        counted = statements(peer, name)
        print(f"statements over {len(windows)} windows of one process ({counted['rows']} with changes): {counted}",
              flush=True)
        busy = counted["rows"]  # the windows with changes
        steady = (counted["marker"] + counted["rows"] - 2) / max(1, busy - 1)
        print(f"after a restart (first window): {counted['probe']} probe + {counted['facts']} facts + 1 marker + "
              f"1 insert; steady state: {steady:.1f} statements per window (goal 2: marker and insert)", flush=True)
        budget = 2 * WINDOW_MIB + 64
        print(f"goals: append at {SIZES[-1]:,} changes {last:.2f}x curl's time (at most 1.3); peak RSS "
              f"{max(peaks):.0f} MiB (at most {budget} MiB = 2 × {WINDOW_MIB} MiB window + 64)", flush=True)
    finally:
        peer.stop()
        srv.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
