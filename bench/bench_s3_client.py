"""S3 multipart upload throughput: 1 GiB as 8 MiB parts through the engine's
S3 client (S3Conn::request, parts unsigned as the loaders send them) against
boto3's upload_fileobj (the transfer manager `aws s3 cp` uses, default
settings but for the part size and the stream count) of the same file to the
same discarding stub (tests/support/s3.py), alternating, at 1 and 4 streams.

Prints MB/s, client CPU seconds and peak RSS per run, the best of each, and
the ratios: rate (quarry's over boto3's: above 1 means quarry is faster) and
CPU (boto3's over quarry's: above 1 means quarry is cheaper). Goals: a rate
ratio of at least 1.0 at each stream count, and quarry's RSS below 64 MiB
plus one part per stream."""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from proc_stats import vm_hwm
from support.s3 import S3Stub

BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
PROGRAM = BUILD / "bench" / "bench_s3_client"
SIZE = int(os.environ.get("BENCH_S3_BYTES", str(1 << 30)))
PART = 8 << 20
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))

BOTO = r"""
import resource, sys, time
import boto3
from boto3.s3.transfer import TransferConfig
endpoint, path, streams, part = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
client = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                      aws_access_key_id="AKIDBENCH", aws_secret_access_key="bench")
config = TransferConfig(multipart_threshold=part, multipart_chunksize=part, max_concurrency=streams)
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
t0, c0 = time.monotonic(), cpu()
with open(path, "rb") as f:
    client.upload_fileobj(f, "bench-bkt", "bench/part-00000.parquet", Config=config)
print(f"seconds={time.monotonic() - t0:.3f} cpu={cpu() - c0:.3f} "
      f"maxrss_kib={resource.getrusage(resource.RUSAGE_SELF).ru_maxrss} parts=0")
"""


def run(cmd):
    """Runs one upload; its own report of seconds and CPU (start-up excluded), and its peak RSS in MiB."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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
    return float(fields["seconds"]), float(fields["cpu"]), rss


def main():
    if not PROGRAM.exists():
        sys.exit(f"{PROGRAM} not built (scripts/build with the benchmarks)")
    shm = Path("/dev/shm") if Path("/dev/shm").is_dir() else Path(tempfile.gettempdir())
    data = shm / f"quarry-bench-s3-{os.getpid()}.bin"
    with open(data, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(SIZE >> 20):
            f.write(block)
    stub = S3Stub(workers=4).start()
    mb = SIZE / 1e6
    try:
        print(f"{SIZE >> 20} MiB in {PART >> 20} MiB parts to the discarding stub at {stub.endpoint}; "
              f"{ROUNDS} rounds, alternating")
        for streams in (1, 4):
            best = {}
            for _ in range(ROUNDS):
                for who, cmd in (("quarry", [str(PROGRAM), stub.endpoint, str(data), str(streams), str(PART)]),
                                 ("boto3", [sys.executable, "-c", BOTO, stub.endpoint, str(data), str(streams),
                                            str(PART)])):
                    secs, cpu, rss = run(cmd)
                    print(f"  streams={streams} {who:6} {mb / secs:8.1f} MB/s  cpu {cpu:6.2f} s  rss {rss:6.1f} MiB")
                    b = best.get(who)
                    best[who] = (min(secs, b[0]), min(cpu, b[1]), max(rss, b[2])) if b else (secs, cpu, rss)
            q, o = best["quarry"], best["boto3"]
            budget = 64 + streams * (PART >> 20)
            print(f"streams={streams}: quarry {mb / q[0]:.1f} MB/s, boto3 {mb / o[0]:.1f} MB/s, "
                  f"rate ratio {o[0] / q[0]:.2f}x, CPU ratio {o[1] / q[1]:.2f}x; "
                  f"quarry RSS {q[2]:.1f} MiB (goal < {budget} MiB: {'met' if q[2] < budget else 'NOT met'}), "
                  f"boto3 RSS {o[2]:.1f} MiB")
    finally:
        stub.stop()
        data.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
