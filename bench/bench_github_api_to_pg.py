"""The GitHub API into PostgreSQL: quarry's replace of `issues` against a
Python script that follows the same Link headers with urllib and loads each
page with psycopg's COPY, from the local GitHub (support.github) with an
answer delay, alternating in the same run.

Both wait on every answer in turn, so the goal is the script's rate with the
same page requests, and one more for quarry: its read of what changed while
it read. quarry must add nothing else to the wait. Prints wall time,
issues/s, quarry's rate over the script's (above 1: quarry is faster), the
page requests each made and the peak resident memory of each process.

BENCH_ISSUES issues (default 20,000, 100 a page), BENCH_DELAY_MS answer
delay (default 20), BENCH_RUNS alternating runs of each (default 3; best shown).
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
from support.github import GithubPeer, item

ISSUES = int(os.environ.get("BENCH_ISSUES", "20000"))
DELAY = int(os.environ.get("BENCH_DELAY_MS", "20")) / 1000
RUNS = int(os.environ.get("BENCH_RUNS", "3"))

# The script a user would write instead: the same columns as quarry's table.
SCRIPT = r'''
import json, sys, urllib.request, datetime as dt
import psycopg

api, dsn = sys.argv[1], sys.argv[2]
url = api + "/repos/acme/bench/issues?per_page=100&state=all&sort=updated&direction=asc"
cols = "id, number, title, state, author, labels, comments, created_at, updated_at, closed_at, body, raw"
with psycopg.connect(dsn, autocommit=True) as conn:
    conn.execute("DROP TABLE IF EXISTS issues_script")
    conn.execute("CREATE TABLE issues_script (id int8, number int8, title text, state text, author text, "
                 "labels jsonb, comments int8, created_at timestamptz, updated_at timestamptz, "
                 "closed_at timestamptz, body text, raw jsonb)")
    with conn.cursor().copy(f"COPY issues_script ({cols}) FROM STDIN") as copy:
        while url:
            req = urllib.request.Request(url, headers={"accept": "application/vnd.github+json",
                                                       "user-agent": "bench"})
            with urllib.request.urlopen(req) as r:
                page = json.loads(r.read())
                link = r.headers.get("link") or ""
            for o in page:
                if o.get("pull_request") is not None:
                    continue
                copy.write_row((o["id"], o["number"], o["title"], o["state"], (o.get("user") or {}).get("login"),
                                json.dumps(o["labels"]), o["comments"], o["created_at"], o["updated_at"],
                                o["closed_at"], o["body"], json.dumps(o)))
            url = None
            for piece in link.split(","):
                if 'rel="next"' in piece:
                    url = piece.split(";")[0].strip().strip("<>")
'''


def quarry_run(api, dst):
    build = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))
    script = (f"import sys; sys.path.insert(0, {build!r}); import _quarry; "
              f"r = _quarry.transfer('github+api://acme/bench', {dst!r}, 'issues'); assert r[0] == {ISSUES}, r")
    env = {**os.environ, "QUARRY_PROGRESS": "0", "QUARRY_GITHUB_API_URL": api}
    for k in ("GITHUB_TOKEN", "GH_TOKEN"):
        env.pop(k, None)
    t0 = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", script], stderr=subprocess.PIPE, env=env)
    _secs, peak = wait_all([proc])
    return time.monotonic() - t0, peak


def script_run(api, dst):
    t0 = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT, api, dst], stderr=subprocess.PIPE)
    _secs, peak = wait_all([proc])
    return time.monotonic() - t0, peak


def main():
    ca = make_test_ca(Path(tempfile.mkdtemp(prefix="quarry-bench-ca-")))
    pg = pgmod.start(ca)
    peer = GithubPeer().start()
    try:
        at = "2024-05-01T{:02d}:{:02d}:{:02d}Z"
        issues = [item("issues", n, at.format(n // 3600 % 24, n // 60 % 60, n % 60), body="x" * 200)
                  for n in range(1, ISSUES + 1)]
        peer.repo("acme", "bench", items={"issues": issues})
        peer.auth(limit=10 ** 9)
        dst = pg.url(sslmode="disable")

        def delayed(run):
            peer.reset()
            peer.auth(limit=10 ** 9)
            peer.fault(contains="/issues", times=10 ** 6, mode="delay", seconds=DELAY)
            secs, peak = run(peer.api, dst)
            pages = sum(1 for e in peer.requests() if "/issues" in e[2])
            return secs, peak, pages

        quarry_best = script_best = None
        for _ in range(RUNS):
            q = delayed(quarry_run)
            s = delayed(script_run)
            quarry_best = q if quarry_best is None or q[0] < quarry_best[0] else quarry_best
            script_best = s if script_best is None or s[0] < script_best[0] else script_best
        same = pg.execute("SELECT count(*) FROM ((SELECT * FROM issues EXCEPT ALL SELECT * FROM issues_script) "
                          "UNION ALL (SELECT * FROM issues_script EXCEPT ALL SELECT * FROM issues)) d")[0][0]
        assert same == 0, f"{same} rows differ between quarry's load and the script's"

        print(f"{ISSUES} issues, {DELAY * 1000:.0f} ms answer delay, best of {RUNS}")
        print(f"{'tool':<7} {'seconds':>8} {'issues/s':>10} {'ratio':>6} {'requests':>9} {'peak MiB':>9}")
        qs, qp, qn = quarry_best
        ss, sp, sn = script_best
        print(f"{'quarry':<7} {qs:>8.2f} {ISSUES / qs:>10,.0f} {ss / qs:>6.2f} {qn:>9} {qp:>9.1f}")
        print(f"{'script':<7} {ss:>8.2f} {ISSUES / ss:>10,.0f} {'':>6} {sn:>9} {sp:>9.1f}", flush=True)
    finally:
        peer.stop()
        pg.stop()


if __name__ == "__main__":
    main()
