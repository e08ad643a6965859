"""Cloud Storage resumable upload throughput: 1 GiB in 8 MiB chunks through
the engine's Cloud Storage client (GcsConn::put_chunk) against
google-cloud-storage's resumable upload (Blob.upload_from_file, the same
chunk size, checksums off as the engine sends none) of the same file into the
local peer's discard mode (tests/support/gcs.py), alternating.

Prints MB/s, client CPU seconds and RSS per run, the best of each, and the
ratios: rate (quarry's over the Python client's: above 1 means quarry is
faster) and CPU (the Python client's over quarry's: above 1 means quarry is
cheaper). Goals: a rate ratio of at least 1.0, and quarry's resident set
growing by less than two chunks (16 MiB) over the upload."""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from proc_stats import vm_hwm
from support.gcs import GcsPeer

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
PROGRAM = BUILD / "bench" / "bench_gcs_client"
SIZE = int(os.environ.get("BENCH_GCS_BYTES", str(1 << 30)))
CHUNK = 8 << 20
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
TOKEN = "ya29.bench-token"

PYTHON = r"""
import resource, sys, time
from google.cloud import storage
from google.oauth2.credentials import Credentials
base, path, name, chunk, token = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
client = storage.Client(project="quarry-test", credentials=Credentials(token=token),
                        client_options={"api_endpoint": base})
blob = client.bucket("quarry-test").blob(name, chunk_size=chunk)
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
import os
size = os.path.getsize(path)
t0, c0 = time.monotonic(), cpu()
with open(path, "rb") as f:
    blob.upload_from_file(f, size=size, checksum=None)
print(f"seconds={time.monotonic() - t0:.3f} cpu={cpu() - c0:.3f} "
      f"maxrss_kib={resource.getrusage(resource.RUSAGE_SELF).ru_maxrss} start_rss_kib=0")
"""


def run(cmd, env):
    """Runs one upload; its own report of seconds, CPU and RSS, and the peak RSS seen from outside."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, vm_hwm(proc.pid))
        try:
            proc.wait(0.01)
        except subprocess.TimeoutExpired:
            pass
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {err.decode()[-2000:]}")
    fields = dict(kv.split("=") for kv in out.decode().split())
    rss = max(peak, int(fields["maxrss_kib"])) / 1024
    return float(fields["seconds"]), float(fields["cpu"]), rss, int(fields["start_rss_kib"]) / 1024


def main():
    if not PROGRAM.exists():
        sys.exit(f"{PROGRAM} not built (scripts/build with the benchmarks)")
    shm = Path("/dev/shm") if Path("/dev/shm").is_dir() else Path(tempfile.gettempdir())
    data = shm / f"quarry-bench-gcs-{os.getpid()}.bin"
    with open(data, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(SIZE >> 20):
            f.write(block)
    peer = GcsPeer(discard=True).start()
    peer.oauth.issued.append(TOKEN)
    env = {**os.environ, **peer.env()}
    mb = SIZE / 1e6
    try:
        print(f"{SIZE >> 20} MiB in {CHUNK >> 20} MiB chunks to the discarding peer at {peer.base}; "
              f"{ROUNDS} rounds, alternating")
        best, growth = {}, 0.0
        for _ in range(ROUNDS):
            for who, cmd in (("quarry", [str(PROGRAM), peer.url(), str(data), "bench/part-00000.csv.gz", str(CHUNK)]),
                             ("python", [sys.executable, "-c", PYTHON, peer.base, str(data),
                                         "bench/part-00000.csv.gz", str(CHUNK), TOKEN])):
                secs, cpu, rss, start = run(cmd, env)
                if who == "quarry":
                    growth = max(growth, rss - start)
                print(f"  {who:6} {mb / secs:8.1f} MB/s  cpu {cpu:6.2f} s  rss {rss:6.1f} MiB")
                b = best.get(who)
                best[who] = (min(secs, b[0]), min(cpu, b[1]), max(rss, b[2])) if b else (secs, cpu, rss)
        q, o = best["quarry"], best["python"]
        print(f"quarry {mb / q[0]:.1f} MB/s, google-cloud-storage {mb / o[0]:.1f} MB/s, "
              f"rate ratio {o[0] / q[0]:.2f}x (goal >= 1.0: {'met' if o[0] >= q[0] else 'NOT met'}), "
              f"CPU ratio {o[1] / q[1]:.2f}x; quarry RSS {q[2]:.1f} MiB, grew {growth:.1f} MiB over the upload "
              f"(goal < 16 MiB: {'met' if growth < 16 else 'NOT met'}), Python RSS {o[2]:.1f} MiB")
    finally:
        peer.stop()
        data.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
