"""Throughput of the wire transcoders on a realistic mixed-type COPY stream.

Loads a table of mixed types into a private PostgreSQL server, takes its
binary and text COPY streams, and runs build/release/bench_encoders on them:
MB/s on one core for each transcoder next to a plain memcpy of the same bytes.
QUARRY_BENCH_ROWS sets the row count (default 1,000,000).
"""
import os
import subprocess
import tempfile
from pathlib import Path

from support import pg as pgmod
from support.certs import make_test_ca

ROWS = int(os.environ.get("QUARRY_BENCH_ROWS", "1000000"))
BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
COLUMNS = "int8,int4,float8,numeric:12:2,text,timestamptz,date,bool,uuid,jsonb,varchar"

TABLE = f"""
CREATE TABLE bench_rows AS
SELECT i::int8 AS id,
       (random() * 1e6)::int4 AS qty,
       random() * 1000 AS price,
       round((random() * 1e8)::numeric, 2)::numeric(12,2) AS amount,
       'customer ' || md5(i::text) AS note,
       now() - random() * interval '3 years' AS created_at,
       current_date - (random() * 3000)::int AS day,
       random() < 0.5 AS active,
       gen_random_uuid() AS ref,
       jsonb_build_object('src', 'web', 'n', i % 97, 'tag', left(md5((i * 7)::text), 8)) AS attrs,
       CASE WHEN i % 10 = 0 THEN NULL ELSE left(md5((i * 3)::text), (i % 20) + 4) END AS code
FROM generate_series(1, {ROWS}) i
"""
SELECT = "SELECT id, qty, price, amount, note, created_at, day, active, ref, attrs, code FROM bench_rows"
# The text lane selects jsonb as text, as the PostgreSQL source does.
SELECT_TEXT = SELECT.replace("attrs,", "attrs::text,")


def main() -> None:
    binary = next((p for p in (BUILD / "bench_encoders", BUILD / "bench" / "bench_encoders") if p.exists()), None)
    if binary is None:
        raise SystemExit(f"bench_encoders not built under {BUILD} (make bench builds it)")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        srv = pgmod.start(make_test_ca(tmp / "ca"))
        try:
            with srv.connect() as conn:
                conn.execute("SET TimeZone = 'UTC'")
                conn.execute(TABLE)
                with conn.cursor() as cur:
                    for name, sql in (("rows.bin", f"COPY ({SELECT}) TO STDOUT (FORMAT binary)"),
                                      ("rows.txt", f"COPY ({SELECT_TEXT}) TO STDOUT")):
                        with open(tmp / name, "wb") as f, cur.copy(sql) as copy:
                            for chunk in copy:
                                f.write(chunk)
        finally:
            srv.stop()
        print(f"{ROWS} rows of {COLUMNS}", flush=True)
        subprocess.run([str(binary), str(tmp / "rows.bin"), str(tmp / "rows.txt"), COLUMNS], check=True)


if __name__ == "__main__":
    main()
