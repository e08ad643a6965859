"""The ClickHouse HTTP client against curl, both sending to the local
ClickHouse peer's discarding port (the peer reads every body and keeps
nothing, so the same server cost lies under both):

- one INSERT streaming BENCH_CH_MIB mebibytes (default 2048) of RowBinary rows
  from memory through `ChConn::insert_stream` (bench/ch_http.cpp), against
  `curl -T file` of the same bytes with the same chunked encoding (curl's
  `--data-binary @file` would first read the whole file into memory, which
  is no streaming peer);
- BENCH_CH_STATEMENTS small statements (default 10000), one after another,
  over the client's pool, against one curl run that sends them all with
  keep-alive (a config file of `next` blocks).

Figures: MB/s or statements/s, client CPU seconds (user + system), the
client's peak RSS, the connections the peer accepted, and quarry's ratio to
curl (above 1.0: faster than curl).
"""
import base64
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlencode

from proc_stats import vm_hwm
from support.certs import make_test_ca
from support.clickhouse import DATABASE, PASSWORD, USER, ChPeer

MIB = int(os.environ.get("BENCH_CH_MIB", "2048"))
STATEMENTS = int(os.environ.get("BENCH_CH_STATEMENTS", "10000"))
BLOCK_MIB = 8
INSERT = "INSERT INTO t (a, s) FORMAT RowBinary"


def run(argv):
    """Runs a client to its end; (seconds, CPU seconds, peak RSS MiB, stdout)."""
    out = tempfile.TemporaryFile()
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.PIPE)
    peak = 0
    while True:
        peak = max(peak, vm_hwm(proc.pid))
        done, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.005)
    secs = time.monotonic() - t0
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RuntimeError(f"{argv[0]} failed ({code}): {proc.stderr.read().decode()}")
    out.seek(0)
    return secs, usage.ru_utime + usage.ru_stime, peak / 1024, out.read().decode()


def rowbinary_block(mib: int) -> bytes:
    """Whole rows of (UInt64, String), about `mib` mebibytes of them."""
    rows = []
    size = 0
    i = 0
    while size < (mib << 20):
        s = f"row {i} {'x' * (i % 40)}".encode()
        rows.append(i.to_bytes(8, "little") + bytes([len(s)]) + s)
        size += len(rows[-1])
        i += 1
    return b"".join(rows)


def main():
    build = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
    binary = build / "bench" / "bench_ch_http"
    if not binary.exists():
        sys.exit(f"{binary} not built")
    work = Path(tempfile.mkdtemp(prefix="quarry-bench-ch-"))
    peer = ChPeer(make_test_ca(work / "ca")).start()
    try:
        port = peer.fault_port("discard")
        url = peer.url(port=port)
        http = f"http://127.0.0.1:{port}/"
        auth = "Authorization: Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()

        block = rowbinary_block(BLOCK_MIB)
        (work / "block.bin").write_bytes(block)
        times = max(1, MIB // BLOCK_MIB)
        with open(work / "all.bin", "wb") as f:
            for _ in range(times):
                f.write(block)
        total = times * len(block)

        params = urlencode({"database": DATABASE, "query": INSERT})
        rows = []
        before = peer.connections(port)
        q = run([str(binary), "stream", url, str(work / "block.bin"), str(times)])
        q_conns = peer.connections(port) - before
        before = peer.connections(port)
        c = run(["curl", "-sS", "--fail", "-o", "/dev/null", "-X", "POST", "-T", str(work / "all.bin"),
                 "-H", "Transfer-Encoding: chunked", "-H", "Expect:", "-H", auth, f"{http}?{params}"])
        c_conns = peer.connections(port) - before
        mb = total / 1e6
        rows.append(("insert MB/s", mb / q[0], mb / c[0], q, c, q_conns, c_conns))
        (work / "all.bin").unlink()

        config = work / "statements.curl"
        stmt = urlencode({"database": DATABASE})
        with open(config, "w") as f:
            for i in range(STATEMENTS):
                if i:
                    f.write("next\n")
                f.write(f'url = "{http}?{stmt}"\ndata-binary = "SELECT 1"\nheader = "{auth}"\n'
                        'output = "/dev/null"\nsilent\nshow-error\nfail\n')
        before = peer.connections(port)
        q = run([str(binary), "statements", url, str(STATEMENTS)])
        q_conns = peer.connections(port) - before
        before = peer.connections(port)
        c = run(["curl", "-K", str(config)])
        c_conns = peer.connections(port) - before
        rows.append(("statements/s", STATEMENTS / q[0], STATEMENTS / c[0], q, c, q_conns, c_conns))

        print(f"{'':14} {'quarry':>10} {'curl':>10} {'ratio':>6}   {'cpu s q/c':>13}   {'rss MiB q/c':>13}   "
              f"{'conns q/c':>9}")
        for name, qr, cr, qs, cs, qc, cc in rows:
            print(f"{name:14} {qr:10.1f} {cr:10.1f} {qr / cr:6.2f}   {qs[1]:6.2f}/{cs[1]:<6.2f}   "
                  f"{qs[2]:6.1f}/{cs[2]:<6.1f}   {qc:4d}/{cc:<4d}")
        print(f"({total / (1 << 20):.0f} MiB streamed; {STATEMENTS} statements; client RSS goal: below 64 MiB)")
    finally:
        peer.stop()
        for p in sorted(work.rglob("*"), reverse=True):
            p.unlink() if p.is_file() else p.rmdir()
        work.rmdir()


main()
