"""Google Sheets to PostgreSQL: quarry's replace of one tab from the local
Sheets peer against a Python script that pages the same ranges with urllib
and loads them with psycopg's COPY, alternating, in the same run.

Tab: BENCH_ROWS rows (default 200,000) of 12 text columns under a header
row, the grid exactly as tall as the data. Both read pages of 10,000 rows
(the source's default). Each figure is the best of BENCH_RUNS runs (default
3). Prints the Sheets requests each made (the token request not counted),
wall time, rows/s, quarry's rate over the script's (above 1: quarry is
faster) and quarry's peak resident memory.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from proc_stats import wait_all
from support import pg as pgmod
from support.certs import make_test_ca
from support.sheets import SheetsPeer

ROWS = int(os.environ.get("BENCH_ROWS", "200000"))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
COLS = 12
PAGE = 10000
BUILD = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))

SCRIPT = r'''
import json, sys, urllib.parse, urllib.request
import psycopg
base, book, token, dst, rows_total, page = sys.argv[1:7]
page = int(page)
def values(rng):
    url = (f"{base}/v4/spreadsheets/{book}/values/" + urllib.parse.quote(rng, safe="'!:")
           + "?valueRenderOption=FORMATTED_VALUE&majorDimension=ROWS")
    req = urllib.request.Request(url, headers={"Authorization": f"Bearer {token}"})
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read()).get("values", [])
header = values("'data'!1:1")[0]
width = len(header)
with psycopg.connect(dst, autocommit=True) as conn:
    conn.execute("DROP TABLE IF EXISTS peer")
    conn.execute("CREATE TABLE peer (" + ", ".join(f'"{h}" text' for h in header) + ")")
    n, first = 0, 2
    with conn.cursor() as cur, cur.copy("COPY peer FROM STDIN") as copy:
        while True:
            got = values(f"'data'!A{first}:ZZZ{first + page - 1}")
            for row in got:
                copy.write_row([(c if c != "" else None) for c in (row + [""] * width)[:width]])
            n += len(got)
            if len(got) < page:
                break
            first += page
assert n == int(rows_total), n
'''


def quarry_run(peer, dst):
    script = (f"import sys; sys.path.insert(0, {BUILD!r}); import _quarry; "
              f"r = _quarry.transfer({peer.url()!r}, {dst!r}, 'data'); assert r[0] == {ROWS}, r")
    peer.log.clear()
    t0 = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", script], stderr=subprocess.PIPE,
                            env={**os.environ, "QUARRY_PROGRESS": "0", "QUARRY_SHEETS_URL": peer.base})
    _secs, peak = wait_all([proc])
    return time.monotonic() - t0, len(peer.log), peak


def script_run(peer, dst):
    token = "bench-token"
    with peer.lock:
        if token not in peer.oauth.issued:
            peer.oauth.issued.append(token)
    peer.log.clear()
    t0 = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT, peer.base, "bench", token, dst, str(ROWS), str(PAGE)],
                            stderr=subprocess.PIPE)
    _secs, peak = wait_all([proc])
    return time.monotonic() - t0, len(peer.log), peak


def main():
    ca = make_test_ca(Path(tempfile.mkdtemp(prefix="quarry-bench-ca-")))
    pg_srv = pgmod.start(ca)
    peer = SheetsPeer().start()
    try:
        dst = pg_srv.url(sslmode="disable")
        cells = [[f"col{j}" for j in range(COLS)]]
        cells += [[f"r{i}c{j}" + "x" * ((i * 7 + j) % 13) for j in range(COLS)] for i in range(ROWS)]
        peer.add("bench", "data", cells, row_count=ROWS + 1)
        peer.url = lambda book="bench", _u=peer.url: _u(book)
        results = {"quarry": [], "script": []}
        for _ in range(RUNS):
            results["quarry"].append(quarry_run(peer, dst))
            results["script"].append(script_run(peer, dst))
        assert pg_srv.execute('SELECT count(*) FROM "data"')[0][0] == ROWS
        assert pg_srv.execute('SELECT md5(string_agg(d::text, \',\' ORDER BY d::text)) FROM "data" d') == \
            pg_srv.execute('SELECT md5(string_agg(p::text, \',\' ORDER BY p::text)) FROM peer p')
        q = min(results["quarry"])
        s = min(results["script"])
        print(f"{'tool':<7} {'requests':>8} {'seconds':>8} {'rows/s':>10} {'ratio':>6} {'peak MiB':>9}")
        print(f"{'quarry':<7} {q[1]:>8} {q[0]:>8.2f} {ROWS / q[0]:>10,.0f} {s[0] / q[0]:>6.2f} {q[2]:>9.1f}")
        print(f"{'script':<7} {s[1]:>8} {s[0]:>8.2f} {ROWS / s[0]:>10,.0f} {'':>6} {s[2]:>9.1f}", flush=True)
    finally:
        peer.stop()
        pg_srv.stop()


if __name__ == "__main__":
    main()
