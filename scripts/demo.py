"""The demo: copies a sample table between two throwaway local PostgreSQL
servers in every mode, with a progress bar, and prints each report.

It starts the servers the way the tests do (initdb into a temporary folder,
127.0.0.1 on a free port) and removes them at the end. DEMO_ROWS sets the
size of the sample table (default a million rows).
"""
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
build = Path(os.environ.get("QUARRY_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(build))
sys.path.insert(0, str(ROOT / "tests"))

import _quarry  # noqa: E402
from support import pg as pgmod  # noqa: E402
from support.certs import make_test_ca  # noqa: E402

ROWS = int(os.environ.get("DEMO_ROWS", "1000000"))

SAMPLE = """
CREATE TABLE orders (
    id bigint PRIMARY KEY,
    customer text NOT NULL,
    amount numeric(12,2),
    paid boolean,
    note text,
    placed date,
    updated_at timestamptz NOT NULL
);
INSERT INTO orders
SELECT g, 'customer ' || (g % 5000), (g % 100000) / 100.0, g % 3 <> 0,
       CASE WHEN g % 7 = 0 THEN NULL ELSE E'note\\twith "quotes" and é #' || g END,
       date '2024-01-01' + (g % 365), timestamptz '2024-01-01' + g * interval '1 second'
FROM generate_series(1, {rows}) g;
"""


def show(step, report, dst):
    rows, ms, lanes = report
    state = dst.execute("SELECT cursor_col, watermark, mode, last_rows FROM _quarry_state "
                        "WHERE dest_table = 'public.orders'") if dst.execute(
        "SELECT 1 FROM pg_tables WHERE tablename = '_quarry_state'") else []
    print(f"\n{step}: {rows} rows in {ms} ms over {lanes} lanes; destination now holds "
          f"{dst.execute('SELECT count(*) FROM orders')[0][0]} rows")
    for cursor, watermark, mode, last in state:
        print(f"  state row: cursor {cursor}, watermark {watermark}, mode {mode}, last run {last} rows")
    print(flush=True)


def main():
    tmp = Path(tempfile.mkdtemp(prefix="quarry-demo-"))
    ca = make_test_ca(tmp / "ca")
    print("starting two throwaway PostgreSQL servers ...", flush=True)
    src = pgmod.start(ca)
    try:
        dst = pgmod.start(ca)
        try:
            run(src, dst)
        finally:
            dst.stop()
    finally:
        src.stop()


def run(src, dst):
    t0 = time.monotonic()
    with src.connect() as conn:
        conn.execute(SAMPLE.format(rows=ROWS))
    print(f"source table orders: {ROWS} rows made in {time.monotonic() - t0:.1f} s")
    src_url, dst_url = src.url(), dst.url()

    show("replace", _quarry.transfer(src_url, dst_url, "orders"), dst)

    src.execute(f"INSERT INTO orders SELECT g, 'late customer', 1.00, false, NULL, current_date, now() "
                f"FROM generate_series({ROWS + 1}, {ROWS + ROWS // 10}) g")
    show("append (after inserting rows)",
         _quarry.transfer(src_url, dst_url, "orders", mode="append", cursor="updated_at"), dst)

    src.execute("UPDATE orders SET paid = true, updated_at = clock_timestamp() WHERE id % 20 = 0")
    dst.execute("ALTER TABLE orders ADD PRIMARY KEY (id)")  # merge upserts on the destination's key
    show("merge (after updating rows)",
         _quarry.transfer(src_url, dst_url, "orders", mode="merge", cursor="updated_at"), dst)

    same = src.execute("SELECT md5(string_agg(o::text, '|' ORDER BY id)) FROM orders o") == \
        dst.execute("SELECT md5(string_agg(o::text, '|' ORDER BY id)) FROM orders o")
    print("source and destination are identical" if same else "source and destination DIFFER")


if __name__ == "__main__":
    main()
