"""Change capture into a ClickHouse change log (changelog=True) from PostgreSQL
and MariaDB through the module: the bootstrap rebuilds the loaded table as a
log of bootstrap rows with its `__current` view, and every later window
appends one row per change. After each window the view must equal a fresh
full load of the source, value for value as the peer prints them, and the
log must hold each change exactly once, numbered in change order."""
from __future__ import annotations

import itertools

import pytest

from support.clickhouse import ch_ident, ch_str
from support.engine import quarry
from support.fixtures_log_based import POSITION_ROW

_seq = itertools.count()

RESERVED = ["_quarry_op", "_quarry_lsn", "_quarry_seq", "_quarry_at"]


def ch_rows(peer, db: str, table: str) -> list[str]:
    """A table's or view's rows as the peer prints them, the reserved columns left out, ordered."""
    cols = [c for c in peer.sql(f"SELECT name FROM system.columns WHERE database = '{ch_str(db)}' AND "
                                f"table = '{ch_str(table)}' ORDER BY position FORMAT TabSeparatedRaw", db).splitlines()
            if c]
    listed = ", ".join(ch_ident(c) for c in cols if not c.startswith("_quarry_"))
    return peer.sql(f"SELECT {listed} FROM {ch_ident(table)} ORDER BY 1, 2 FORMAT TabSeparated", db).splitlines()


def current_equals_fresh_load(peer, src_url: str, db: str, table: str) -> list[str]:
    """Asserts the log's current-state view equals a full load of the source into a database of its own."""
    fresh = f"{db}_fresh"
    peer.sql(f"DROP DATABASE IF EXISTS {ch_ident(fresh)}", "default")
    peer.create_database(fresh)
    quarry().transfer(src_url, peer.url(db=fresh), table)
    current, loaded = ch_rows(peer, db, f"{table}__current"), ch_rows(peer, fresh, table)
    assert current == loaded
    return current


def log_of(peer, db: str, table: str, stamp: int | None = None) -> list[tuple[str, int, int]]:
    """(op, stamp, seq) of the log's rows other than the bootstrap's, in log order."""
    where = "_quarry_op != 'B'" + (f" AND _quarry_lsn = {stamp}" if stamp is not None else "")
    out = peer.sql(f"SELECT _quarry_op, _quarry_lsn, _quarry_seq FROM {ch_ident(table)} WHERE {where} "
                   "ORDER BY _quarry_lsn, _quarry_seq FORMAT TabSeparated", db)
    return [(op, int(lsn), int(seq)) for op, lsn, seq in (ln.split("\t") for ln in out.splitlines())]


def watermark(peer, db: str, table: str) -> int:
    return int(peer.sql(f"SELECT max(toUInt64(watermark)) FROM _quarry_state FINAL WHERE dest_table = "
                        f"'{ch_str(table)}' AND source_id NOT LIKE 'server-identity:%' AND {POSITION_ROW} "
                        "FORMAT TabSeparated", db))


def assert_window_appended(peer, db: str, table: str, before: list, ops: str, windows: int = 1) -> None:
    """The log grew by exactly `ops` (letters in change order), at `windows` stamps, each numbered 0, 1, 2, …"""
    after = log_of(peer, db, table)
    assert after[:len(before)] == before
    new = after[len(before):]
    assert "".join(op for op, _, _ in new) == ops
    stamps = sorted({lsn for _, lsn, _ in new})
    assert len(stamps) == windows
    for stamp in stamps:
        seqs = [seq for _, lsn, seq in new if lsn == stamp]
        assert seqs == list(range(len(seqs)))


TYPES = ("id int PRIMARY KEY, t text, v varchar(20), n numeric(12,3), big bigint, f float8, "
         "flag boolean, d date, ts timestamp(6), tz timestamptz, b bytea, j jsonb, toasted text")


@pytest.mark.parametrize("env", [{}, {"QUARRY_PG_BINARY": "0"}], ids=["binary-stream", "text-stream"])
def test_pg_change_log_current_view_equals_the_source_after_every_window(cdc_src, clickhouse, ch_db, monkeypatch,
                                                                          env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    src = cdc_src
    table = f"cl{next(_seq)}"
    src.execute(f"CREATE TABLE {table} ({TYPES})")
    src.execute(f"ALTER TABLE {table} ALTER COLUMN toasted SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {table} SELECT g, 'text ' || g, 'v' || g, g * 1.125, g::bigint * 1000000007, g / 3.0, "
                "g % 2 = 0, date '2024-02-29' + g, timestamp '2024-01-01 00:00:00.123456' + g * interval '1 h', "
                "timestamptz '2024-01-01 12:00:00+02' + g * interval '1 min', decode(md5(g::text), 'hex'), "
                "jsonb_build_object('k', g), repeat('x', 3000) || g FROM generate_series(1, 20) g")
    src_url, dst = src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    run = lambda: quarry().transfer(src_url, dst, table, mode="log_based", changelog=True)  # noqa: E731
    run()

    # The bootstrap: the loaded rows as B rows at the bootstrap position, in
    # a MergeTree ordered by the key and the log position, partitioned by
    # month of arrival, every column that can be made nullable made so.
    booted = watermark(clickhouse, ch_db, table)
    shape = clickhouse.sql(f"SELECT engine, sorting_key, partition_key FROM system.tables WHERE database = "
                           f"'{ch_str(ch_db)}' AND name = '{ch_str(table)}' FORMAT TabSeparated", ch_db).split("\t")
    assert [s.strip() for s in shape] == ["MergeTree", "id, _quarry_lsn, _quarry_seq", "toYYYYMM(_quarry_at)"]
    types = dict(ln.split("\t") for ln in clickhouse.sql(
        f"SELECT name, type FROM system.columns WHERE database = '{ch_str(ch_db)}' AND table = '{ch_str(table)}' "
        "FORMAT TabSeparated", ch_db).splitlines())
    assert types["id"] == "Nullable(Int32)" and types["t"] == "Nullable(String)"
    assert [types[c] for c in RESERVED] == ["String", "UInt64", "UInt32", "DateTime64(3, \\'UTC\\')"]
    assert clickhouse.sql(f"SELECT _quarry_op, _quarry_lsn, _quarry_seq, count() FROM {ch_ident(table)} "
                          "GROUP BY 1, 2, 3 FORMAT TabSeparated", ch_db) == f"B\t{booted}\t0\t20\n"
    assert len(current_equals_fresh_load(clickhouse, src_url, ch_db, table)) == 20
    assert not [t for t in clickhouse.sql("SHOW TABLES", ch_db).split() if "__quarry_cl" in t]

    # Inserts, updates (one of them a key change), deletes, a key deleted and
    # written again, values with quotes, tabs and NULLs.
    before = log_of(clickhouse, ch_db, table)
    src.execute(f"INSERT INTO {table} (id, t, v, b, flag) VALUES (100, e'it''s a \\\\ back\\tslash', NULL, "
                "'\\x00ff', NULL), (101, NULL, 'x', NULL, true)")
    src.execute(f"UPDATE {table} SET v = 'changed', n = -0.5 WHERE id IN (3, 6)")
    src.execute(f"UPDATE {table} SET id = 200 WHERE id = 5")
    src.execute(f"DELETE FROM {table} WHERE id IN (7, 8)")
    src.execute(f"INSERT INTO {table} (id, t) VALUES (7, 'again')")
    run()
    assert watermark(clickhouse, ch_db, table) > booted
    # The key change is the old key's delete, then the new key's update.
    assert_window_appended(clickhouse, ch_db, table, before, "IIUUDUDDI")
    assert len(current_equals_fresh_load(clickhouse, src_url, ch_db, table)) == 20 + 2 - 2 + 1

    # Updates that leave the TOASTed column unchanged: its value comes from
    # the log's newest row of the key before the window (17 after its
    # update in the same window, 14 and 15 from their bootstrap rows).
    before = log_of(clickhouse, ch_db, table)
    src.execute(f"UPDATE {table} SET t = 'toast kept' WHERE id IN (14, 15)")
    src.execute(f"UPDATE {table} SET toasted = repeat('n', 3000), v = 'full' WHERE id = 17")
    src.execute(f"UPDATE {table} SET t = 'kept again' WHERE id = 17")
    run()
    assert_window_appended(clickhouse, ch_db, table, before, "UUUU")
    current_equals_fresh_load(clickhouse, src_url, ch_db, table)
    assert clickhouse.sql(f"SELECT count() FROM {ch_ident(table)} WHERE _quarry_op = 'U' AND toasted IS NULL",
                          ch_db).strip() == "0"

    # A truncate and rows after it, in one window: the view starts over.
    before = log_of(clickhouse, ch_db, table)
    src.execute(f"TRUNCATE {table}")
    src.execute(f"INSERT INTO {table} (id, t, toasted) VALUES (1, 'after', repeat('y', 3000))")
    run()
    assert_window_appended(clickhouse, ch_db, table, before, "TI")
    truncate = clickhouse.sql(f"SELECT * FROM {ch_ident(table)} WHERE _quarry_op = 'T' FORMAT TabSeparated", ch_db)
    assert truncate.split("\t")[:13] == ["\\N"] * 13
    assert current_equals_fresh_load(clickhouse, src_url, ch_db, table)[0].startswith("1\tafter")

    # A run with nothing new appends nothing and sends no probe after the first.
    before = log_of(clickhouse, ch_db, table)
    run()
    assert log_of(clickhouse, ch_db, table) == before


def test_mariadb_change_log_current_view_equals_the_source_after_every_window(my_src, clickhouse, ch_db):
    table = f"mycl{next(_seq)}"
    my_src.execute(f"CREATE TABLE {table} (a INT NOT NULL, b VARCHAR(20) NOT NULL, v VARCHAR(40), "
                   "n DECIMAL(10,2) NULL, ts DATETIME(3) NULL, body TEXT, PRIMARY KEY (b, a))")
    my_src.execute(f"INSERT INTO {table} SELECT seq, CONCAT('k', seq % 3), CONCAT('r', seq), seq / 4, "
                   "'2024-01-01 10:00:00.125' + INTERVAL seq MINUTE, REPEAT('z', 50) FROM seq_1_to_30")
    src_url, dst = my_src.url(), clickhouse.url(db=ch_db)
    run = lambda: quarry().transfer(src_url, dst, table, mode="log_based", changelog=True)  # noqa: E731
    run()
    sorting = clickhouse.sql(f"SELECT sorting_key FROM system.tables WHERE database = '{ch_str(ch_db)}' AND "
                             f"name = '{ch_str(table)}' FORMAT TabSeparated", ch_db).strip()
    assert sorting == "b, a, _quarry_lsn, _quarry_seq"
    assert len(current_equals_fresh_load(clickhouse, src_url, ch_db, table)) == 30

    before = log_of(clickhouse, ch_db, table)
    my_src.execute(f"INSERT INTO {table} (a, b, v, n) VALUES (100, 'it''s\\ta', NULL, -1.5), (101, 'k1', 'x', NULL)")
    my_src.execute(f"UPDATE {table} SET v = 'changed', n = n + 1 WHERE a IN (4, 8)")
    my_src.execute(f"UPDATE {table} SET b = 'moved' WHERE a = 5")
    my_src.execute(f"DELETE FROM {table} WHERE a IN (7, 9)")
    run()
    assert_window_appended(clickhouse, ch_db, table, before, "IIUUDUDD")
    assert len(current_equals_fresh_load(clickhouse, src_url, ch_db, table)) == 30

    before = log_of(clickhouse, ch_db, table)
    my_src.execute(f"TRUNCATE {table}")
    my_src.execute(f"INSERT INTO {table} (a, b, v) VALUES (1, 'k0', 'after')")
    run()
    # The binary log brings the TRUNCATE and the INSERT in two windows here.
    assert_window_appended(clickhouse, ch_db, table, before, "TI", windows=2)
    assert len(current_equals_fresh_load(clickhouse, src_url, ch_db, table)) == 1


def test_clauses_are_probed_and_the_finish_run_again_only_clears_the_markers(cdc_src, clickhouse, ch_db):
    table = f"clause{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, created date, v text)")
    cdc_src.execute(f"INSERT INTO {table} VALUES (1, '2024-03-05', 'a'), (2, '2024-04-01', 'b')")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    # A bare column as partition_by is its month; order_by stands as written.
    quarry().transfer(src_url, dst, table, mode="log_based", changelog=True, partition_by="created",
                      order_by="id, _quarry_lsn")
    probes = [e["sql"] for e in clickhouse.log() if "LIMIT 0) LIMIT 0" in (e.get("sql") or "")]
    assert [p.split(" FROM (")[0] for p in probes] == ["SELECT toYYYYMM(`created`)", "SELECT id, _quarry_lsn"]
    shape = clickhouse.sql(f"SELECT sorting_key, partition_key FROM system.tables WHERE database = "
                           f"'{ch_str(ch_db)}' AND name = '{ch_str(table)}' FORMAT TabSeparated", ch_db)
    assert shape.strip().split("\t") == ["id, _quarry_lsn", "toYYYYMM(created)"]
    cdc_src.execute(f"UPDATE {table} SET v = 'c' WHERE id = 1")
    quarry().transfer(src_url, dst, table, mode="log_based", changelog=True)
    assert clickhouse.sql("SELECT count() FROM _quarry_cdc_pending WHERE source_id != ''", ch_db).strip() == "1"
    assert current_equals_fresh_load(clickhouse, src_url, ch_db, table) == ["1\t2024-03-05\tc", "2\t2024-04-01\tb"]


def _three_reserved_at_the_target(src, peer, db, table):
    src.execute(f"ALTER TABLE {table} ADD COLUMN _quarry_lsn int, ADD COLUMN _quarry_seq int, "
                "ADD COLUMN _quarry_op text")


@pytest.mark.parametrize("prepare, opts, kind, text", [
    (None, {"partition_by": "no_such_column"}, ValueError,
     'log_based changelog: partition_by="toYYYYMM(`no_such_column`)" does not resolve against {t}. In a multi-table '
     'run every table gets this same clause unless you pass a dict — give partition_by per table, e.g. '
     'partition_by={{"orders": "…", "events": "…"}}. ClickHouse said: '),
    (None, {"partition_by": "nope(", "order_by": "missing"}, ValueError, "log_based: partition_by 'nope(' is refused"),
    (None, {"order_by": "id; DROP TABLE x"}, ValueError, "log_based: order_by 'id; DROP TABLE x' is refused"),
    (None, {"order_by": "id /* c */"}, ValueError, "log_based: order_by 'id /* c */' is refused"),
    (None, {"engine": "ReplicatedMergeTree"}, ValueError,
     "log_based: changelog=True rebuilds the ClickHouse table itself and cannot carry engine= or on_cluster="),
    (None, {"on_cluster": "c1"}, ValueError,
     "log_based: changelog=True rebuilds the ClickHouse table itself and cannot carry engine= or on_cluster="),
    (_three_reserved_at_the_target, {}, ValueError,
     "log_based changelog: ClickHouse target {t} already has 3 of the four reserved changelog columns (_quarry_op, "
     "_quarry_lsn, _quarry_seq, _quarry_at) — a source column is colliding with them."),
], ids=["unresolved-clause", "unbalanced", "semicolon", "comment", "engine", "on-cluster", "three-reserved"])
def test_bootstrap_refusals(cdc_src, clickhouse, ch_db, prepare, opts, kind, text):
    table = f"badboot{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    cdc_src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    if prepare:
        prepare(cdc_src, clickhouse, ch_db, table)
    with pytest.raises(kind) as e:
        quarry().transfer(cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db), table, mode="log_based",
                          changelog=True, **opts)
    assert text.format(t=table) in str(e.value)
    # Nothing is followed: no state row, no change log.
    tables = clickhouse.sql("SHOW TABLES", ch_db).split()
    if "_quarry_state" in tables:
        assert clickhouse.sql("SELECT count() FROM _quarry_state", ch_db).strip() == "0"
    if table in tables:
        assert "_quarry_op" not in clickhouse.sql(f"SELECT name FROM system.columns WHERE database = "
                                                  f"'{ch_str(ch_db)}' AND table = '{ch_str(table)}'", ch_db) \
            or prepare is _three_reserved_at_the_target


def test_follow_refusals(cdc_src, clickhouse, ch_db):
    table = f"badfollow{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text, toasted text)")
    cdc_src.execute(f"ALTER TABLE {table} ALTER COLUMN toasted SET STORAGE EXTERNAL")
    cdc_src.execute(f"INSERT INTO {table} SELECT g, 'v', repeat('x', 3000) FROM generate_series(1, 3) g")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    log_run = lambda: quarry().transfer(src_url, dst, table, mode="log_based", changelog=True)  # noqa: E731
    log_run()
    # A replica run into the change log.
    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst, table, mode="log_based")
    assert f"log_based: ClickHouse target {table} is a CHANGELOG (it has an _quarry_op column)" in str(e.value)
    # A masked update of a key the log never held: the window is torn.
    clickhouse.sql(f"DELETE FROM {ch_ident(table)} WHERE id = 2", ch_db)
    cdc_src.execute(f"UPDATE {table} SET v = 'masked' WHERE id = 2")
    stored = watermark(clickhouse, ch_db, table)
    with pytest.raises(RuntimeError) as e:
        log_run()
    assert ("log_based changelog: column 'toasted' arrived as unchanged-TOAST for a row the destination has never "
            "seen — the window is torn.") in str(e.value)
    assert watermark(clickhouse, ch_db, table) == stored
    assert log_of(clickhouse, ch_db, table) == []
    # A replica with state asked to follow as a change log.
    other = f"replica{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {other} (id int PRIMARY KEY, v text)")
    quarry().transfer(src_url, dst, other, mode="log_based")
    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst, other, mode="log_based", changelog=True)
    assert f"log_based: ClickHouse target {other} is a REPLICA (no _quarry_op column)" in str(e.value)


def test_a_source_column_named_like_a_reserved_one(cdc_src, clickhouse, ch_db):
    table = f"resv{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, \"_Quarry_At\" text)")
    cdc_src.execute(f"INSERT INTO {table} VALUES (1, 'other case passes')")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    quarry().transfer(src_url, dst, table, mode="log_based", changelog=True)
    cdc_src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    quarry().transfer(src_url, dst, table, mode="log_based", changelog=True)
    assert ch_rows(clickhouse, ch_db, f"{table}__current") == ["1\tother case passes", "2\tb"]


# Another run collects this run's claim (a collected row for its token, as
# the collecting run writes it) right after the statement that `match` and
# `contains` name has run.
COLLECT = ("INSERT INTO _quarry_lease (dest_key, token, expires_at, collected, seq) SELECT dest_key, token, "
           "now64(6), 1, toUnixTimestamp64Micro(now64(6)) + 4611686018427387904 FROM _quarry_lease FINAL "
           "WHERE collected = 0")


PIN = "SELECT toUnixTimestamp64Micro(now64(6)), toUnixTimestamp64Micro(min(e)), count()"
PROBE = "SELECT countIf(source_id = "


@pytest.mark.parametrize("at", ["exchange", "probe", "window"])
def test_a_claim_lost_after_the_writes_publishes_nothing_twice(cdc_src, clickhouse, ch_db, at):
    """The claim is lost right after the rebuild's exchange, right after it was taken (the first window's probe
    reads the claim's pin along and finds it gone), or after a window's rows went in and before its close: the
    run fails with the lost claim, and the next run converges with every change in the log once."""
    import _quarry

    table = f"lost{at}{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    cdc_src.execute(f"INSERT INTO {table} SELECT g, 'seed ' || g FROM generate_series(1, 10) g")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    run = lambda: quarry().transfer(src_url, dst, table, mode="log_based", changelog=True)  # noqa: E731
    boots = lambda: clickhouse.sql(f"SELECT count() FROM {ch_ident(table)} WHERE _quarry_op = 'B'",  # noqa: E731
                                   ch_db).strip()
    if at == "exchange":
        clickhouse.fault("ran_then", match="EXCHANGE TABLES", contains="__quarry_cl`", then_sql=COLLECT)
        with pytest.raises(_quarry.LockedError) as lost:
            run()
        # The log is in place with every loaded row once; the plain table it
        # replaced went with the run's working tables, as the text says.
        assert (f": this drain lost its claim right after rebuilding {table} as a changelog: the change log is in "
                "place, and the plain table it replaced is left as ") in str(lost.value)
        assert "Re-run to follow on" in str(lost.value)
        assert boots() == "10"
        assert [t for t in clickhouse.sql("SHOW TABLES", ch_db).split() if t.startswith(table)] == [table]
        run()
        assert boots() == "10"
        before = log_of(clickhouse, ch_db, table)
        assert before == []
    else:
        run()
        booted = watermark(clickhouse, ch_db, table)
        before = log_of(clickhouse, ch_db, table)
        with cdc_src.connect() as c, c.transaction():
            c.execute(f"UPDATE {table} SET v = 'changed' WHERE id <= 3")
            c.execute(f"DELETE FROM {table} WHERE id = 9")
        clickhouse.reset()
        if at == "probe":
            clickhouse.fault("ran_then", match="INSERT INTO `_quarry_lease`", then_sql=COLLECT)
        else:
            clickhouse.fault("ran_then", match=f"INSERT INTO {ch_ident(table)}", contains="_quarry_seq",
                             then_sql=COLLECT)
        with pytest.raises(_quarry.LockedError) as lost:
            run()
        assert ": this drain no longer holds the table — another run collected its claim" in str(lost.value)
        assert watermark(clickhouse, ch_db, table) == booted
        if at == "probe":
            # The window's first request was its probe, the claim's reading
            # in it: nothing of the window went in.
            sqls = [e["sql"] or "" for e in clickhouse.log() if e["kind"] == "statement"]
            probes = [i for i, q in enumerate(sqls) if q.startswith(PROBE)]
            assert len(probes) == 1 and "_quarry_lease" in sqls[probes[0]]
            assert not [q for q in sqls[:probes[0]] if q.startswith(PIN)]
            assert log_of(clickhouse, ch_db, table) == before
            run()
            assert_window_appended(clickhouse, ch_db, table, before, "UUUD")
        else:
            # The rows went in, the position did not move.
            assert_window_appended(clickhouse, ch_db, table, before, "UUUD")
        before = log_of(clickhouse, ch_db, table)
        # The next run finds the window's marker and rows in place and writes none of them again.
        run()
        assert watermark(clickhouse, ch_db, table) > booted
        assert log_of(clickhouse, ch_db, table) == before
    assert len(current_equals_fresh_load(clickhouse, src_url, ch_db, table)) == (10 if at == "exchange" else 9)
    # It follows on from there.
    cdc_src.execute(f"INSERT INTO {table} VALUES (11, 'new')")
    run()
    assert_window_appended(clickhouse, ch_db, table, before, "I")
    current_equals_fresh_load(clickhouse, src_url, ch_db, table)


MAPPED = ("id int PRIMARY KEY, t text, big bigint, f float8, flag boolean, d date, ts timestamp(6), "
          "tz timestamptz, u uuid, j jsonb, n numeric(12,3)")


def _rows_format(peer, table: str) -> list[str]:
    """The FORMAT of every rows insert into `table` in the peer's log."""
    return [e["sql"].rsplit(" FORMAT ", 1)[1].strip() for e in peer.log()
            if (e.get("sql") or "").startswith(f"INSERT INTO {ch_ident(table)} (")]


def test_a_binary_window_goes_as_rowbinary_and_logs_what_the_text_stream_logs(cdc_src, clickhouse, ch_db,
                                                                             monkeypatch):
    """One source table followed into two change logs, one from the binary change stream (its rows go as
    RowBinary, the largest window in pieces) and one from the text stream (TabSeparated): the logs hold the same
    rows, value for value, and each log's current view equals the source."""
    table = f"rbcl{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} ({MAPPED})")
    cdc_src.execute(f"INSERT INTO {table} SELECT g, 'text ' || g, g::bigint * 1000000007, g / 3.0, g % 2 = 0, "
                    "date '2024-02-29' + g, timestamp '2024-01-01 00:00:00.123456' + g * interval '1 h', "
                    "timestamptz '2024-01-01 12:00:00+02' + g * interval '1 min', md5(g::text)::uuid, "
                    "jsonb_build_object('k', g), g * 1.125 FROM generate_series(1, 20) g")
    src_url = cdc_src.url(sslmode="disable")
    text_db = f"{ch_db}_text"
    clickhouse.create_database(text_db)
    dbs = {"binary": ch_db, "text": text_db}

    def run(kind: str) -> None:
        monkeypatch.setenv("QUARRY_PG_BINARY", "1" if kind == "binary" else "0")
        quarry().transfer(src_url, clickhouse.url(db=dbs[kind]), table, mode="log_based", changelog=True)

    def windows() -> None:
        for kind in dbs:
            clickhouse.reset()
            run(kind)
            assert set(_rows_format(clickhouse, table)) == {"RowBinary" if kind == "binary" else "TabSeparated"}

    for kind in dbs:
        run(kind)
    cdc_src.execute(f"INSERT INTO {table} (id, t, f, n) VALUES (100, e'it''s a \\\\ back\\tslash', "
                    "'NaN', -0.5), (101, NULL, 1e300, NULL)")
    cdc_src.execute(f"UPDATE {table} SET t = 'changed', n = -123456789.001, ts = '1999-12-31 23:59:59.999999' WHERE id IN (3, 6)")
    cdc_src.execute(f"UPDATE {table} SET id = 200 WHERE id = 5")
    cdc_src.execute(f"DELETE FROM {table} WHERE id IN (7, 8)")
    windows()
    # A window of more than one piece (about 1 MiB each), then a truncate.
    cdc_src.execute(f"INSERT INTO {table} (id, t, big) SELECT g, repeat('w', 200) || g, g FROM "
                    "generate_series(1000, 12000) g")
    windows()
    cdc_src.execute(f"TRUNCATE {table}")
    cdc_src.execute(f"INSERT INTO {table} (id, t) VALUES (1, 'after')")
    windows()

    logs = {}
    for kind, db in dbs.items():
        listed = ", ".join(ch_ident(c) for c in MAPPED_COLUMNS + ["_quarry_op", "_quarry_seq"])
        logs[kind] = clickhouse.sql(f"SELECT {listed} FROM {ch_ident(table)} WHERE _quarry_op != 'B' "
                                    "ORDER BY _quarry_lsn, _quarry_seq FORMAT TabSeparated", db).splitlines()
        current_equals_fresh_load(clickhouse, src_url, db, table)
    assert len(logs["binary"]) == 2 + 2 + 2 + 2 + 11001 + 2
    assert logs["binary"] == logs["text"]


MAPPED_COLUMNS = [c.split()[0] for c in MAPPED.split(", ")]


@pytest.mark.parametrize("rows, blocks", [(10, None), (12000, None), (12000, 1000)],
                         ids=["one-piece", "pieces", "pieces-server-keeps-blocks"])
def test_a_value_refused_in_a_binary_window_names_it_and_writes_no_row(cdc_src, clickhouse, ch_db, rows, blocks):
    """A timestamp ClickHouse has no value for, last in its window: the run fails naming table and column and
    appends none of the window's rows. A window of one piece is refused before its marker; one of more pieces
    after it, its rows request broken off, and what the server kept of it (whole blocks, as a server keeps the
    blocks it wrote before a body broke off) deleted again."""
    table = f"rbbad{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, t text, ts timestamp)")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    run = lambda: quarry().transfer(src_url, dst, table, mode="log_based", changelog=True)  # noqa: E731
    run()
    stored = watermark(clickhouse, ch_db, table)
    # One transaction, so one window, its refused value last.
    cdc_src.execute(f"INSERT INTO {table} SELECT g, repeat('w', 200), CASE WHEN g > {rows} THEN "
                    f"timestamp 'infinity' ELSE timestamp '2024-01-01' END FROM generate_series(1, {rows + 1}) g")
    if blocks:
        clickhouse.fault("blocks", only="insert", rows=blocks)
    with pytest.raises(RuntimeError) as e:
        run()
    if blocks:
        # The server had kept rows of the window before they were deleted.
        kills = [x for x in clickhouse.log() if (x["sql"] or "").startswith("KILL QUERY WHERE query_id = 'quarry-")]
        assert len(kills) == 1
        clickhouse.wait_idle()
    assert f"log_based: {table}.ts: the value 'infinity' is a date ClickHouse has no value for" in str(e.value)
    assert log_of(clickhouse, ch_db, table) == []
    assert watermark(clickhouse, ch_db, table) == stored
    markers = clickhouse.sql(f"SELECT count() FROM _quarry_cdc_pending WHERE dest_table = '{table}' AND "
                             "source_id != ''", ch_db)
    assert markers.strip() == ("0" if rows == 10 else "1")
