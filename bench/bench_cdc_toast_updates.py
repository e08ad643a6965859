"""Change capture PostgreSQL → PostgreSQL of 20,000 updates (QUARRY_BENCH_ROWS)
`UPDATE … SET n = n + 1` on a table whose large text column lives out of line
(the changes leave it out, so they reach the apply as updates that keep it)
against the same updates on a table without such a column (plain final rows).
Prints the seconds of each follow and the ratio (out-of-line / plain; the aim
is at most 1.5), then checks that both destinations equal their sources.
"""
from __future__ import annotations

import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from support import pg as pgmod  # noqa: E402
from support.certs import make_test_ca  # noqa: E402

ROWS = int(os.environ.get("QUARRY_BENCH_ROWS", "20000"))


def main(build_dir: str) -> None:
    sys.path.insert(0, build_dir)
    import _quarry
    import tempfile
    ca = make_test_ca(Path(tempfile.mkdtemp()))
    src, dst = pgmod.start(ca), pgmod.start(ca)
    try:
        s, d = src.url(sslmode="disable"), dst.url(sslmode="disable")
        times = {}
        for table, big in (("plain", "NULL"), ("wide", "repeat(md5(g::text), 100)")):
            src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, n int, big text)")
            src.execute(f"ALTER TABLE {table} ALTER COLUMN big SET STORAGE EXTERNAL")
            src.execute(f"INSERT INTO {table} SELECT g, 0, {big} FROM generate_series(1, {ROWS}) g")
            _quarry.transfer(s, d, table, mode="log_based")
            src.execute(f"UPDATE {table} SET n = n + 1")
            started = time.monotonic()
            _quarry.transfer(s, d, table, mode="log_based")
            times[table] = time.monotonic() - started
            q = f"SELECT count(*), sum(n), md5(string_agg(md5(coalesce(big, '')), '' ORDER BY id)) FROM {table}"
            assert src.execute(q) == dst.execute(q), table
            src.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots")
        print(f"{ROWS} updates: plain {times['plain']:.2f}s, out-of-line kept {times['wide']:.2f}s, "
              f"ratio {times['wide'] / times['plain']:.2f}")
    finally:
        src.stop()
        dst.stop()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).resolve().parent.parent / "build" / "release"))
