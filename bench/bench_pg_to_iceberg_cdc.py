"""PostgreSQL → Iceberg change capture: one window of BENCH_ROWS // 10 updates
and BENCH_ROWS // 100 deletes (BENCH_ROWS defaults to 1 million) applied by
quarry's log_based follow, against pyiceberg's `upsert` of the same updated
rows and `delete` of the same keys on a copy of the table in the same catalog
peer (tests/support/iceberg_catalog.py, its files in the moto S3 peer), run
alternately, two rounds each. 200 rows of the table hold an out-of-line text
that the updates leave unchanged, so quarry's window also reads those rows
back from the source.

Prints each run's seconds and peak resident set, and the ratio (pyiceberg's
seconds over quarry's; goal at least 1.0). Beside quarry's peak, its memory
model: twice the heaviest window's weight as the drain counted it (the
bytes= of its debug line), plus the largest data file a window wrote, plus
64 MiB. Then the read-back alone: 200 lookups of the out-of-line rows in one
transaction, by the key bound in its own type (what quarry sends) against a
comparison of the key's text (each such lookup scans the table); goal: the typed lookups at least 10x faster.
"""
import os
import re
import sys
import tempfile
import time
from pathlib import Path

from mixed_table import BUILD, create, timed
from support import pg as pgmod
from support.certs import make_test_ca
from support.fixtures_iceberg import merged_rows
from support.iceberg_catalog import IcebergCatalogPeer
from support.s3 import REGION, S3Peer

ROWS = int(os.environ.get("BENCH_ROWS", "1000000"))
UPDATES = ROWS // 10
DELETES = ROWS // 100
MASKED = 200
NS, NS_PY = "bench", "bench_py"

FOLLOW = r"""
import sys
sys.path.insert(0, sys.argv[1])
import _quarry
rows = _quarry.transfer(sys.argv[2], sys.argv[3], "mixed", mode="log_based")[0]
assert rows == int(sys.argv[4]), rows
"""

# The baseline: the updated rows read back from PostgreSQL into Arrow
# (untimed), then pyiceberg's upsert of them and delete of the deleted keys.
PYICEBERG = r"""
import sys, time
import psycopg, pyarrow as pa
from pyiceberg.catalog.rest import RestCatalog
from pyiceberg.expressions import In
dsn, upto, first_gone, last_gone, base, key, secret, endpoint, region = sys.argv[1:]
catalog = RestCatalog("bench", uri=base, **{"s3.endpoint": endpoint, "s3.access-key-id": key,
                                            "s3.secret-access-key": secret, "s3.region": region})
table = catalog.load_table(("bench_py", "mixed"))
schema = table.schema().as_arrow()
with psycopg.connect(dsn) as conn:
    rows = conn.execute(f"SELECT {', '.join(schema.names)} FROM mixed WHERE id <= {int(upto)} ORDER BY id").fetchall()
changed = pa.Table.from_pylist([dict(zip(schema.names, r)) for r in rows], schema=schema)
gone = list(range(int(first_gone), int(last_gone) + 1))
t0 = time.monotonic()
table.upsert(changed, join_cols=["id"])
table.delete(In("id", gone))
print(f"apply_seconds={time.monotonic() - t0}", file=sys.stderr)
"""


def count(peer, ns):
    """The table's rows, its equality deletes applied (pyiceberg's own scan refuses them)."""
    return len(merged_rows(peer.s3, peer.catalog.load_table((ns, "mixed"))))


def window_files(peer, ns, before: set[int]) -> int:
    """The largest data file of the snapshots not in `before` (bytes)."""
    table = peer.catalog.load_table((ns, "mixed"))
    new = {s.snapshot_id for s in table.snapshots()} - before
    sizes = [e["data_file"]["file_size_in_bytes"] for e in table.inspect.entries().to_pylist()
             if e["snapshot_id"] in new and e["status"] == 1 and e["data_file"]["content"] == 0]
    return max(sizes, default=0)


def snapshots(peer, ns) -> set[int]:
    return {s.snapshot_id for s in peer.catalog.load_table((ns, "mixed")).snapshots()}


def read_back(srv, typed: bool) -> float:
    where = "id = $1::int8" if typed else "id::text = $1"
    sql = f"SELECT id::text, i4::text, big::text FROM mixed WHERE {where}"
    with srv.connect() as conn:
        conn.execute("BEGIN")
        t0 = time.monotonic()
        for k in range(1, MASKED + 1):
            assert conn.execute(sql.replace("$1", "%s"), (str(k),), prepare=True).fetchone() is not None
        secs = time.monotonic() - t0
        conn.execute("COMMIT")
    return secs


def main():
    tmp = tempfile.TemporaryDirectory(prefix="quarry-bench-iceberg-cdc-")
    srv = pgmod.start(make_test_ca(Path(tmp.name) / "ca"))
    s3 = S3Peer().start()
    peer = None
    try:
        peer = IcebergCatalogPeer(s3).start()
        src = srv.url(sslmode="disable")
        create(srv, ROWS)
        srv.execute("ALTER TABLE mixed ADD COLUMN big text")
        srv.execute("ALTER TABLE mixed ALTER COLUMN big SET STORAGE EXTERNAL")
        srv.execute(f"UPDATE mixed SET big = repeat(md5(id::text), 100) WHERE id <= {MASKED}")
        peer_args = [peer.base, s3.key, s3.secret, s3.endpoint, REGION]
        # The replica (quarry's bootstrap) and the baseline's copy, untimed.
        timed([sys.executable, "-c", FOLLOW, BUILD, src, peer.url(NS), str(ROWS)], check=True)
        timed([sys.executable, "-c", FOLLOW.replace('mode="log_based"', 'mode="replace"'), BUILD, src,
               peer.url(NS_PY), str(ROWS)], check=True)
        print(f"rows={ROWS}, a window of {UPDATES} updates ({MASKED} keeping an out-of-line value) and "
              f"{DELETES} deletes, into the Iceberg catalog peer on moto")
        results, models = [], []
        for rnd in range(2):
            first_gone, last_gone = ROWS - (rnd + 1) * DELETES + 1, ROWS - rnd * DELETES
            srv.execute(f"UPDATE mixed SET i4 = i4 + 1 WHERE id <= {UPDATES}")
            srv.execute(f"DELETE FROM mixed WHERE id BETWEEN {first_gone} AND {last_gone}")
            before = snapshots(peer, NS)
            secs, peak, err = timed([sys.executable, "-c", FOLLOW, BUILD, src, peer.url(NS),
                                     str(UPDATES + DELETES)], {"QUARRY_PROGRESS": "0", "QUARRY_DEBUG": "1"},
                                    check=True)
            weight = max((int(w) for w in re.findall(r"\[log_based\] window=\d+ .* bytes=(\d+)", err)), default=0)
            data_file = window_files(peer, NS, before)
            model = (2 * weight + data_file) / 2**20 + 64
            results.append(("quarry follow", secs, peak))
            models.append(model)
            print(f"  done: quarry follow round {rnd + 1}: {secs:.2f}s, peak {peak:.1f} MiB; memory model "
                  f"2 x window {weight / 2**20:.1f} MiB + data file {data_file / 2**20:.1f} MiB + 64 MiB = "
                  f"{model:.1f} MiB ({'within' if peak <= model else 'OVER'})", flush=True)
            _, peak, err = timed([sys.executable, "-c", PYICEBERG, src, str(UPDATES), str(first_gone),
                                  str(last_gone), *peer_args], check=True)
            secs = float(err.rsplit("apply_seconds=", 1)[1].split()[0])
            results.append(("pyiceberg upsert+delete", secs, peak))
            print(f"  done: pyiceberg round {rnd + 1}: {secs:.2f}s, peak {peak:.1f} MiB", flush=True)

        print(f"{'run':<26} {'seconds':>8} {'peak MiB':>9} {'model MiB':>10}")
        quarry_runs = iter(models)
        for label, secs, peak in results:
            model = f"{next(quarry_runs):>10.1f}" if label.startswith("quarry") else f"{'':>10}"
            print(f"{label:<26} {secs:>8.2f} {peak:>9.1f} {model}")
        q = sum(s for label, s, _ in results if label.startswith("quarry")) / 2
        p = sum(s for label, s, _ in results if label.startswith("pyiceberg")) / 2
        print(f"ratio pyiceberg/quarry: {p / q:.2f} (goal at least 1.0: {'met' if p / q >= 1.0 else 'NOT met'})")
        expected = ROWS - 2 * DELETES
        print(f"rows: quarry {count(peer, NS)}, pyiceberg {count(peer, NS_PY)}, source {expected}")

        typed, by_text = read_back(srv, True), read_back(srv, False)
        print(f"read-back of {MASKED} rows: typed key {typed * 1000:.1f} ms, key text {by_text * 1000:.1f} ms, "
              f"ratio {by_text / typed:.1f}x (goal at least 10x: {'met' if by_text / typed >= 10 else 'NOT met'})")
    finally:
        if peer is not None:
            peer.stop()
        s3.stop()
        srv.stop()


if __name__ == "__main__":
    main()
