"""PostgreSQL to Cloud Storage: quarry's replace of a mixed table into the
local Cloud Storage peer's discard mode (tests/support/gcs.py), as Parquet
and as gzip CSV, at 1, 4 and 8 lanes, against the pipelines a user would
write instead, run alternately in the same process tree:

(a) Parquet: psycopg `COPY … (FORMAT binary)` → pyarrow → `pq.write_table` →
    google-cloud-storage resumable upload of the file;
(c) CSV: `psql -c "COPY … TO STDOUT (FORMAT csv)" | gzip -1` into a file →
    the same upload.

Prints rows/s, MB/s of the table's binary COPY size, each process's peak
resident set beside quarry's memory model (`[plan] model_peak`), and the
ratios. Goals: quarry Parquet on one lane at least 1.0x (a); quarry CSV on one
lane at least 0.9x (c) (gzip is the shared cost).

Table: BENCH_ROWS rows (default 10 million).
"""
import os
import re
import sys
import tempfile
from pathlib import Path

from mixed_table import COPY_TO_PARQUET, create, timed
from support import pg as pgmod
from support.certs import make_test_ca
from support.gcs import GcsPeer

ROWS = int(os.environ.get("BENCH_ROWS", "10000000"))
LANES = (1, 4, 8)
BUILD = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))
TOKEN = "ya29.bench-token"

UPLOAD = r"""
from google.cloud import storage
from google.oauth2.credentials import Credentials
def upload(path, base, token, name):
    client = storage.Client(project="quarry-test", credentials=Credentials(token=token),
                            client_options={"api_endpoint": base})
    blob = client.bucket("quarry-test").blob(name, chunk_size=8 << 20)
    # Without a size the client always takes the resumable upload, as quarry does.
    with open(path, "rb") as f:
        blob.upload_from_file(f, checksum=None)
"""

PIPELINE_A = UPLOAD + COPY_TO_PARQUET + r"""
import sys
dsn, base, token, out = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
copy_to_parquet(dsn, out)
upload(out, base, token, "bench/mixed/a.parquet")
"""

PIPELINE_C = UPLOAD + r"""
import sys, subprocess
dsn, base, token, out = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
subprocess.run(["bash", "-c", 'psql "$0" -qc "COPY mixed TO STDOUT (FORMAT csv)" | gzip -1 > "$1"', dsn, out],
               check=True)
upload(out, base, token, "bench/mixed.csv.gz")
"""


def quarry(src, dst, lanes, env):
    script = (f"import sys; sys.path.insert(0, {BUILD!r}); import _quarry; "
              f"r = _quarry.transfer({src!r}, {dst!r}, 'mixed', parallel={lanes}); assert r[0] == {ROWS}, r")
    secs, peak, err = timed([sys.executable, "-c", script], {**env, "QUARRY_PROGRESS": "0", "QUARRY_DEBUG": "1"},
                            check=True)
    model = re.findall(r"model_peak=(\d+)MiB", err)
    return secs, peak, int(model[-1]) if model else None


def main():
    tmp = Path(tempfile.mkdtemp(prefix="quarry-bench-gcs-"))
    srv = pgmod.start(make_test_ca(tmp / "ca"))
    peer = GcsPeer(discard=True).start()
    peer.oauth.issued.append(TOKEN)
    env = peer.env()
    try:
        src = srv.url(sslmode="disable")
        mb = create(srv, ROWS)
        print(f"rows={ROWS} binary COPY size={mb:.1f} MB, into the discarding Cloud Storage peer")
        print(f"{'run':<36} {'seconds':>8} {'rows/s':>10} {'MB/s':>8} {'peak MiB':>9} {'model':>6} {'ratio':>6}")
        # Alternating: each pipeline, then quarry at 1, 4 and 8 lanes in the same format.
        for fmt, name, pipeline, goal in (("parquet", "(a) psycopg+pyarrow+gcs upload", PIPELINE_A, 1.0),
                                          ("csv", "(c) psql csv | gzip -1 + gcs upload", PIPELINE_C, 0.9)):
            out = tmp / ("a.parquet" if fmt == "parquet" else "c.csv.gz")
            base_secs, peak, _ = timed([sys.executable, "-c", pipeline, src, peer.base, TOKEN, str(out)], env,
                                       check=True)
            print(f"{name:<36} {base_secs:>8.2f} {ROWS / base_secs:>10.0f} {mb / base_secs:>8.1f} {peak:>9.1f}",
                  flush=True)
            for lanes in LANES:
                secs, peak, model = quarry(src, peer.url("bench/", format=fmt), lanes, env)
                ratio = base_secs / secs
                mark = f" (goal >= {goal}: {'met' if ratio >= goal else 'NOT met'})" if lanes == 1 else ""
                label = f"quarry {fmt} {lanes} lane{'s' if lanes > 1 else ''}"
                print(f"{label:<36} {secs:>8.2f} {ROWS / secs:>10.0f} {mb / secs:>8.1f} {peak:>9.1f} "
                      f"{(str(model) if model is not None else ''):>6} {ratio:>6.2f}{mark}", flush=True)
    finally:
        peer.stop()
        srv.stop()


if __name__ == "__main__":
    main()
