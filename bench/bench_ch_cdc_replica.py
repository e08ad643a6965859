"""Change capture PostgreSQL → ClickHouse replica, in one run against the
local ClickHouse peer.

Window apply: 1,000, 10,000 and 100,000 changed rows (BENCH_CH_CDC_SIZES) of a
mixed-type table, each an UPDATE of the first half of a table twice as large,
followed by quarry over the binary replication stream (rows sent as
RowBinary, the default) and over the text stream (QUARRY_PG_BINARY=0, rows
sent as TabSeparated). Each follow is timed by its "[apply]" line (render,
keyed DELETE, INSERT); every follow is a `transfer` call of its own, so its window
is a run's first (the key table made, the table's patch columns set). Against it, alternating with it on a copy of the same
table: the same final images, read from the replica beforehand, sent by curl
as `INSERT … FORMAT TabSeparated` after the same keyed DELETE (the keys by
curl into a key table, then the same DELETE … IN (SELECT …) statement).
Ratios are quarry's time over curl's (the goal is at most 1.3 at 100,000).

Residue worst case: BENCH_CH_CDC_RESIDUE updates (default 100) that leave a
large out-of-line text unchanged, so every change is patched from the row
read back at the destination: cost per row against curl sending the full
final images.

Follow: BENCH_CH_CDC_FOLLOW updated rows (default 200,000) followed end to
end by a `_quarry.transfer` process against `pg_recvlogical` draining a copy
of quarry's own slot (same position, same publication and stream options) to
/dev/null, best of alternating rounds; the goal is at least 0.5 of
pg_recvlogical's rows/s.

Peak resident memory of every quarry process against 2 × the window budget
(QUARRY_CDC_WINDOW_BYTES, set here to BENCH_CH_CDC_WINDOW_MIB, default 64)
plus 64 MiB.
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

SIZES = tuple(int(x) for x in os.environ.get("BENCH_CH_CDC_SIZES", "1000,10000,100000").split(","))
RESIDUE = int(os.environ.get("BENCH_CH_CDC_RESIDUE", "100"))
FOLLOW = int(os.environ.get("BENCH_CH_CDC_FOLLOW", "200000"))
ROUNDS = int(os.environ.get("BENCH_CH_CDC_ROUNDS", "2"))
WINDOW_MIB = int(os.environ.get("BENCH_CH_CDC_WINDOW_MIB", "64"))
DB = "bench"
BUILD = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))
PATCH = " SETTINGS lightweight_delete_mode='lightweight_update'"

MIXED = ("(id bigint PRIMARY KEY, qty integer, price double precision, amount numeric(12,2), note text, "
         "created_at timestamp)",
         "SELECT g, g % 100000, g / 7.0, (g % 1000000) / 100.0, 'customer ' || md5(g::text), "
         "timestamp '2024-01-01' + g * interval '1 s' FROM generate_series(1, {rows}) g")
TOASTED = ("(id bigint PRIMARY KEY, n integer, big text)",
           "SELECT g, 0, repeat(md5(g::text), 100) FROM generate_series(1, {rows}) g")

peaks: list[float] = []


def follow(src: str, dst: str, table: str, work: Path, env: dict[str, str] | None = None) -> tuple[float, float]:
    """One log_based `_quarry.transfer` in a process of its own; returns (wall seconds, seconds of its apply
    lines). The process's peak memory goes into `peaks`."""
    script = (f"import sys; sys.path.insert(0, {BUILD!r}); import _quarry; "
              f"_quarry.transfer({src!r}, {dst!r}, {table!r}, mode='log_based')")
    log = work / "follow.err"
    with open(log, "wb") as err:
        t0 = time.monotonic()
        proc = subprocess.Popen([sys.executable, "-c", script], stderr=err,
                                env={**os.environ, "QUARRY_PROGRESS": "0", "QUARRY_DEBUG": "1",
                                     "QUARRY_CDC_WINDOW_BYTES": str(WINDOW_MIB << 20), **(env or {})})
        try:
            _secs, peak = wait_all([proc])
        except RuntimeError as e:
            raise RuntimeError(f"{e}\n{log.read_text()[-4000:]}") from None
        wall = time.monotonic() - t0
    peaks.append(peak)
    applied = re.findall(rf"\[apply\] {re.escape(table)} .*total=([0-9.]+)ms", log.read_text())
    return wall, sum(float(m) for m in applied) / 1000


class Curl:
    """The baseline: statements and TabSeparated bodies sent by curl to the peer's HTTP port."""

    def __init__(self, peer: ChPeer):
        self.base = peer.http_base
        self.auth = "Authorization: Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()

    def cmd(self, query: str, data: Path | None) -> list[str]:
        args = ["curl", "-sS", "--fail-with-body", "-o", "/dev/null", "-H", self.auth, "-H", "Expect:"]
        if data is None:
            args += ["--data-binary", query, f"{self.base}/?" + urlencode({"database": DB})]
        else:
            args += ["-X", "POST", "-T", str(data), f"{self.base}/?" + urlencode({"database": DB, "query": query})]
        return args

    def run(self, query: str, data: Path | None = None) -> None:
        wait_all([subprocess.Popen(self.cmd(query, data), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)])


def window_apply(srv, peer: ChPeer, curl: Curl, work: Path, name: str, shape: tuple[str, str], rows: int,
                 changed: int, change: str, forms: tuple[str, ...]) -> dict[str, list[float]]:
    """Alternating rounds of one window of `changed` updated rows: quarry per stream form, then curl."""
    src, dst = srv.url(sslmode="disable"), peer.url(DB)
    cols, fill = shape
    srv.execute(f"DROP TABLE IF EXISTS {name}")
    srv.execute(f"CREATE TABLE {name} {cols}")
    if name.startswith("toast"):
        srv.execute(f"ALTER TABLE {name} ALTER COLUMN big SET STORAGE EXTERNAL")
    srv.execute(f"INSERT INTO {name} " + fill.format(rows=rows))
    srv.execute(f"VACUUM ANALYZE {name}")
    follow(src, dst, name, work)  # the bootstrap
    copy, keys = f"{name}_curl", f"{name}_keys"
    peer.sql(f"DROP TABLE IF EXISTS {copy}", DB)
    peer.sql(f"CREATE TABLE {copy} AS {name}", DB)
    peer.sql(f"ALTER TABLE {copy} MODIFY SETTING enable_block_number_column=1, enable_block_offset_column=1", DB)
    peer.sql(f"INSERT INTO {copy} SELECT * FROM {name}", DB)
    peer.sql(f"DROP TABLE IF EXISTS {keys}", DB)
    peer.sql(f"CREATE TABLE {keys} ENGINE = MergeTree ORDER BY tuple() AS SELECT id FROM {name} WHERE 0", DB)
    images, key_file = work / f"{name}.tsv", work / f"{name}.keys"
    times: dict[str, list[float]] = {f: [] for f in (*forms, "curl")}
    for _ in range(ROUNDS):
        for form in forms:
            srv.execute(change.format(name=name, changed=changed))
            _wall, secs = follow(src, dst, name, work, {"QUARRY_PG_BINARY": "0"} if form == "text" else None)
            times[form].append(secs)
        # The replica now holds the final images: the same rows, as the peer prints them, for curl.
        images.write_text(peer.sql(f"SELECT * FROM {name} WHERE id <= {changed} FORMAT TabSeparated", DB))
        key_file.write_bytes("".join(f"{i}\n" for i in range(1, changed + 1)).encode())
        peer.sql(f"TRUNCATE TABLE {keys}", DB)
        t0 = time.monotonic()
        curl.run(f"INSERT INTO {keys} FORMAT TabSeparated", key_file)
        curl.run(f"DELETE FROM {copy} WHERE id IN (SELECT id FROM {keys})" + PATCH)
        curl.run(f"INSERT INTO {copy} FORMAT TabSeparated", images)
        times["curl"].append(time.monotonic() - t0)
    same = "SELECT count(), sum(cityHash64(*)) FROM {} FORMAT TabSeparated"
    assert peer.sql(same.format(name), DB) == peer.sql(same.format(copy), DB), name
    src_sum = srv.execute(f"SELECT count(*), sum(id) FROM {name}")[0]
    assert peer.sql(f"SELECT count(), sum(id) FROM {name} FORMAT TabSeparated", DB).split() == \
        [str(v) for v in src_sum], name
    return times


def follow_rate(srv, peer: ChPeer, work: Path) -> tuple[float, float]:
    """Rows/s of a whole follow and of pg_recvlogical draining a copy of the same slot to /dev/null."""
    src, dst = srv.url(sslmode="disable"), peer.url(DB)
    name = "followed"
    srv.execute(f"CREATE TABLE {name} {MIXED[0]}")
    srv.execute(f"INSERT INTO {name} " + MIXED[1].format(rows=FOLLOW))
    before = {r[0] for r in srv.execute("SELECT slot_name FROM pg_replication_slots")}
    follow(src, dst, name, work)
    slot = next(r[0] for r in srv.execute("SELECT slot_name FROM pg_replication_slots") if r[0] not in before)
    pubs = [r[0] for r in srv.execute(
        "SELECT pubname FROM pg_publication_tables WHERE tablename = %s", (name,))]
    recv = Path(pgmod.bindir()) / "pg_recvlogical"
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUARRY_")}
    walls, recvs = [], []
    for round_no in range(ROUNDS):
        srv.execute(f"UPDATE {name} SET qty = qty + 1")
        end = srv.execute("SELECT pg_current_wal_lsn()::text")[0][0]
        srv.execute("SELECT pg_copy_logical_replication_slot(%s, 'recv_copy')", (slot,))
        drain = [str(recv), "-d", srv.conninfo("repl_user", sslmode="disable"), "--slot", "recv_copy",
                 "--plugin=pgoutput", "-o", "proto_version=2", "-o", f"publication_names={','.join(pubs)}",
                 "-o", "binary=true", "-o", "streaming=true", "--start", "-E", end, "-f", "/dev/null", "--no-loop"]
        for turn in ((0, 1) if round_no % 2 == 0 else (1, 0)):
            if turn == 0:
                walls.append(follow(src, dst, name, work)[0])
            else:
                t0 = time.monotonic()
                subprocess.run(drain, check=True, env=env)
                recvs.append(time.monotonic() - t0)
        srv.execute("SELECT pg_drop_replication_slot('recv_copy')")
    return FOLLOW / min(walls), FOLLOW / min(recvs)


def main() -> None:
    work = Path(tempfile.mkdtemp(prefix="quarry-bench-chcdc-"))
    ca = make_test_ca(work / "ca")
    srv = pgmod.start(ca)
    peer = ChPeer(ca).start()
    try:
        srv.execute("ALTER SYSTEM SET synchronous_commit = on")
        srv.execute("SELECT pg_reload_conf()")
        peer.create_database(DB)
        curl = Curl(peer)
        print(f"window apply, best of {ROUNDS} alternating rounds (seconds; ratio = quarry / curl)", flush=True)
        print(f"{'changed':>8} {'RowBinary':>10} {'ratio':>6} {'TSV':>8} {'ratio':>6} {'curl':>8}", flush=True)
        last = 0.0
        for n in SIZES:
            t = window_apply(srv, peer, curl, work, f"w{n}", MIXED, 2 * n, n,
                             "UPDATE {name} SET qty = qty + 1, note = note || 'x' WHERE id <= {changed}",
                             ("binary", "text"))
            b, x, c = min(t["binary"]), min(t["text"]), min(t["curl"])
            last = b / c
            print(f"{n:>8,} {b:>10.3f} {b / c:>6.2f} {x:>8.3f} {x / c:>6.2f} {c:>8.3f}", flush=True)
        t = window_apply(srv, peer, curl, work, "toast", TOASTED, RESIDUE, RESIDUE,
                         "UPDATE {name} SET n = n + 1 WHERE id <= {changed}", ("binary",))
        r, c = min(t["binary"]), min(t["curl"])
        print(f"residue, {RESIDUE:,} updates keeping a 3,200-byte out-of-line text: quarry {r * 1e6 / RESIDUE:.1f} "
              f"µs/row, curl with full images {c * 1e6 / RESIDUE:.1f} µs/row, ratio {r / c:.2f}", flush=True)
        q_rate, r_rate = follow_rate(srv, peer, work)
        print(f"follow of a {FOLLOW:,}-row UPDATE: quarry {q_rate:,.0f} rows/s, pg_recvlogical {r_rate:,.0f} "
              f"rows/s, ratio {q_rate / r_rate:.2f}", flush=True)
        budget = 2 * WINDOW_MIB + 64
        print(f"goals: apply at {SIZES[-1]:,} rows {last:.2f}x curl (at most 1.3); follow {q_rate / r_rate:.2f}x "
              f"pg_recvlogical (at least 0.5); peak RSS {max(peaks):.0f} MiB (at most {budget} MiB = 2 × "
              f"{WINDOW_MIB} MiB window + 64)", flush=True)
    finally:
        peer.stop()
        srv.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
