"""GitHub CSV to PostgreSQL and MariaDB: quarry's replace of one large CSV file
from the local GitHub stand-in's raw host against the pipelines a user would
write instead, in the same run, alternating:

  PostgreSQL  curl -s RAW | psql -c "\\copy t from stdin (format csv, header)"
  MariaDB     curl -s -o FILE RAW, then LOAD DATA LOCAL INFILE (the download counted)

quarry's time is the whole call: the repository and tree requests, the header
probe, the streamed read into the one lane, the staging table and the swap.
The peers load into an empty table of the same text columns.

File: BENCH_MB megabytes of CSV (default 1024) with quoted fields, doubled
quotes and empty fields. Each figure is the best of BENCH_RUNS runs (default
2); BENCH_DEST picks the destinations (default postgres,mariadb). Prints MB/s, quarry's rate over the peer's (above 1: quarry is faster) and
peak resident memory (quarry's process; for a peer the largest of its
processes).
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from proc_stats import wait_all
from support import mariadb as mymod
from support import pg as pgmod
from support.certs import make_test_ca
from support.github_files import GithubFilesPeer

MB = int(os.environ.get("BENCH_MB", "1024"))
RUNS = int(os.environ.get("BENCH_RUNS", "2"))
DESTS = os.environ.get("BENCH_DEST", "postgres,mariadb").split(",")
COLS = "(id text, name text, amount text, note text, day text)"
MY_COLS = "(id LONGTEXT, name LONGTEXT, amount LONGTEXT, note LONGTEXT, day LONGTEXT)"
MY_LOAD = ("LOAD DATA LOCAL INFILE '{path}' INTO TABLE big_peer CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' "
           "OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' LINES TERMINATED BY '\\n' IGNORE 1 LINES "
           "(@id, @name, @amount, @note, @day) SET id = NULLIF(@id, ''), name = NULLIF(@name, ''), "
           "amount = NULLIF(@amount, ''), note = NULLIF(@note, ''), day = NULLIF(@day, '')")


def make_csv(size: int) -> tuple[bytes, int]:
    block_rows = 10_000
    rows = []
    for i in range(block_rows):
        note = '"said ""hi"", then left"' if i % 7 == 0 else ("" if i % 5 == 0 else f"plain note {i}")
        rows.append(f"{{}},customer {i % 977},{i * 13 % 100000 / 100:.2f},{note},2024-{1 + i % 12:02d}-{1 + i % 28:02d}\n")
    template = "".join(rows)
    out = [b"id,name,amount,note,day\n"]
    total, n, base = len(out[0]), 0, 0
    while total < size:
        chunk = template.format(*range(base, base + block_rows)).encode()
        out.append(chunk)
        total += len(chunk)
        n += block_rows
        base += block_rows
    return b"".join(out), n


def quarry_run(src_url, dst_url, rows):
    build = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))
    script = (f"import sys; sys.path.insert(0, {build!r}); import _quarry; "
              f"r = _quarry.transfer({src_url!r}, {dst_url!r}, 'big'); assert r[0] == {rows}, r")
    t0 = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", script], stderr=subprocess.PIPE,
                            env={**os.environ, "QUARRY_PROGRESS": "0"})
    _secs, peak = wait_all([proc])
    return time.monotonic() - t0, peak


def pg_peer_run(raw_url, pg_srv):
    pg_srv.execute("DROP TABLE IF EXISTS big_peer")
    pg_srv.execute(f"CREATE TABLE big_peer {COLS}")
    t0 = time.monotonic()
    curl = subprocess.Popen(["curl", "-sf", raw_url], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    psql = subprocess.Popen(["psql", pg_srv.url(sslmode="disable"), "-qc",
                             "\\copy big_peer from stdin (format csv, header)"],
                            stdin=curl.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    curl.stdout.close()
    _secs, peak = wait_all([curl, psql])
    return time.monotonic() - t0, peak


def my_peer_run(raw_url, my_srv, tmp):
    my_srv.execute("DROP TABLE IF EXISTS big_peer")
    my_srv.execute(f"CREATE TABLE big_peer {MY_COLS} ENGINE=InnoDB DEFAULT CHARSET=utf8mb4")
    path = os.path.join(tmp, "big.csv")
    t0 = time.monotonic()
    _s, peak1 = wait_all([subprocess.Popen(["curl", "-sf", "-o", path, raw_url], stderr=subprocess.PIPE)])
    load = subprocess.Popen(["mariadb", "--local-infile=1", "-h", my_srv.host, "-P", str(my_srv.port), "-u", "quarry",
                             f"--password={my_srv.passwords.get('quarry', '')}", "quarry", "-e",
                             MY_LOAD.format(path=path)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _s, peak2 = wait_all([load])
    secs = time.monotonic() - t0
    os.remove(path)
    return secs, max(peak1, peak2)


def main():
    tmp = tempfile.mkdtemp(prefix="quarry-bench-gh-")
    ca = make_test_ca(Path(tmp) / "ca")
    data, rows = make_csv(MB * 1_000_000)
    size_mb = len(data) / 1e6
    peer = GithubFilesPeer(raw_piece=1 << 20)
    pg_srv = pgmod.start(ca)
    my_srv = mymod.start(ca)
    try:
        peer.add_repo("bench", "files").commit({"data/big.csv": data})
        del data
        os.environ.update({**peer.env(), "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"})
        for k in ("GITHUB_TOKEN", "GH_TOKEN"):
            os.environ.pop(k, None)
        src = "github://bench/files/data?ref=main"
        raw_url = f"{peer.raw_url}/bench/files/main/data/big.csv"
        print(f"file: {size_mb:,.0f} MB, {rows:,} rows")
        print(f"{'dest':<8} {'tool':<7} {'seconds':>8} {'MB/s':>8} {'ratio':>6} {'peak MiB':>9}")
        for dest, dst_url, peer_run in (
                ("postgres", pg_srv.url(sslmode="disable"), lambda: pg_peer_run(raw_url, pg_srv)),
                ("mariadb", my_srv.url(), lambda: my_peer_run(raw_url, my_srv, tmp))):
            if dest not in DESTS:
                continue
            q_best, p_best = (1e9, 0.0), (1e9, 0.0)
            for _ in range(RUNS):  # alternating, so both see the same machine
                q_best = min(q_best, quarry_run(src, dst_url, rows))
                p_best = min(p_best, peer_run())
            for tool, (secs, peak), ratio in (("quarry", q_best, f"{p_best[0] / q_best[0]:6.2f}"),
                                              ("peer", p_best, "")):
                print(f"{dest:<8} {tool:<7} {secs:>8.2f} {size_mb / secs:>8.1f} {ratio:>6} {peak:>9.1f}", flush=True)
    finally:
        my_srv.stop()
        pg_srv.stop()
        peer.stop()


if __name__ == "__main__":
    main()
