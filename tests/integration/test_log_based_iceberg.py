"""Change capture from PostgreSQL into an Iceberg table behind the local REST
catalog peer: a bootstrap through the bulk load, then follows of every kind
of change; after each step the followed table, read back with its equality
deletes applied, must equal a fresh full load of the same source rows into a
namespace of its own. Then what the apply refuses, with the table left as it
was."""
from __future__ import annotations

import itertools
import uuid

import pytest

from support.engine import quarry
from support.fixtures_iceberg import IcebergEndpoint, big_table, big_transaction, drop_namespace, stored_position

_seq = itertools.count()


@pytest.fixture
def ns(catalog):
    name = "cdc_" + uuid.uuid4().hex[:10]
    drop_namespace(catalog, name)
    yield name
    drop_namespace(catalog, name)
    drop_namespace(catalog, name + "_fresh")


def same_as_fresh_load(catalog, src_url: str, ns: str, table: str) -> list[tuple]:
    fresh = ns + "_fresh"
    drop_namespace(catalog, fresh)
    quarry().transfer(src_url, catalog.url(fresh), table)
    followed = IcebergEndpoint(catalog, ns).rows(table)
    # By their text, so that a NaN equals itself.
    assert repr(followed) == repr(IcebergEndpoint(catalog, fresh).rows(table))
    return followed


def watermark(catalog, ns: str, table: str) -> int:
    return stored_position(catalog.catalog.load_table((ns, table)).properties)


COLUMNS = ("t text, v varchar(20), n numeric(12,3), small smallint, big bigint, f4 real, f float8, flag boolean, "
           "d date, ts timestamp(6), tz timestamptz, j jsonb, u uuid")
KEYS = {
    "int": ("id int PRIMARY KEY", "g", "200"),
    "text": ("id text PRIMARY KEY", "'k' || g", "'k200'"),
    "uuid": ("id uuid PRIMARY KEY", "md5(g::text)::uuid", "md5('200')::uuid"),
}


@pytest.mark.parametrize("binary", ["1", "0"], ids=["binary-stream", "text-stream"])
@pytest.mark.parametrize("key", sorted(KEYS))
def test_followed_table_equals_a_fresh_full_load(cdc_src, catalog, ns, monkeypatch, key, binary):
    monkeypatch.setenv("QUARRY_PG_BINARY", binary)
    decl, gen, moved = KEYS[key]
    src = cdc_src
    table = f"ice{next(_seq)}"
    src.execute(f"CREATE TABLE {table} ({decl}, {COLUMNS})")
    src.execute(f"INSERT INTO {table} SELECT {gen}, 'text ' || g, 'v' || g, g * 1.125, g, g::bigint * 1000000007, "
                "g / 7.0, g / 3.0, g % 2 = 0, date '2024-02-29' + g, "
                "timestamp '2024-01-01 00:00:00.123456' + g * interval '1 h', "
                "timestamptz '2024-01-01 12:00:00+02' + g * interval '1 min', "
                "jsonb_build_object('k', g), md5(g::text || 'u')::uuid FROM generate_series(1, 20) g")
    src_url = src.url(sslmode="disable")
    dst = catalog.url(ns)
    quarry().transfer(src_url, dst, table, mode="log_based")
    booted = watermark(catalog, ns, table)
    assert len(same_as_fresh_load(catalog, src_url, ns, table)) == 20

    # Inserts with NULLs and edge values, updates, a key change, deletes, a
    # key deleted and written again, all in one window.
    src.execute(f"INSERT INTO {table} (id, t, v, flag, small, f, d, ts) SELECT {gen}, e'it''s a \\\\ tab\\t', "
                "NULL, NULL, -32768, 'NaN', date '0001-01-01', timestamp '1999-12-31 23:59:59.5' "
                "FROM generate_series(101, 101) g")
    src.execute(f"INSERT INTO {table} (id) SELECT {gen} FROM generate_series(102, 102) g")
    src.execute(f"UPDATE {table} SET v = 'changed', n = -0.5, f4 = '-Infinity' WHERE t LIKE '%3' OR t LIKE '%6'")
    src.execute(f"UPDATE {table} SET id = {moved} WHERE t = 'text 5'")
    src.execute(f"DELETE FROM {table} WHERE t IN ('text 7', 'text 8')")
    src.execute(f"DELETE FROM {table} WHERE t = 'text 10'")
    src.execute(f"INSERT INTO {table} (id, t) SELECT {gen}, 'again' FROM generate_series(10, 10) g")
    src.execute(f"UPDATE {table} SET tz = NULL, j = '{{\"a\": [1, null]}}', u = NULL WHERE t = 'text 2'")
    quarry().transfer(src_url, dst, table, mode="log_based")
    assert watermark(catalog, ns, table) > booted  # followed, not loaded again
    assert len(same_as_fresh_load(catalog, src_url, ns, table)) == 20 + 2 - 2

    # Deletes only.
    src.execute(f"DELETE FROM {table} WHERE t IN ('text 1', 'text 2')")
    quarry().transfer(src_url, dst, table, mode="log_based")
    assert len(same_as_fresh_load(catalog, src_url, ns, table)) == 18

    # A TRUNCATE and new rows after it, in one window.
    src.execute(f"TRUNCATE {table}")
    src.execute(f"INSERT INTO {table} (id, t) SELECT {gen}, 'after' FROM generate_series(1, 2) g")
    quarry().transfer(src_url, dst, table, mode="log_based")
    rows = same_as_fresh_load(catalog, src_url, ns, table)
    assert len(rows) == 2

    # A window of no change of the table moves only the watermark.
    before = watermark(catalog, ns, table)
    quarry().transfer(src_url, dst, table, mode="log_based")
    assert IcebergEndpoint(catalog, ns).rows(table) == rows
    assert watermark(catalog, ns, table) >= before


@pytest.mark.parametrize("existing", [False, True], ids=["missing-table", "table-with-rows"])
def test_an_empty_source_table_bootstraps_and_then_follows(cdc_src, catalog, ns, existing):
    table = f"empty{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (a int PRIMARY KEY, v text)")
    src_url = cdc_src.url(sslmode="disable")
    if existing:
        # The Iceberg table holds rows the source no longer has.
        cdc_src.execute(f"INSERT INTO {table} VALUES (1, 'old'), (2, 'old')")
        quarry().transfer(src_url, catalog.url(ns), table)
        assert len(IcebergEndpoint(catalog, ns).rows(table)) == 2
        cdc_src.execute(f"DELETE FROM {table}")
    quarry().transfer(src_url, catalog.url(ns), table, mode="log_based")
    assert IcebergEndpoint(catalog, ns).rows(table) == []
    cdc_src.execute(f"INSERT INTO {table} SELECT g, 'v' FROM generate_series(1, 9) g")
    cdc_src.execute(f"UPDATE {table} SET v = 'w' WHERE a < 4")
    cdc_src.execute(f"DELETE FROM {table} WHERE a = 9")
    quarry().transfer(src_url, catalog.url(ns), table, mode="log_based")
    assert len(same_as_fresh_load(catalog, src_url, ns, table)) == 8


@pytest.mark.parametrize("decl, change, needle", [
    ("id int PRIMARY KEY, v text, t time", "INSERT INTO {t} VALUES (1, 'a', '10:00')",
     "can't ride the iceberg parquet lane"),
    ("id int PRIMARY KEY, v text, t interval", "INSERT INTO {t} VALUES (1, 'a', '1 day')",
     "can't ride the iceberg parquet lane"),
    ("id int PRIMARY KEY, v text, t int[]", "INSERT INTO {t} VALUES (1, 'a', '{{1}}')",
     "can't ride the iceberg parquet lane"),
    ("id int PRIMARY KEY, v text, b bytea", "INSERT INTO {t} VALUES (1, 'a', '\\x00')",
     "can't ride the iceberg parquet lane"),
    ("id int PRIMARY KEY, v text, n float8", "ALTER TABLE {t} ALTER COLUMN n TYPE numeric(12,3); "
     "INSERT INTO {t} VALUES (1, 'a', 1.5)", "schema drift"),
    ("id int PRIMARY KEY, v text, n numeric(12,3)", "ALTER TABLE {t} ALTER COLUMN n TYPE numeric(14,5); "
     "INSERT INTO {t} VALUES (1, 'a', 1.23456)", "more digits than decimal(12, 3) holds"),
    ("id int PRIMARY KEY, v text, ts timestamp", "INSERT INTO {t} VALUES (1, 'a', '294276-12-31 23:59:59')",
     "column 'ts': .*outside the range an Iceberg timestamp holds"),
], ids=["time", "interval", "array", "bytea", "numeric-as-double", "numeric-widened", "timestamp-past-range"])
def test_a_window_the_apply_cannot_write_is_refused_and_the_table_stays(cdc_src, catalog, ns, decl, change, needle):
    table = f"bad{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} ({decl})")
    src_url = cdc_src.url(sslmode="disable")
    dst = catalog.url(ns)
    try:
        quarry().transfer(src_url, dst, table, mode="log_based")
    except Exception as e:  # a lane the bulk load itself refuses
        assert needle == "can't ride the iceberg parquet lane" and "parquet lane" in str(e), e
        return
    before = IcebergEndpoint(catalog, ns).rows(table)
    mark = watermark(catalog, ns, table)
    for statement in change.format(t=table).split("; "):
        cdc_src.execute(statement)
    with pytest.raises(Exception, match=needle.replace("(", r"\(").replace(")", r"\)")):
        quarry().transfer(src_url, dst, table, mode="log_based")
    assert IcebergEndpoint(catalog, ns).rows(table) == before
    assert watermark(catalog, ns, table) == mark


def test_a_group_on_three_lanes_follows_a_busy_source(cdc_src, catalog, ns, monkeypatch):
    """Three members applied side by side while a writer keeps changing all of
    them and each window also updates rows whose out-of-line value stays (read
    back from the source by the three lanes at once); once the writer stops, a
    last follow brings every table level with the source."""
    import threading

    from support.fixtures_log_based import writer

    monkeypatch.setenv("QUARRY_CDC_APPLY_LANES", "3")
    n = next(_seq)
    tables = [f"grp{n}_{i}" for i in range(3)]
    for t in tables:
        cdc_src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text, big text DEFAULT repeat('b', 3000))")
        cdc_src.execute(f"ALTER TABLE {t} ALTER COLUMN big SET STORAGE EXTERNAL")
        cdc_src.execute(f"INSERT INTO {t} SELECT g, 'seed' FROM generate_series(1, 50) g")
    src_url, dst = cdc_src.url(sslmode="disable"), catalog.url(ns)
    many = quarry().transfer_many
    many(src_url, dst, tables=tables, mode="log_based")
    stop = threading.Event()
    busy = writer(cdc_src, tables, stop, 1000)
    try:
        for round_ in range(3):
            for t in tables:
                cdc_src.execute(f"UPDATE {t} SET v = 'kept {round_}' WHERE id <= 50")
            _ms, _lanes, results = many(src_url, dst, tables=tables, mode="log_based")
            assert [r[4] for r in results] == [None, None, None]
    finally:
        stop.set()
        busy.join()
    _ms, _lanes, results = many(src_url, dst, tables=tables, mode="log_based")
    assert [r[4] for r in results] == [None, None, None]
    for t in tables:
        assert len(same_as_fresh_load(catalog, src_url, ns, t)) >= 50


def test_sigterm_ends_a_follow_and_kill_9_loses_nothing(cdc_src, catalog, ns, quarry_build_dir):
    """A follow asked to stop ends with its report and the next call goes on;
    a follow killed outright at random moments leaves each window committed
    with its watermark or not at all, so the table converges on restart."""
    import random
    import signal
    import threading
    import time

    from support import follower
    from support.fixtures_log_based import writer

    table = f"stop{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    cdc_src.execute(f"INSERT INTO {table} SELECT g, 'seed' FROM generate_series(1, 100) g")
    src_url, dst = cdc_src.url(sslmode="disable"), catalog.url(ns)
    quarry().transfer(src_url, dst, table, mode="log_based")
    booted = watermark(catalog, ns, table)

    proc = follower.start(quarry_build_dir, src_url, dst, table, QUARRY_FOLLOW_SECS="600")

    def one_window():
        cdc_src.execute(f"UPDATE {table} SET v = 'first' WHERE id = 1")
        deadline = time.monotonic() + 60
        while watermark(catalog, ns, table) == booted:
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the follow never applied a window"
            time.sleep(0.2)

    out, err, _took = follower.terminate_after(proc, one_window)
    assert proc.returncode == 0 and out.startswith("done"), out + err
    cdc_src.execute(f"UPDATE {table} SET v = 'second' WHERE id = 2")
    quarry().transfer(src_url, dst, table, mode="log_based")
    same_as_fresh_load(catalog, src_url, ns, table)

    rng = random.Random(76)
    for round_ in range(3):
        stop = threading.Event()
        busy = writer(cdc_src, [table], stop, 1_000_000 * (round_ + 1))
        proc = follower.start(quarry_build_dir, src_url, dst, table, QUARRY_FOLLOW_SECS="600")
        try:
            time.sleep(rng.uniform(1.0, 4.0))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        finally:
            stop.set()
            busy.join()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        follower.once_slot_free(src_url, dst, table)
        same_as_fresh_load(catalog, src_url, ns, table)


def test_a_bulk_replace_during_a_follow_fails_and_the_table_stays(cdc_src, catalog, ns, quarry_build_dir):
    """A replace into a table a follow keeps, which a window lands in while
    the replace loads: the replace fails as Locked at its commit and leaves
    nothing of its rows; the follow goes on and the table stays equal to its
    source. The replace reads a view held at its first row by an advisory
    lock, so the window lands between its start and its commit."""
    import time

    from support import follower

    n = next(_seq)
    table, feed, gate = f"held{n}", f"feed{n}", 7600 + n
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    cdc_src.execute(f"INSERT INTO {table} SELECT g, 'seed' FROM generate_series(1, 50) g")
    cdc_src.execute(f"CREATE FUNCTION gate{n}(i int) RETURNS int LANGUAGE plpgsql VOLATILE AS $$ BEGIN "
                    f"PERFORM pg_advisory_lock_shared({gate}); PERFORM pg_advisory_unlock_shared({gate}); "
                    "RETURN i; END $$")
    cdc_src.execute(f"CREATE VIEW {feed} AS SELECT gate{n}(g) AS id, 'replaced'::text AS v "
                    "FROM generate_series(1, 1000) g")
    src_url, dst = cdc_src.url(sslmode="disable"), catalog.url(ns)
    quarry().transfer(src_url, dst, table, mode="log_based")
    booted = watermark(catalog, ns, table)

    def landed_after(mark: int, proc) -> int:
        deadline = time.monotonic() + 60
        while (now := watermark(catalog, ns, table)) == mark:
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the follow never applied a window"
            time.sleep(0.2)
        return now

    proc = follower.start(quarry_build_dir, src_url, dst, table, QUARRY_FOLLOW_SECS="600")
    failure: list[Exception] = []
    import threading

    try:
        with cdc_src.connect() as holder:
            holder.execute("SELECT pg_advisory_lock(%s)", (gate,))

            def replace():
                try:
                    quarry().transfer(src_url, dst, feed, dest_table=table, mode="replace")
                except Exception as e:  # noqa: BLE001 - checked below
                    failure.append(e)

            loader = threading.Thread(target=replace)
            loader.start()
            deadline = time.monotonic() + 60
            while not cdc_src.execute("SELECT 1 FROM pg_stat_activity WHERE wait_event = 'advisory' "
                                      f"AND query LIKE '%{feed}%'"):
                assert loader.is_alive() and time.monotonic() < deadline, failure or "the replace never read"
                time.sleep(0.1)
            # The replace has prepared and waits on its first row: a window lands
            # (one transaction, so one window holds both changes).
            with cdc_src.connect() as c, c.transaction():
                c.execute(f"UPDATE {table} SET v = 'during' WHERE id <= 5")
                c.execute(f"DELETE FROM {table} WHERE id = 50")
            mark = landed_after(booted, proc)
            holder.execute("SELECT pg_advisory_unlock(%s)", (gate,))
            loader.join(120)
            assert not loader.is_alive(), "the replace never ended"
        assert len(failure) == 1, "the replace landed over the followed table"
        assert type(failure[0]).__name__ == "LockedError", failure
        assert "committed to" in str(failure[0]) and "while this run was loading" in str(failure[0]), failure
        rows = IcebergEndpoint(catalog, ns).rows(table)
        assert "replaced" not in repr(rows) and "during" in repr(rows) and len(rows) == 49

        # The follow goes on with the next change.
        cdc_src.execute(f"UPDATE {table} SET v = 'after' WHERE id = 6")
        landed_after(mark, proc)
        out, err, _took = follower.terminate_after(proc, lambda: None)
        assert proc.returncode == 0 and out.startswith("done"), out + err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert len(same_as_fresh_load(catalog, src_url, ns, table)) == 49


@pytest.mark.parametrize("decl, opts, needle", [
    ("a int, b text, v text, PRIMARY KEY (a, b)", {}, "single-column primary key"),
    ("id numeric(10,0) PRIMARY KEY, v text", {}, "type oid 1700"),
    ("id int PRIMARY KEY, v text", {"changelog": True}, "changelog=True lands in ClickHouse and BigQuery"),
], ids=["composite-key", "numeric-key", "changelog"])
def test_refused_before_a_window(cdc_src, catalog, ns, decl, opts, needle):
    """Refused before the bootstrap: no table is loaded that no window could keep."""
    table = f"early{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} ({decl})")
    with pytest.raises(Exception, match=needle):
        quarry().transfer(cdc_src.url(sslmode="disable"), catalog.url(ns), table, mode="log_based", **opts)
    from pyiceberg.exceptions import NoSuchNamespaceError

    try:
        listed = catalog.catalog.list_tables(ns)
    except NoSuchNamespaceError:
        listed = []
    assert listed == []


TOAST_KEYS = {
    "int": ("id int PRIMARY KEY", "{}"),
    "text": ("id text PRIMARY KEY", "'k' || {}"),
    "uuid": ("id uuid PRIMARY KEY", "md5({}::text)::uuid"),
}


@pytest.mark.parametrize("key, binary", [("int", "1"), ("text", "0"), ("uuid", "1")])
def test_unchanged_toast_values_are_read_back_from_the_source(cdc_src, catalog, ns, monkeypatch, key, binary):
    """Updates that leave out-of-line values unchanged (also under a changed
    key) land equal to a fresh full load; a row deleted at the source before
    its window applies is dropped and its key deleted, never written half."""
    import threading
    import time

    monkeypatch.setenv("QUARRY_PG_BINARY", binary)
    decl, k = TOAST_KEYS[key]
    table = f"toast{next(_seq)}"
    src = cdc_src
    src.execute(f"CREATE TABLE {table} ({decl}, v text, big text, n int)")
    # Kept out of line and uncompressed, so an update that leaves them alone
    # sends no value for them.
    src.execute(f"ALTER TABLE {table} ALTER COLUMN big SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {table} SELECT {k.format('g')}, 'v' || g, repeat(md5(g::text), 100), NULL "
                "FROM generate_series(1, 6) g")
    src_url, dst = src.url(sslmode="disable"), catalog.url(ns)
    quarry().transfer(src_url, dst, table, mode="log_based")

    # Unchanged TOAST cells without an image in the window, under a changed
    # key, and after an image of the same window.
    src.execute(f"UPDATE {table} SET v = 'w' WHERE id IN ({k.format(1)}, {k.format(2)})")
    src.execute(f"UPDATE {table} SET id = {k.format(300)}, n = 3 WHERE id = {k.format(3)}")
    src.execute(f"UPDATE {table} SET id = {k.format(400)} WHERE id = {k.format(300)}")
    src.execute(f"INSERT INTO {table} SELECT {k.format(7)}, 'seven', repeat('7', 3000), 7")
    src.execute(f"UPDATE {table} SET v = 'seven again' WHERE id = {k.format(7)}")
    quarry().transfer(src_url, dst, table, mode="log_based")
    assert len(same_as_fresh_load(catalog, src_url, ns, table)) == 7

    # The row goes at the source after its update was drained but before the
    # read-back: a lock on the table holds the read-back until the delete
    # has committed.
    src.execute(f"UPDATE {table} SET v = 'gone soon' WHERE id IN ({k.format(4)}, {k.format(5)})")
    with src.connect(autocommit=False) as locker:
        locker.execute(f"LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE")
        failure = []

        def follow():
            try:
                quarry().transfer(src_url, dst, table, mode="log_based")
            except Exception as e:  # noqa: BLE001 - reported below
                failure.append(e)

        t = threading.Thread(target=follow)
        t.start()
        deadline = time.monotonic() + 60
        while not src.execute("SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                              f"AND query LIKE 'SELECT %{table}%'"):
            assert t.is_alive() and time.monotonic() < deadline, failure or "the read-back never waited"
            time.sleep(0.1)
        locker.execute(f"DELETE FROM {table} WHERE id = {k.format(4)}")
        locker.commit()
        t.join(60)
    assert not failure, failure
    followed = IcebergEndpoint(catalog, ns).rows(table)
    assert len(followed) == 6
    assert "gone soon" in repr(followed)  # row 5, read back
    # Row 4's delete arrives in the next window, which changes nothing more.
    quarry().transfer(src_url, dst, table, mode="log_based")
    assert same_as_fresh_load(catalog, src_url, ns, table) == followed


@pytest.mark.parametrize("change", ["partitioned", "dropped", "created-again"])
def test_a_target_changed_under_the_follow_is_refused(cdc_src, catalog, ns, quarry_build_dir, change):
    """A target partitioned after its bootstrap refuses the next window with
    table and watermark unchanged; a target dropped while a follow runs ends
    that follow with the GONE refusal, one dropped and created again (empty,
    with no watermark) with a refusal that names the change, and the next
    call loads it afresh."""
    import time

    from support import follower

    table = f"moved{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    cdc_src.execute(f"INSERT INTO {table} SELECT g, 'seed' FROM generate_series(1, 10) g")
    src_url, dst = cdc_src.url(sslmode="disable"), catalog.url(ns)
    quarry().transfer(src_url, dst, table, mode="log_based")
    if change == "partitioned":
        with catalog.catalog.load_table((ns, table)).update_spec() as spec:
            spec.add_identity("v")
        before, mark = IcebergEndpoint(catalog, ns).rows(table), watermark(catalog, ns, table)
        cdc_src.execute(f"UPDATE {table} SET v = 'x' WHERE id = 1")
        with pytest.raises(Exception, match="is partitioned"):
            quarry().transfer(src_url, dst, table, mode="log_based")
        assert IcebergEndpoint(catalog, ns).rows(table) == before
        assert watermark(catalog, ns, table) == mark
        return

    proc = follower.start(quarry_build_dir, src_url, dst, table, QUARRY_FOLLOW_SECS="600")
    try:
        booted = watermark(catalog, ns, table)
        cdc_src.execute(f"UPDATE {table} SET v = 'first' WHERE id = 1")
        deadline = time.monotonic() + 60
        while watermark(catalog, ns, table) == booted:
            assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
            time.sleep(0.2)
        schema = catalog.catalog.load_table((ns, table)).schema()
        catalog.catalog.drop_table((ns, table))
        if change == "created-again":
            catalog.catalog.create_table((ns, table), schema=schema)
        cdc_src.execute(f"UPDATE {table} SET v = 'second' WHERE id = 2")
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    refusal = ("has a watermark but is GONE" if change == "dropped" else
               f"log_based: iceberg table '{table}' was dropped and created again during this run")
    assert proc.returncode != 0 and refusal in err, out + err
    if change == "created-again":
        assert IcebergEndpoint(catalog, ns).rows(table) == []
    follower.once_slot_free(src_url, dst, table)
    assert len(same_as_fresh_load(catalog, src_url, ns, table)) == 10


@pytest.mark.parametrize("shape", ["every change", "truncate"])
def test_a_transaction_larger_than_the_buffer_lands_whole(cdc_src, catalog, ns, monkeypatch, capfd, shape):
    """With QUARRY_TX_BUF_BYTES far below the transaction's size the follow
    takes it in parts, each part's files stored as it comes and all of them
    committed with the watermark at the transaction's end, each part a
    snapshot of its own in that one commit: the table ends equal to a fresh
    full load, and its history shows one step for the whole transaction."""
    table, src_url = big_table(cdc_src, catalog, ns, f"spill{next(_seq)}")
    booted = watermark(catalog, ns, table)
    history = len(catalog.catalog.load_table((ns, table)).history())
    big_transaction(cdc_src, table, shape)
    monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(1 << 20))
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    quarry().transfer(src_url, catalog.url(ns), table, mode="log_based")
    err = capfd.readouterr().err
    assert err.count("[log_based] window=") >= 4, err[-3000:]
    assert watermark(catalog, ns, table) > booted
    followed = catalog.catalog.load_table((ns, table))
    assert len(followed.history()) == history + 1
    assert len(followed.snapshots()) > history + 2
    same_as_fresh_load(catalog, src_url, ns, table)
    # What follows the transaction lands as before.
    cdc_src.execute(f"UPDATE {table} SET v = 'after' WHERE id = 1000")
    monkeypatch.delenv("QUARRY_TX_BUF_BYTES")
    quarry().transfer(src_url, catalog.url(ns), table, mode="log_based")
    same_as_fresh_load(catalog, src_url, ns, table)
