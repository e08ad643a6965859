"""Change capture PostgreSQL to PostgreSQL: quarry's log-based follow against
PostgreSQL's own logical replication (a publication on the source, a
subscription on the destination) and `pg_recvlogical` to /dev/null as the
ceiling of reading the change stream, between two private servers in one run.

Each workload runs on 4 fresh tables that every contender has already
copied in full (quarry: a bootstrapped group per configuration, each into a
database of its own; the subscription: its initial copy, synchronised):

  (a) one transaction updating every row (1,000,000 rows);
  (b) 200,000 transactions of five changes each: two inserts, two updates,
      one delete, no key touched twice;
  (c) 1,000,000 updates over 1,000 hot keys, committed every 1,000;
  (d) 100,000 updates that leave a TOASTed column unchanged, committed every
      1,000.

(a), (b) and (d) touch every key at most once, so collapsing the changes of a
key gives quarry nothing there; (c) is where collapsing pays and is reported
apart.

quarry runs as one group over the 4 tables and as 4 slot groups (slots=4),
each with QUARRY_CDC_APPLY_LANES 1 and 4: one call after the workload
committed, which applies the whole backlog and returns. Its time is that
call's wall time.

The subscription is live during the workload: its time runs from the first
commit until a marker row, committed after the workload, is visible at the
subscriber, as a user would see replication keep up. Since it therefore
includes the time the source took to produce the workload, the time from the
workload's end until the marker is visible ("lag") is printed beside it.

pg_recvlogical reads the backlog from a slot made before the workload, up to
the marker's position, decoding with pgoutput into /dev/null.

Prints, per workload, changes/s of each contender, quarry's rate over the
subscription's (above 1: quarry is faster) and peak resident memory (quarry's
process; the subscription's apply worker; pg_recvlogical).

QUARRY_BENCH_SCALE (default 1) multiplies every workload's size: 0.01 runs in
well under a minute.
"""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from proc_stats import vm_hwm, wait_all  # noqa: E402
from support import pg as pgmod  # noqa: E402
from support.certs import make_test_ca  # noqa: E402

SCALE = float(os.environ.get("QUARRY_BENCH_SCALE", "1"))
BUILD = Path(os.environ.get("QUARRY_BUILD_DIR", Path(__file__).resolve().parent.parent / "build" / "release"))
TABLES = 4
CONFIGS = [(groups, lanes) for groups in (1, 4) for lanes in (1, 4)]


def n(count: int) -> int:
    return max(TABLES, int(count * SCALE))


# name: (changes, rows per table preloaded, big column, statements run on the source)
def workloads() -> dict[str, tuple]:
    a, b, c, d = n(1_000_000), n(200_000), n(1_000_000), n(100_000)
    per_b = b // TABLES
    return {
        "a": (a, a // TABLES, False, [
            "BEGIN", *[f"UPDATE {{t{i}}} SET n = n + 1" for i in range(TABLES)], "COMMIT"]),
        "b": (per_b * TABLES * 5, per_b * 3, False, [
            f"""CALL {{proc}}({per_b})"""]),
        "c": (c, 1000 // TABLES, False, [f"CALL {{proc_hot}}({c})"]),
        "d": (d, d // TABLES, True, [f"CALL {{proc_toast}}({d})"]),
    }


def procedures(w: str) -> list[str]:
    """The procedures that generate workloads (b), (c), (d) on the tables of workload `w`."""
    t = [f"{w}_t{i}" for i in range(TABLES)]

    def per_table(body: str) -> str:
        return "CASE tab " + " ".join(f"WHEN {i} THEN {body.format(t=t[i])}" for i in range(TABLES)) + " END CASE;"

    def updates(name: str, key: str) -> str:
        """`total` single-row updates of n, round the tables, key `key` of i; a commit every 1,000."""
        return f"""CREATE PROCEDURE {name}(total int) LANGUAGE plpgsql AS $$
DECLARE i int; k int; tab int;
BEGIN
  FOR i IN 0 .. total - 1 LOOP
    tab := i % {TABLES}; k := {key};
    {per_table("UPDATE {t} SET n = n + 1 WHERE id = k;")}
    IF i % 1000 = 999 THEN COMMIT; END IF;
  END LOOP;
END $$"""

    return [
        f"""CREATE PROCEDURE {w}_mixed(per int) LANGUAGE plpgsql AS $$
DECLARE tab int; j int;
BEGIN
  FOR j IN 0 .. per - 1 LOOP
    FOR tab IN 0 .. {TABLES - 1} LOOP
      {per_table("INSERT INTO {t} VALUES (10000000 + 2 * j, 0, 'new'), (10000001 + 2 * j, 0, 'new'); "
                 "UPDATE {t} SET n = n + 1 WHERE id IN (3 * j + 1, 3 * j + 2); "
                 "DELETE FROM {t} WHERE id = 3 * j + 3;")}
      COMMIT;
    END LOOP;
  END LOOP;
END $$""",
        updates(f"{w}_hot", f"(i / {TABLES}) % {1000 // TABLES} + 1"),
        updates(f"{w}_toast", f"i / {TABLES} + 1"),
    ]


def table_ddl(name: str) -> str:
    return f"CREATE TABLE {name} (id int8 PRIMARY KEY, n int8, v text, big text)"


def fill_sql(name: str, rows: int, big: bool) -> str:
    # 4 KiB of md5 text per row compresses poorly, so it lands out of line.
    big_expr = "(SELECT string_agg(md5(g::text || x::text), '') FROM generate_series(1, 128) x)" if big else "NULL"
    return f"INSERT INTO {name} SELECT g, 0, 'row ' || g, {big_expr} FROM generate_series(1, {rows}) g"


def quarry_call(src_url: str, dst_url: str, tables: list[str], groups: int, lanes: int) -> tuple[float, float]:
    """One log-based call in a process of its own: (seconds of the call, peak MiB of the process). The
    interpreter's start is left out of the time, which matters at small scales only."""
    slots = f", slots={groups}" if groups > 1 else ""
    script = (f"import sys, time; sys.path.insert(0, {str(BUILD)!r}); import _quarry; t0 = time.monotonic(); "
              f"_ms, _l, res = _quarry.transfer_many({src_url!r}, {dst_url!r}, tables={tables!r}, "
              f"mode='log_based'{slots}); "
              f"bad = [r for r in res if r[4]]; assert not bad, bad; print(time.monotonic() - t0)")
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env={**os.environ, "QUARRY_PROGRESS": "0", "QUARRY_CDC_APPLY_LANES": str(lanes)})
    _wall, mib = wait_all([proc])
    return float(proc.stdout.read()), mib


def current_lsn(srv) -> str:
    return srv.execute("SELECT pg_current_wal_lsn()::text")[0][0]


def wait_for(check, what: str, limit: float = 3600) -> None:
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.01)


def checksum(srv, table: str, db: str) -> tuple:
    return srv.execute(f"SELECT count(*), coalesce(sum(hashtext(t::text)::int8), 0) FROM {table} t", db=db)[0]


def run_workload(src, dst, w: str, spec: tuple) -> dict:
    changes, rows, big, statements = spec
    tables = [f"{w}_t{i}" for i in range(TABLES)]
    for t in tables:
        src.execute(table_ddl(t))
        src.execute(fill_sql(t, rows, big))
        if big:
            src.execute(f"ALTER TABLE {t} ALTER COLUMN big SET STORAGE EXTERNAL")
    for p in procedures(w):
        src.execute(p)
    src.execute(f"CREATE TABLE {w}_marker (id int PRIMARY KEY)")
    src.execute("CHECKPOINT")

    # quarry: one bootstrapped group per configuration, each in a database of its own.
    src_url = src.url(sslmode="disable")
    dbs = {}
    for groups, lanes in CONFIGS:
        db = f"q_{w}_g{groups}_l{lanes}"
        dst.create_database(db)
        dbs[(groups, lanes)] = dst.url(db=db, sslmode="disable")
        quarry_call(src_url, dbs[(groups, lanes)], tables, groups, lanes)

    # The native subscription, its initial copy done.
    native_db = f"native_{w}"
    dst.create_database(native_db)
    for t in tables + [f"{w}_marker"]:
        dst.execute(table_ddl(t) if not t.endswith("marker") else f"CREATE TABLE {t} (id int PRIMARY KEY)",
                    db=native_db)
    src.execute(f"CREATE PUBLICATION {w}_pub FOR TABLE {', '.join(tables + [w + '_marker'])}")
    conninfo = (f"host={src.host} port={src.port} user={pgmod.SUPERUSER} dbname={pgmod.DATABASE} "
                f"password={src.passwords[pgmod.SUPERUSER]} sslmode=disable")
    dst.execute(f"CREATE SUBSCRIPTION {w}_sub CONNECTION '{conninfo}' PUBLICATION {w}_pub", db=native_db)
    wait_for(lambda: dst.execute("SELECT count(*) FROM pg_subscription_rel WHERE srsubstate <> 'r'",
                                 db=native_db)[0][0] == 0, "the subscription's initial copy")
    worker = dst.execute("SELECT pid FROM pg_stat_subscription WHERE pid IS NOT NULL AND relid IS NULL",
                         db=native_db)[0][0]

    # pg_recvlogical's slot, made before the workload.
    src.execute(f"SELECT pg_create_logical_replication_slot('{w}_recv', 'pgoutput')")

    names = {f"t{i}": t for i, t in enumerate(tables)}
    names.update(proc=f"{w}_mixed", proc_hot=f"{w}_hot", proc_toast=f"{w}_toast")
    t_first = time.monotonic()
    with src.connect() as conn:
        for s in statements:
            conn.execute(s.format(**names))
    t_done = time.monotonic()
    src.execute(f"INSERT INTO {w}_marker VALUES (1)")
    end_lsn = current_lsn(src)
    wait_for(lambda: dst.execute(f"SELECT count(*) FROM {w}_marker", db=native_db)[0][0] == 1, "the marker")
    t_seen = time.monotonic()
    native = {"secs": t_seen - t_first, "lag": t_seen - t_done, "mib": vm_hwm(worker) / 1024,
              "produce": t_done - t_first}

    env = {**os.environ, "PGPASSWORD": src.passwords[pgmod.SUPERUSER]}
    recv = subprocess.Popen(
        [str(pgmod.bindir() / "pg_recvlogical"), "-h", src.host, "-p", str(src.port), "-U", pgmod.SUPERUSER,
         "-d", pgmod.DATABASE, "--slot", f"{w}_recv", "--start", "--endpos", end_lsn, "-f", os.devnull,
         "-o", "proto_version=1", "-o", f"publication_names={w}_pub"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    recv_secs, recv_mib = wait_all([recv])

    results = {}
    for config, url in dbs.items():
        secs, mib = quarry_call(src_url, url, tables, *config)
        db = url.rsplit("/", 1)[1].split("?")[0]
        for t in tables:
            if checksum(dst, t, db) != checksum(src, t, pgmod.DATABASE):
                raise SystemExit(f"quarry {config}: {t} differs from the source")
        results[config] = (secs, mib)

    dst.execute(f"DROP SUBSCRIPTION {w}_sub", db=native_db)
    src.execute(f"SELECT pg_drop_replication_slot('{w}_recv')")
    src.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                "WHERE slot_name LIKE 'quarry_%' AND NOT active")
    return {"changes": changes, "native": native, "recv": (recv_secs, recv_mib), "quarry": results}


def report(w: str, r: dict) -> None:
    changes, native = r["changes"], r["native"]
    native_rate = changes / native["secs"]
    recv_secs, recv_mib = r["recv"]
    print(f"\nworkload ({w}): {changes} changes"
          + ("  [hot keys: quarry collapses them, not comparable to (a)/(b)]" if w == "c" else ""))
    print(f"  {'subscription':<24}{native_rate:>12.0f} changes/s  {native['secs']:7.2f} s  "
          f"(source produced it in {native['produce']:.2f} s, lag after {native['lag']:.2f} s)  "
          f"peak {native['mib']:.0f} MiB (apply worker)")
    print(f"  {'pg_recvlogical':<24}{changes / recv_secs:>12.0f} changes/s  {recv_secs:7.2f} s  "
          f"peak {recv_mib:.0f} MiB  (read ceiling)")
    for (groups, lanes), (secs, mib) in r["quarry"].items():
        rate = changes / secs
        print(f"  {f'quarry g={groups} lanes={lanes}':<24}{rate:>12.0f} changes/s  {secs:7.2f} s  "
              f"peak {mib:.0f} MiB  x{rate / native_rate:.2f} of subscription, "
              f"x{rate / (changes / recv_secs):.2f} of pg_recvlogical")


def main() -> None:
    if not list(BUILD.glob("_quarry*.so")):
        raise SystemExit(f"_quarry not built under {BUILD}")
    print(f"change capture PostgreSQL → PostgreSQL, scale {SCALE}, {TABLES} tables per workload")
    with tempfile.TemporaryDirectory() as tmp:
        ca = make_test_ca(Path(tmp) / "ca")
        src = pgmod.start(ca)
        dst = pgmod.start(ca)
        try:
            src.execute("ALTER SYSTEM SET synchronous_commit = on")
            src.execute("SELECT pg_reload_conf()")
            only = os.environ.get("QUARRY_BENCH_WORKLOADS", "abcd")
            for w, spec in workloads().items():
                if w in only:
                    report(w, run_workload(src, dst, w, spec))
        finally:
            src.stop()
            dst.stop()


if __name__ == "__main__":
    main()
