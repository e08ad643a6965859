"""Change capture PostgreSQL → ClickHouse change log (changelog=True), in one
run against the local ClickHouse peer.

Append: windows of 10,000 and 100,000 changes (BENCH_CH_CL_SIZES), each an
INSERT of that many rows at the source, followed by a `_quarry.transfer`
process of its own; its apply time is the window's apply as the peer saw
it, from the head of its first request (the claim's pin, then the probe)
to the end of its last (the state row, and a pin after it where one is
sent), by the peer's clock: the "[log_based] applied … in {s}s" line
(QUARRY_DEBUG=1) has a tenth of a second's resolution, and is printed
beside it. Against it, alternating with it, the same rows read back from
the log (reserved columns included, in their order) and sent by curl into
a copy of the log, each timed the same way (head to end of the insert's
request at the peer):
  - as `INSERT … FORMAT TabSeparated` (the goal: at most 1.3 × its time at
    100,000 changes);
  - as `INSERT … FORMAT RowBinary`, the bytes the apply sends;
  - as the apply's own rows request (its fenced `INSERT … SELECT … FROM
    input()` and its settings, the claim's rows written again for curl to
    hold) with the same bytes: what the peer itself costs for that form.
The last column sets the apply's rows request alone against that one; the
time of the apply's other requests at the peer is printed beside them.
Medians of BENCH_CH_CL_ROUNDS (3) rounds; BENCH_CH_CL_TRACE=1 prints each
round's requests with the client's own time between them.

Statements per window, counted in the peer's log: the first window of a
process (after a restart: the probe of the pending markers, the stamp facts
when the log already reaches the window, the marker and the rows) and the
windows after it in the same process (the steady state: the marker and the
rows; the state row each window closes with and the claim's pins are
counted beside them), from one follow of three transactions, each a window
of its own.

Peak resident memory of every quarry process against 2 × the window budget
(QUARRY_CDC_WINDOW_BYTES, BENCH_CH_CL_WINDOW_MIB, default 64) plus 64 MiB.
"""
from __future__ import annotations

import base64
import os
import re
import shutil
import statistics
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
ROUNDS = int(os.environ.get("BENCH_CH_CL_ROUNDS", "3"))
WINDOW_MIB = int(os.environ.get("BENCH_CH_CL_WINDOW_MIB", "64"))
TRACE = os.environ.get("BENCH_CH_CL_TRACE") == "1"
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


def curl_insert(peer: ChPeer, params: dict[str, str], data: Path) -> None:
    auth = "Authorization: Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    wait_all([subprocess.Popen(["curl", "-sS", "--fail-with-body", "-o", "/dev/null", "-H", auth, "-H", "Expect:",
                                "-X", "POST", "-T", str(data), f"{peer.http_base}/?" + urlencode(params)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)])


def is_pin(sql: str) -> bool:
    return "toUnixTimestamp64Micro(min(e))" in sql


def window_log(peer: ChPeer) -> list[dict]:
    """The requests of the one window's apply in the peer's log: from the
    claim's pin before the probe to the state row (and a pin after it)."""
    log = peer.log()
    sqls = [e.get("sql") or "" for e in log]
    probe = next(i for i, q in enumerate(sqls) if "toString(argMaxIf(seq_base" in q)
    first = next((i for i in range(probe - 1, -1, -1) if is_pin(sqls[i])), probe)
    last = next(i for i in range(probe, len(sqls)) if sqls[i].startswith("INSERT INTO `_quarry_state`"))
    if last + 1 < len(sqls) and is_pin(sqls[last + 1]):
        last += 1
    return log[first:last + 1]


def span(entries: list[dict]) -> float:
    return entries[-1]["done"] - entries[0]["arrived"]


def rows_request(entries: list[dict], table: str) -> dict:
    (rows,) = [e for e in entries if (e.get("sql") or "").startswith(f"INSERT INTO `{table}`")]
    return rows


def trace(entries: list[dict]) -> None:
    """Each request of the apply: its start, the client's own time before
    it (the gap since the answer before) and its time at the peer."""
    t0 = prev = entries[0]["arrived"]
    for e in entries:
        sql = " ".join((e.get("sql") or "").split())
        print(f"    +{(e['arrived'] - t0) * 1e3:7.1f} ms  gap {(e['arrived'] - prev) * 1e3:6.1f}  "
              f"at peer {(e['done'] - e['arrived']) * 1e3:7.1f} ms  {sql[:80]}", flush=True)
        prev = e["done"]


def insert_span(peer: ChPeer, rows: int) -> float:
    # The peer notes a request's end just after its answer went out.
    for _ in range(100):
        (e,) = [e for e in peer.log() if e["kind"] == "insert"]
        if "done" in e:
            break
        time.sleep(0.01)
    if e["status"] != 200 or e["rows"] != rows:
        raise RuntimeError(f"curl's insert wrote {e['rows']} rows of {rows} ({e['status']}): {e['sql'][:200]}")
    return e["done"] - e["arrived"]


def fenced_like(peer: ChPeer, sent: dict, table: str, copy: str) -> dict[str, str]:
    """The parameters of the apply's own rows request, aimed at `copy`: the
    same statement (input() and the claim's fence) and settings, under a
    claim of curl's own held for an hour, the pin's bound an hour on."""
    sql = sent["sql"].replace(f"INSERT INTO `{table}`", f"INSERT INTO `{copy}`", 1)
    sql = re.sub(r"< \d+ FORMAT ", f"< {(int(time.time()) + 3600) * 1_000_000} FORMAT ", sql)
    sql = re.sub(r"AND token = '[^']*'", "AND token = 'bench-curl'", sql)
    for key in set(re.findall(r"dest_key = '([^']*)' AND token = 'bench-curl'", sql)):
        peer.sql("INSERT INTO _quarry_lease (dest_key, token, expires_at, collected, seq) VALUES "
                 f"('{key}', 'bench-curl', now64(6) + INTERVAL 1 HOUR, 0, toUnixTimestamp64Micro(now64(6)))", DB)
    return {**sent["params"], "query": sql}


def statements(peer: ChPeer, table: str) -> dict[str, int]:
    kinds = {"probe": "toString(argMax(seq_base", "facts": "uniqExact(_quarry_seq)",
             "marker": "INSERT INTO `_quarry_cdc_pending`", "rows": f"INSERT INTO `{table}`",
             "state": "INSERT INTO `_quarry_state`", "pin": "toUnixTimestamp64Micro(min(e))"}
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
        print(f"append, median of {ROUNDS} alternating rounds (rows/s); ratios of quarry's apply time to curl's "
              "insert of the same rows: as TabSeparated (the goal), as RowBinary, and as the apply's own fenced "
              "statement and settings with the same bytes; then the apply's rows request alone against that last",
              flush=True)
        print(f"{'changes':>8} {'quarry':>10} {'curl tsv':>10} {'ratio':>6} {'rb':>6} {'fenced':>6} {'rows':>6}  "
              "(requests of the apply: their time at the peer, other than the rows; its line's s)", flush=True)
        next_id, last = 1, 0.0
        for n in SIZES:
            q, tsv, rb, fenced, rows_alone, small, lines, requests = [], [], [], [], [], [], [], set()
            for _ in range(ROUNDS):
                srv.execute(FILL.format(name=name, first=next_id, last=next_id + n - 1))
                next_id += n
                peer.reset()
                lines.append(sum(follow(src, dst, name, work)))
                entries = window_log(peer)
                if TRACE:
                    trace(entries)
                sent = rows_request(entries, name)
                if sent["rows"] != n:
                    raise RuntimeError(f"the apply wrote {sent['rows']} rows of {n}")
                q.append(span(entries))
                rows_alone.append(sent["done"] - sent["arrived"])
                small.append(sum(e["done"] - e["arrived"] for e in entries if e is not sent))
                requests.add(len(entries))
                stamp = peer.sql(f"SELECT max(_quarry_lsn) FROM {name} FORMAT TabSeparated", DB).strip()
                where = f"FROM {name} WHERE _quarry_lsn = {stamp} AND _quarry_op != 'B' ORDER BY _quarry_seq"
                text, binary = work / "rows.tsv", work / "rows.rb"
                text.write_text(peer.sql(f"SELECT {cols} {where} FORMAT TabSeparated", DB))
                binary.write_bytes(peer._call("POST", "/_shim/sql?" + urlencode({"database": DB}),
                                              f"SELECT {cols} {where} FORMAT RowBinary".encode()))
                fmt = sent["sql"].rsplit(" FORMAT ", 1)[1].strip()
                for out, params, data in (
                        (tsv, {"database": DB, "query": f"INSERT INTO {copy} ({cols}) FORMAT TabSeparated"}, text),
                        (rb, {"database": DB, "query": f"INSERT INTO {copy} ({cols}) FORMAT RowBinary"}, binary),
                        (fenced, fenced_like(peer, sent, name, copy), binary if fmt == "RowBinary" else text)):
                    peer.reset()
                    curl_insert(peer, params, data)
                    out.append(insert_span(peer, n))
                text.unlink()
                binary.unlink()
            qm, tm = statistics.median(q), statistics.median(tsv)
            last = qm / tm
            print(f"{n:>8,} {n / qm:>10,.0f} {n / tm:>10,.0f} {last:>6.2f} {qm / statistics.median(rb):>6.2f} "
                  f"{qm / statistics.median(fenced):>6.2f} "
                  f"{statistics.median(rows_alone) / statistics.median(fenced):>6.2f}  "
                  f"({'/'.join(map(str, sorted(requests)))}: {statistics.median(small) * 1e3:.0f} ms; "
                  f"{statistics.median(lines):.1f})", flush=True)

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
        state = (counted["state"] - 1) / max(1, len(windows) - 1)
        print(f"after a restart (first window): {counted['probe']} probe + {counted['facts']} facts + 1 marker + "
              f"1 insert + 1 state row; steady state: {steady:.1f} statements per window (goal 2: marker and "
              f"insert) + {state:.1f} state row; {counted['pin']} claim pins in all", flush=True)
        budget = 2 * WINDOW_MIB + 64
        print(f"goals: append at {SIZES[-1]:,} changes {last:.2f}x curl's time (at most 1.3); peak RSS "
              f"{max(peaks):.0f} MiB (at most {budget} MiB = 2 × {WINDOW_MIB} MiB window + 64)", flush=True)
    finally:
        peer.stop()
        srv.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
