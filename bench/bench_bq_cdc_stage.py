"""The staging rows of a BigQuery change-capture window.

1. Encoding: build/release/bench/bench_bq_cdc_stage encodes a window of
   BENCH_ROWS changed rows (default 1,000,000; mixed types, every eighth row
   masked, every 32nd with a changed key) into the staging NDJSON; Python then
   produces the same lines from the same rows with
   `json.dumps(…, sort_keys=True)` and with orjson (what a hand-written
   consumer would use), alternating BENCH_RUNS rounds (default 3), and checks
   that all three bodies are byte for byte the same. Prints rows/s and MB/s
   of each and the ratios, and the program's peak RSS against the model (one
   staging body per lane, one lane here, plus the window, plus 64 MiB): the
   program drops its own scaffolding and resets its high-water mark once the
   window is built, so the peak is the window and the encoding, apart from
   the bench's arrays; the encoding's own peak is printed beside it.
2. Against the BigQuery peer and a private PostgreSQL server: a table of
   BENCH_WINDOW rows (default 10,000) followed into BigQuery, then windows
   that each update every row; the "[bq stage]" and "[bq apply]" debug lines
   split each window's time between the staging load and the fenced MERGE.
"""
import gc
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
ROWS = int(os.environ.get("BENCH_ROWS", "1000000"))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
WINDOW = int(os.environ.get("BENCH_WINDOW", "10000"))


def encoding() -> None:
    import orjson

    program = BUILD / "bench" / "bench_bq_cdc_stage"
    if not program.exists():
        raise SystemExit(f"bench_bq_cdc_stage not built under {BUILD} (make bench builds it)")
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "body.ndjson"
        res = subprocess.run([str(program), str(ROWS), "1", str(out)], check=True, capture_output=True, text=True)
        body = out.read_bytes()
        # The rows as a consumer holds them before encoding (not timed).
        rows = [json.loads(line) for line in body.splitlines()]
        mb = len(body) / 1e6
        best = {"quarry": float("inf"), "json": float("inf"), "orjson": float("inf")}
        peak = window = inputs = encode = 0
        for _ in range(RUNS):
            res = subprocess.run([str(program), str(ROWS), "1", str(out)], check=True, capture_output=True, text=True)
            f = dict(kv.split("=") for line in res.stdout.splitlines() for kv in line.split())
            best["quarry"] = min(best["quarry"], float(f["best_ms"]) / 1000)
            peak, window = int(f["peak_rss_kib"]) * 1024, int(f["window_bytes"])
            inputs, encode = int(f["inputs_rss_kib"]) * 1024, int(f["encode_peak_kib"]) * 1024
            assert out.read_bytes() == body

            gc.collect()
            t0 = time.perf_counter()
            lines = [json.dumps(r, sort_keys=True, ensure_ascii=False, separators=(",", ":")) for r in rows]
            best["json"] = min(best["json"], time.perf_counter() - t0)
            assert ("\n".join(lines) + "\n").encode() == body
            del lines

            gc.collect()
            t0 = time.perf_counter()
            lines = [orjson.dumps(r, option=orjson.OPT_SORT_KEYS) for r in rows]
            best["orjson"] = min(best["orjson"], time.perf_counter() - t0)
            assert b"\n".join(lines) + b"\n" == body
            del lines
    for name, secs in best.items():
        print(f"{name:>7}: {ROWS / secs:,.0f} rows/s, {mb / secs:,.1f} MB/s ({secs:.3f} s for {ROWS:,} rows)")
    print(f"quarry vs json.dumps: {best['json'] / best['quarry']:.1f}x; "
          f"vs orjson: {best['orjson'] / best['quarry']:.1f}x (goal >= 5x)")
    model = len(body) + window + 64 * 2**20
    mib = 2**20
    print(f"peak RSS without the bench's own scaffolding {peak / mib:,.1f} MiB (inputs {inputs / mib:,.1f} MiB, "
          f"of which the window {window / mib:,.1f} MiB, + the encoding's peak {encode / mib:,.1f} MiB); "
          f"model (one body {len(body) / mib:,.1f} MiB + window {window / mib:,.1f} MiB + 64 MiB) "
          f"{model / mib:,.1f} MiB: {peak / model:.2f}x of the model")
    print(f"the encoding's own peak {encode / mib:,.1f} MiB against one body + 64 MiB "
          f"{(len(body) + 64 * mib) / mib:,.1f} MiB: {encode / (len(body) + 64 * mib):.2f}x")


def load_and_merge() -> None:
    sys.path.insert(0, str(BUILD))
    import _quarry

    from support import pg as pgmod
    from support.bqpeer import BqPeer
    from support.certs import make_test_ca

    with tempfile.TemporaryDirectory() as tmp:
        ca = make_test_ca(Path(tmp) / "ca")
        src = pgmod.start(ca)
        # A commit is in the WAL when its statement returns, so each call finds its window.
        src.execute("ALTER SYSTEM SET synchronous_commit = on")
        src.execute("SELECT pg_reload_conf()")
        peer = BqPeer().start()
        try:
            os.environ.update(peer.env())
            src.execute("CREATE TABLE w (id int PRIMARY KEY, v text, n numeric(12,3), d date)")
            src.execute(f"INSERT INTO w SELECT g, 'v' || g, g / 3.0, date '2024-01-01' + g % 300 "
                        f"FROM generate_series(1, {WINDOW}) g")
            src_url = src.url(sslmode="disable")
            url = f"bigquery://{peer.project}/bench?credentials={peer.key_path}"
            _quarry.transfer(src_url, url, "w", mode="log_based")
            os.environ["QUARRY_DEBUG"] = "1"
            loads, merges, walls = [], [], []
            for i in range(RUNS):
                src.execute(f"UPDATE w SET v = v || '.{i}', n = n + 1")
                err = Path(tmp) / "err.txt"
                fd = os.open(err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
                saved = os.dup(2)
                os.dup2(fd, 2)
                t0 = time.perf_counter()
                try:
                    _quarry.transfer(src_url, url, "w", mode="log_based")
                finally:
                    os.dup2(saved, 2)
                    os.close(fd)
                walls.append(time.perf_counter() - t0)
                text = err.read_text()
                if os.environ.get("BENCH_SHOW"):
                    print(text)
                loads.append(sum(float(m) for m in re.findall(r"^\[bq stage\] .* load=([\d.]+)s", text, re.M)))
                merges.append(sum(float(m) for m in re.findall(r"^\[bq apply\] .*, ([\d.]+)s", text, re.M)))
            del os.environ["QUARRY_DEBUG"]
        finally:
            peer.stop()
            src.stop()
    for i, (load, merge, wall) in enumerate(zip(loads, merges, walls)):
        print(f"window {i + 1} ({WINDOW:,} updated rows): staging load {load:.2f}s, fenced MERGE {merge:.2f}s "
              f"({load / (load + merge) if load + merge else 0:.0%} load), whole call {wall:.2f}s")


if __name__ == "__main__":
    encoding()
    if os.environ.get("BENCH_SKIP_PEER") != "1":
        load_and_merge()
