"""Change capture from MariaDB through the module, into PostgreSQL and into a
second MariaDB: the first call bootstraps (loads in full and stores the binlog
position read before the loads), the next ones follow the binary log; the
destination ends equal to the source. Every member carries the identity of
the server it was read from, and a follow against another server is refused.
The source is a MariaDB of this module's own: tests change its global binlog
settings."""
from __future__ import annotations

import itertools
import re
import signal
from collections import Counter
import threading
import time

import pytest

from support import follower
from support import mariadb as mymod
from support import my_follow
from support.engine import quarry
from support.my_follow import follow, follow_once_claims_lapse, settled_head
from support.my_follow import src, other  # noqa: F401 (module fixtures)

_seq = itertools.count()


# The state rows here with the rows each call moved.
class PgDst(my_follow.PgDst):
    state_columns = "source_id, watermark, last_rows"


class MyDst(my_follow.MyDst):
    state_columns = "source_id, watermark, last_rows"


@pytest.fixture(params=["pg", "my"])
def dst(request, pg, other):
    return PgDst(pg) if request.param == "pg" else MyDst(other)


def fresh(src, columns: str, prefix="t") -> str:
    table = f"{prefix}{next(_seq)}"
    src.execute(f"CREATE TABLE {table} ({columns})")
    return table


def rows_of(db, table: str, order: str) -> list[tuple]:
    return [tuple(r) for r in db.execute(f"SELECT * FROM {table} ORDER BY {order}")]


def identity_of(srv) -> int:
    """FNV-1a of the server's identity text, as the engine stamps it."""
    text = "id:" + str(srv.execute("SELECT @@server_id")[0][0])
    h = 0xCBF29CE484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h or 1


KEYED = "a INT NOT NULL, b INT NOT NULL, v VARCHAR(40), n INT NULL, PRIMARY KEY (b, a)"


def test_bootstrap_under_writes_then_follow_converges(src, dst):
    table = fresh(src, KEYED)
    src.execute(f"INSERT INTO {table} SELECT seq, seq % 7, CONCAT('r', seq), seq FROM seq_0_to_19999")
    stop = threading.Event()
    started = threading.Event()
    written = []

    def writer():
        i = 100_000
        with src.connect() as c, c.cursor() as cur:
            while not stop.is_set():
                cur.execute(f"INSERT INTO {table} VALUES (%s, 1, 'w', NULL)", (i,))
                cur.execute(f"UPDATE {table} SET n = n + 1 WHERE a = %s", (i % 20000,))
                written.append(i)
                started.set()
                i += 1

    t = threading.Thread(target=writer)
    t.start()
    assert started.wait(10)
    try:
        before = len(written)
        rows, _ms, _lanes = follow(src, dst, table)
        during = len(written) - before
    finally:
        stop.set()
        t.join()
    assert rows >= 20000 and during > 0
    # The bootstrap stores the position and this server's identity beside it.
    state = dst.state(table)
    assert [s[0] for s in state] == [f"mysql:quarry.{table}", f"server-identity:mysql:quarry.{table}"]
    assert int(state[1][1]) == identity_of(src)

    follow(src, dst, table)
    assert rows_of(dst, table, "a, b") == rows_of(src, table, "a, b")

    with src.connect() as c, c.cursor() as cur:
        cur.execute(f"INSERT INTO {table} VALUES (-1, -1, NULL, NULL), (-2, -2, 'x', 0)")
        cur.execute(f"UPDATE {table} SET v = NULL, n = NULL WHERE a BETWEEN 5 AND 9")
        cur.execute(f"DELETE FROM {table} WHERE a BETWEEN 20 AND 29")
        # Key changes, one of them onto a key deleted in the same window.
        cur.execute(f"UPDATE {table} SET b = 100 WHERE a = 50")
        cur.execute(f"UPDATE {table} SET a = 21, b = 21 % 7 WHERE a = 60")
        cur.execute("BEGIN")
        cur.execute(f"INSERT INTO {table} VALUES (3000, 3, 'gone', 1)")
        cur.execute(f"UPDATE {table} SET v = 'again' WHERE a = 3000")
        cur.execute(f"DELETE FROM {table} WHERE a = 3000")
        cur.execute("COMMIT")
    rows, _ms, lanes = follow(src, dst, table)
    assert rows > 0 and lanes == 1
    assert rows_of(dst, table, "a, b") == rows_of(src, table, "a, b")

    src.execute(f"TRUNCATE {table}")
    src.execute(f"INSERT INTO {table} VALUES (1, 1, 'after truncate', NULL)")
    follow(src, dst, table)
    assert rows_of(dst, table, "a, b") == [(1, 1, "after truncate", None)]
    # A follow with nothing new moves nothing and keeps the identity row as it was.
    assert follow(src, dst, table)[0] == 0
    assert dst.state(table)[1][1:] == state[1][1:]


def test_an_empty_table_bootstraps_and_then_follows(src, dst):
    """The lanes a call reports: its load's (none when no row moved), and 1
    for every follow, whatever it moved."""
    table = fresh(src, KEYED, "empty")
    assert follow(src, dst, table)[::2] == (0, 0)
    assert follow(src, dst, table)[::2] == (0, 1)
    src.execute(f"INSERT INTO {table} VALUES (1, 2, 'x', NULL)")
    assert follow(src, dst, table)[::2] == (1, 1)
    assert rows_of(dst, table, "a, b") == [(1, 2, "x", None)]


TYPES = """id INT PRIMARY KEY,
    ts0 TIMESTAMP(0) NULL, ts1 TIMESTAMP(1) NULL, ts2 TIMESTAMP(2) NULL, ts3 TIMESTAMP(3) NULL,
    ts4 TIMESTAMP(4) NULL, ts5 TIMESTAMP(5) NULL, ts6 TIMESTAMP(6) NULL, dt6 DATETIME(6), d DATE, tm TIME(6),
    y YEAR, bt BIT(12), bn BINARY(4), vb VARBINARY(16), bl BLOB, en ENUM('a', 'b c'), st SET('x', 'y', 'z'),
    dec65 DECIMAL(65,30), u64 BIGINT UNSIGNED, txt VARCHAR(40) CHARACTER SET utf8mb4, js JSON"""
TYPE_ROWS = [
    "(1, '2024-01-02 03:04:05', '2024-01-02 03:04:05.1', '2024-01-02 03:04:05.12', '2024-01-02 03:04:05.123', "
    "'2024-01-02 03:04:05.1234', '2024-01-02 03:04:05.12345', '2038-01-19 03:14:07.999999', "
    "'9999-12-31 23:59:59.999999', '1000-01-01', '-838:59:59', 1901, b'101010101010', x'00FF0A00', x'5C4E00', "
    "x'000102FF', 'b c', 'x,z', '-99999999999999999999999999999999999.999999999999999999999999999999', "
    "18446744073709551615, 'a\\tb😀é''q', '{\"k\": [1, \"é\"], \"n\": null}')",
    "(2, '1970-01-01 00:00:01', NULL, NULL, NULL, NULL, NULL, '1970-01-01 00:00:01.000001', "
    "'1000-01-01 00:00:00', '2024-02-29', '-00:00:00.000001', 2155, b'0', x'', x'', x'', 'a', '', "
    "'0.000000000000000000000000000001', 0, '', '[]')",
    "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '-12:30:00.5', NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, NULL, NULL)",
]


def test_every_type_followed_equals_a_fresh_bulk_load(src, dst):
    table = fresh(src, TYPES, "types")
    src.execute(f"INSERT INTO {table} VALUES {TYPE_ROWS[2]}")
    follow(src, dst, table)
    src.execute(f"INSERT INTO {table} VALUES {TYPE_ROWS[0]}, {TYPE_ROWS[1]}")
    src.execute(f"UPDATE {table} SET tm = '-01:00:00', dt6 = '2000-01-01 00:00:00.5' WHERE id = 3")
    follow(src, dst, table)
    quarry().transfer(src.url(), dst.url(), table, dest_table=f"{table}_bulk")
    followed = rows_of(dst, table, "id")
    bulk = rows_of(dst, f"{table}_bulk", "id")
    assert len(followed) == 3
    for f_row, b_row in zip(followed, bulk):
        for col, (got, want) in enumerate(zip(f_row, b_row)):
            assert got == want, (f_row[0], col, got, want)


def loose(src, *statements: str) -> None:
    """Runs statements in a session without strict mode, which stores an
    enum's error value (index 0, shown as '') for a text no label has."""
    with src.connect() as c, c.cursor() as cur:
        cur.execute("SET SESSION sql_mode = ''")
        for sql in statements:
            cur.execute(sql)


def test_an_enum_error_value_is_carried(src, dst):
    """Into MySQL the stored value itself (index 0), by the load and by the
    follow; into PostgreSQL the empty text, as every other destination has it."""
    table = fresh(src, "id INT PRIMARY KEY, e ENUM('a','b') NOT NULL, n ENUM('x','y') NULL, t VARCHAR(5)")
    loose(src, f"INSERT INTO {table} VALUES (1, 'zz', 'zz', ''), (2, 'a', 'x', 'v'), (3, 'b', NULL, NULL)")
    follow(src, dst, table)
    loose(src, f"INSERT INTO {table} VALUES (4, 'qq', 'y', ''), (5, 'b', 'qq', 'w')",
          f"UPDATE {table} SET e = 'nope', n = 'nope' WHERE id = 2",
          f"UPDATE {table} SET e = 'b' WHERE id = 1",
          f"DELETE FROM {table} WHERE id = 3")
    follow(src, dst, table)
    if isinstance(dst, MyDst):
        shown = f"SELECT id, e, e + 0, n, n + 0, t FROM {table} ORDER BY id"
        assert dst.execute(shown) == src.execute(shown)
        assert [r[2] for r in dst.execute(shown)] == [2, 0, 0, 2]
    else:
        assert rows_of(dst, table, "id") == [(1, "b", "", ""), (2, "", "", "v"), (4, "", "y", ""),
                                             (5, "b", "", "w")]


def test_an_enum_value_the_destination_has_no_label_for_is_refused(src, other):
    """Next to the error values a load stores as they are, a label the
    destination lacks is refused, not stored as one more error value."""
    dst = MyDst(other)
    table = fresh(src, "id INT PRIMARY KEY, e ENUM('a','b','c')")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    follow(src, dst, table)
    dst.execute(f"ALTER TABLE {table} MODIFY e ENUM('a','b')")
    loose(src, f"INSERT INTO {table} VALUES (2, 'zz'), (3, 'c')")
    with pytest.raises(RuntimeError, match="Data truncated for column 'e'"):
        follow(src, dst, table)
    assert rows_of(dst, table, "id") == [(1, "a")]


def test_a_follow_against_another_server_is_refused(src, other, pg):
    dst = PgDst(pg)
    table = fresh(src, "id INT PRIMARY KEY, v TEXT", "moved")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    follow(src, dst, table)
    state = dst.state(table)
    # The other server holds a table of the same name and a longer binlog.
    other.execute(f"CREATE TABLE {table} (id INT PRIMARY KEY, v TEXT)")
    other.execute(f"INSERT INTO {table} VALUES (1, 'a'), (2, 'b')")
    with pytest.raises(ValueError) as e:
        follow(other, dst, table)
    assert str(e.value).startswith(f"log_based: quarry.{table} was last drained from a DIFFERENT MySQL server "
                                   "than the one this URL now reaches.")
    assert other.passwords[mymod.SUPERUSER] not in str(e.value)
    assert dst.state(table) == state
    # Without the identity row the member is taken as it is and stamped by
    # the first unit that moves it.
    pg.execute("DELETE FROM _quarry_state WHERE dest_table = %s AND source_id LIKE 'server-identity:%%'", (table,))
    src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    follow(src, dst, table)
    assert [s[0] for s in dst.state(table)] == [f"mysql:quarry.{table}", f"server-identity:mysql:quarry.{table}"]
    assert int(dst.state(table)[1][1]) == identity_of(src)


def test_either_end_reached_by_another_address_follows_on(src, dst):
    table = fresh(src, "id INT PRIMARY KEY, v TEXT", "moved")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    follow(src, dst, table)
    (key, booted, _rows), identity = dst.state(table)
    # localhost for 127.0.0.1, at the source and at the destination: the same server, the same state.
    for i, (src_host, dst_host) in enumerate([(None, "localhost"), ("localhost", None), ("localhost", "localhost")]):
        src.execute(f"INSERT INTO {table} VALUES ({i + 2}, 'b')")
        quarry().transfer(src.url(host=src_host), dst.url(host=dst_host), table, mode="log_based")
        assert rows_of(dst, table, "id") == rows_of(src, table, "id")
    (moved_key, moved, _rows), moved_identity = dst.state(table)
    assert (moved_key, moved_identity) == (key, identity) and int(moved) > int(booted)


def test_the_identity_row_and_the_state_row_commit_together(src, other):
    dst = MyDst(other)
    init = fresh(src, "id INT PRIMARY KEY", "init")
    src.execute(f"INSERT INTO {init} VALUES (1)")
    follow(src, dst, init)  # the state table exists from here on
    table = fresh(src, "id INT PRIMARY KEY, v TEXT", "fin")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    other.execute(f"CREATE TRIGGER {table}_no BEFORE INSERT ON _quarry_state FOR EACH ROW "
                  f"IF NEW.dest_table = '{table}' AND NEW.source_id LIKE 'server-identity:%' THEN "
                  f"SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF")
    try:
        with pytest.raises(RuntimeError) as e:
            follow(src, dst, table)
        assert "refused by test" in str(e.value)
        # The state row went with the refused identity row: the next run bootstraps again.
        assert dst.state(table) == []
    finally:
        other.execute(f"DROP TRIGGER IF EXISTS {table}_no")
    assert follow(src, dst, table)[0] == 1
    assert [s[0] for s in dst.state(table)] == [f"mysql:quarry.{table}", f"server-identity:mysql:quarry.{table}"]


@pytest.mark.parametrize("dst_url, kwargs, kind, message", [
    ("iceberg://127.0.0.1:1/cat", {}, ValueError,
     "log_based: mysql → iceberg needs a Postgres source — postgres, clickhouse, mysql and bigquery destinations "
     "work from MySQL today"),
    ("postgres://127.0.0.1:1/d", {"changelog": True}, ValueError,
     "log_based: changelog=True lands in ClickHouse and BigQuery — Postgres, MySQL and Iceberg destinations "
     "stay replicas (changelog=False)"),
    ("mysql://u@127.0.0.1:1/d", {"changelog": True}, ValueError,
     "log_based: changelog=True lands in ClickHouse and BigQuery — Postgres, MySQL and Iceberg destinations "
     "stay replicas (changelog=False)"),
    ("postgres://127.0.0.1:1/d", {"slots": 2}, ValueError,
     "slots needs a multi-table log_based run — one table cannot be split across replication slots"),
])
def test_refusals_before_connecting(src, dst_url, kwargs, kind, message):
    with pytest.raises(kind) as e:
        quarry().transfer(src.url(), dst_url, "t", mode="log_based", **kwargs)
    assert str(e.value) == message


def base36(n: int, width: int) -> str:
    digits = ""
    for _ in range(width):
        n, d = divmod(n, 36)
        digits = "0123456789abcdefghijklmnopqrstuvwxyz"[d] + digits
    return digits


def test_a_live_claim_is_told_in_figures_that_agree(src, dst):
    """A follow that meets another run's claim says how long ago that run
    started and when it last renewed the claim. The claim below was renewed
    the instant its run started, as stored: its renewal is told no older than
    its run (a claim's time left read rounded down and an age rounded up
    would tell it a second older on nearly every call). And a run from a
    MySQL source owns no replication slot."""
    table = fresh(src, "id INT PRIMARY KEY, v TEXT", "claimed")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    follow(src, dst, table)
    started = int(time.time()) - 3
    token = "_" + base36(started, 7) + "lzzz0001"
    marker = f"{table}{token}__quarry_lock"
    ttl = 300
    if isinstance(dst, PgDst):
        dst.execute(f'CREATE UNLOGGED TABLE "{marker}" ()')
        dst.execute("INSERT INTO _quarry_lease (dest_key, token, expires_at) VALUES (%s, %s, to_timestamp(%s))",
                    (f"public.{table}", token, started + ttl))
    else:
        dst.execute(f"CREATE TABLE `{marker}` (t TINYINT) ENGINE=MEMORY")
        dst.execute("INSERT INTO _quarry_lease (dest_key, token, expires_at) "
                    "VALUES (%s, %s, TIMESTAMP('1970-01-01') + INTERVAL %s SECOND)",
                    (f"quarry.{table}", token, started + ttl))
    with pytest.raises(quarry().LockedError) as refused:
        follow(src, dst, table)
    message = str(refused.value)
    ago = re.search(r"a change-capture run that started (\d+)s ago\. Its claim was last renewed about (\d+)s ago "
                    rf"\(a claim lasts QUARRY_LEASE_TTL_SECS={ttl}s from its renewal", message)
    assert ago, message
    assert int(ago[1]) >= 3 and int(ago[2]) <= int(ago[1]), message
    assert ("They cannot share one destination: a CDC drain owns the watermark, the binary-log position it reads on "
            "from, and two of them cannot share it.") in message, message
    assert "slot" not in message, message
    assert message.endswith(f"make sure that run is stopped and remove {marker}."), message

    # Removing what it names lets the next call go on.
    dst.execute(f"DROP TABLE `{marker}`")
    src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    assert follow(src, dst, table)[0] == 1


def test_changes_between_runs_that_cannot_be_followed_are_refused(src, pg):
    dst = PgDst(pg)
    table = fresh(src, "id INT PRIMARY KEY, v TEXT", "gone")
    src.execute(f"INSERT INTO {table} VALUES (0, 'seed')")
    follow(src, dst, table)
    src.execute(f"DROP TABLE {table}")
    with pytest.raises(ValueError) as e:
        follow(src, dst, table)
    assert str(e.value) == f"source table quarry.{table} not found"

    table = fresh(src, "id INT PRIMARY KEY, v TEXT", "mixed")
    src.execute(f"INSERT INTO {table} VALUES (0, 'seed')")
    follow(src, dst, table)
    state = dst.state(table)
    src.execute("SET GLOBAL binlog_format = 'MIXED'")
    try:
        src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
        with pytest.raises(ValueError) as e:
            follow(src, dst, table)
        assert str(e.value).startswith("log_based: binlog_format=MIXED — ")
    finally:
        src.execute("SET GLOBAL binlog_format = 'ROW'")
    assert dst.state(table) == state


def test_a_key_changed_between_runs_is_followed_by_the_new_key(src, dst):
    table = fresh(src, "id INT NOT NULL, k INT NOT NULL, v TEXT, PRIMARY KEY (id)", "rekey")
    src.execute(f"INSERT INTO {table} VALUES (1, 1, 'a'), (2, 2, 'b')")
    follow(src, dst, table)
    src.execute(f"ALTER TABLE {table} DROP PRIMARY KEY, ADD PRIMARY KEY (k)")
    src.execute(f"INSERT INTO {table} VALUES (3, 3, 'c')")
    src.execute(f"UPDATE {table} SET id = 5 WHERE k = 1")
    src.execute(f"DELETE FROM {table} WHERE k = 2")
    follow(src, dst, table)
    assert rows_of(dst, table, "k") == rows_of(src, table, "k")


def rotate(src, times: int) -> int:
    """FLUSH BINARY LOGS `times` times; then the head, once settled."""
    for _ in range(times):
        src.execute("FLUSH BINARY LOGS")
    return settled_head(src)


def watermark(dst, table) -> int:
    [(_, mark, _)] = [s for s in dst.state(table) if not s[0].startswith("server-identity:")]
    return int(mark)


@pytest.mark.parametrize("rotations", [1, 2])
def test_a_follow_past_binlog_rotations_stores_the_new_head_and_follows_on(src, dst, rotations):
    table = fresh(src, "id INT PRIMARY KEY, v TEXT", "rot")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    follow(src, dst, table)
    # Nothing written since: the position moves to the newest file's head.
    head = rotate(src, rotations)
    assert follow(src, dst, table)[0] == 0
    assert watermark(dst, table) == head
    # A write in the newest file, then rotations after it.
    src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    src.execute(f"UPDATE {table} SET v = 'c' WHERE id = 1")
    head = rotate(src, rotations)
    assert follow(src, dst, table)[0] == 2
    assert rows_of(dst, table, "id") == [(1, "c"), (2, "b")]
    assert watermark(dst, table) == head


def test_sigterm_ends_a_long_follow_with_success(src, dst, quarry_build_dir):
    table = fresh(src, "id INT PRIMARY KEY, v TEXT", "sig")
    src.execute(f"INSERT INTO {table} VALUES (-1, 'seed')")
    follow(src, dst, table)
    boot = int(dst.state(table)[0][1])
    # A follow that finds nothing new at its start ends at once, follow time or not.
    src.execute(f"INSERT INTO {table} VALUES (-2, 'first')")
    proc = follower.start(quarry_build_dir, src.url(), dst.url(), table, QUARRY_FOLLOW_SECS="600")

    def writes():
        for i in range(20):
            src.execute(f"INSERT INTO {table} VALUES (%s, 'x')", (i,))
            time.sleep(0.1)
        assert proc.poll() is None, proc.communicate()

    out, err, took = follower.terminate_after(proc, writes)
    assert proc.returncode == 0, err
    assert out.startswith("done "), out + err
    assert took < 10
    assert int(dst.state(table)[0][1]) > boot
    src.execute(f"INSERT INTO {table} VALUES (100, 'after')")
    assert follow(src, dst, table)[0] >= 1
    assert rows_of(dst, table, "id") == rows_of(src, table, "id")


def test_a_follow_lands_each_transaction_whole_and_waits_without_spinning(src, dst, quarry_build_dir):
    """Transactions of three rows committed one after another while a follow
    runs each reach the destination whole (no read there ever sees part of
    one), and between them the follow waits on its streams rather than polling
    them: over its follow time the process uses a small part of one core."""
    table = fresh(src, "id INT PRIMARY KEY, v VARCHAR(20)", "whole")
    follow(src, dst, table)

    def until(condition, what: str) -> None:
        deadline = time.monotonic() + 30
        while not condition():
            assert time.monotonic() < deadline, what
            time.sleep(0.02)

    def transactions(proc):
        until(lambda: any(r[4] == "Binlog Dump" for r in src.execute("SHOW PROCESSLIST")), "the follow never streamed")
        for t in range(5):
            with src.connect() as c, c.cursor() as cur:
                cur.execute("START TRANSACTION")
                for k in range(3):
                    cur.execute(f"INSERT INTO {table} VALUES (%s, %s)", (10 * t + k, f"tx{t}"))
                cur.execute("COMMIT")

            def landed() -> bool:
                seen = Counter(v for _, v in rows_of(dst, table, "id"))
                assert set(seen.values()) <= {3}, seen
                return f"tx{t}" in seen

            until(landed, "a committed transaction did not land while the follow ran")
            assert proc.poll() is None, proc.communicate()

    out, err, cpu = follower.timed_follow(quarry_build_dir, src.url(), dst.url(), table, 6, transactions)
    assert out.startswith("done 15 "), out + err
    assert cpu < 1.0, cpu
    assert rows_of(dst, table, "id") == rows_of(src, table, "id")


def claimed(srv, table: str) -> bool:
    return bool(srv.execute("SELECT COUNT(*) FROM _quarry_lease WHERE dest_key LIKE %s AND NOT collected "
                            "AND expires_at > UTC_TIMESTAMP(6)", (f"%{table}%",))[0][0])


def test_a_follow_killed_at_random_moments_loses_and_doubles_nothing(src, other, quarry_build_dir):
    import random

    dst = MyDst(other)
    table = fresh(src, "id INT PRIMARY KEY, n INT, v TEXT", "kill")
    src.execute(f"INSERT INTO {table} SELECT seq, 0, REPEAT('v', 1500) FROM seq_1_to_4000")
    follow(src, dst, table)
    env = {"QUARRY_CDC_WINDOW_BYTES": "1M", "QUARRY_LEASE_TTL_SECS": "30"}
    rng = random.Random(40)
    killed_with_claim = 0
    for round_ in range(3):
        # A backlog of many windows of the smallest budget, spread over many transactions.
        with src.connect() as c, c.cursor() as cur:
            for i in range(20):
                cur.execute(f"UPDATE {table} SET n = n + 1, v = REPEAT(%s, 1500) WHERE id %% 20 = %s",
                            (chr(97 + round_), i))
                cur.execute(f"INSERT INTO {table} VALUES (%s, 0, 'new')", (10_000 * (round_ + 1) + i,))
                cur.execute(f"DELETE FROM {table} WHERE id = %s", (round_ * 100 + i * 3 + 1,))
        proc = follower.start(quarry_build_dir, src.url(), dst.url(), table, **env)
        # Killed at a random moment once it holds its claim: loading a window, between two
        # windows' commits, or while draining.
        deadline = time.monotonic() + 20
        while not claimed(other, table) and proc.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        time.sleep(rng.uniform(0, 0.8))
        proc.kill()
        proc.communicate()
        killed_with_claim += claimed(other, table)
    assert killed_with_claim, "no run was killed while it held its claim"
    # The killed runs' claims lapse (their lease time, cut short); then a run takes over.
    other.execute("UPDATE _quarry_lease SET expires_at = UTC_TIMESTAMP(6) - INTERVAL 1 SECOND")
    follow_once_claims_lapse(src, dst, table)
    assert rows_of(dst, table, "id") == rows_of(src, table, "id")
    leftovers = other.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = 'quarry' "
                              "AND table_name LIKE %s AND table_name <> %s", (f"{table}%", table))
    assert leftovers == []
    assert not claimed(other, table)


def test_a_group_of_tables_follows_together_and_a_torn_one_is_refused(src, other):
    dst = MyDst(other)
    tables = [fresh(src, KEYED, "ga"), fresh(src, "id INT PRIMARY KEY, v TEXT", "gb")]
    src.execute(f"INSERT INTO {tables[0]} VALUES (1, 1, 'a', NULL)")
    src.execute(f"INSERT INTO {tables[1]} VALUES (1, 'b'), (2, NULL)")
    many = quarry().transfer_many
    _ms, _lanes, results = many(src.url(), dst.url(), tables=tables, mode="log_based")
    assert [(r[0], r[1], r[4]) for r in results] == [(tables[0], 1, None), (tables[1], 2, None)]
    # One position for the whole group, read before the first load.
    assert dst.state(tables[0])[0][1] == dst.state(tables[1])[0][1]
    src.execute(f"UPDATE {tables[1]} SET v = 'c' WHERE id = 2")
    _ms, _lanes, results = many(src.url(), dst.url(), tables=tables, mode="log_based")
    assert [(r[1], r[3]) for r in results] == [(0, 1), (1, 1)]
    for t in tables:
        assert rows_of(dst, t, "1, 2") == rows_of(src, t, "1, 2")

    with pytest.raises(ValueError) as e:
        many(src.url(), dst.url(), tables=tables, mode="log_based", slots=2)
    assert str(e.value).startswith("slots applies to Postgres sources — MySQL has ONE binlog stream")
    # A member added to the group has no state while the others have.
    added = fresh(src, "id INT PRIMARY KEY", "gc")
    with pytest.raises(ValueError) as e:
        many(src.url(), dst.url(), tables=[*tables, added], mode="log_based")
    assert str(e.value) == (f"log_based: the group has state for 2 of 3 tables (missing: {added}) — group membership "
                            "changed, or a bootstrap was interrupted. Clear the group's state rows to re-bootstrap")


@pytest.mark.parametrize("shape", ["one insert", "insert, update and delete in one transaction"])
def test_a_transaction_larger_than_the_buffer_arrives_whole(src, dst, monkeypatch, capfd, shape):
    """With QUARRY_TX_BUF_BYTES far below the transaction's size the follow
    takes it in several windows, applied in one unit that commits with the
    state row: the destination ends equal to the source, and its state row
    moves once, to the transaction's commit."""
    table = fresh(src, "id INT NOT NULL PRIMARY KEY, v VARCHAR(200), n INT", "spill")
    src.execute(f"INSERT INTO {table} VALUES (0, 'seed', 0)")
    follow(src, dst, table)
    with src.connect() as c, c.cursor() as cur:
        cur.execute("START TRANSACTION")
        cur.execute(f"INSERT INTO {table} SELECT seq, REPEAT('x', 150), seq FROM seq_1_to_60000")
        if shape != "one insert":
            cur.execute(f"UPDATE {table} SET n = -n, v = CONCAT('u', id) WHERE id % 3 = 0")
            cur.execute(f"DELETE FROM {table} WHERE id % 5 = 0")
            cur.execute(f"UPDATE {table} SET id = id + 100000 WHERE id % 7 = 0")
            cur.execute(f"INSERT INTO {table} VALUES (60001, 'last', 1)")
        cur.execute("COMMIT")
    monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(1 << 20))
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    follow(src, dst, table)
    err = capfd.readouterr().err
    assert err.count("[log_based] window=") >= 4, err[-3000:]
    assert rows_of(dst, table, "id") == rows_of(src, table, "id")
    [(_, watermark, _)] = [s for s in dst.state(table) if not s[0].startswith("server-identity:")]
    head = src.execute("SHOW MASTER STATUS")[0]
    assert int(watermark) == (int(head[0].rsplit(".", 1)[1]) << 32 | int(head[1]))


def test_a_follow_killed_inside_a_transaction_larger_than_the_buffer_loses_and_doubles_nothing(
        src, dst, quarry_build_dir, monkeypatch):
    """Killed at random moments while a big transaction goes to the
    destination in parts: what went into the open unit is rolled back with
    it, and the next run takes the transaction again from its start; an
    UPDATE that adds to every row shows a part applied twice."""
    import random

    table = fresh(src, "id INT PRIMARY KEY, n INT, v VARCHAR(200)", "spillkill")
    src.execute(f"INSERT INTO {table} SELECT seq, 0, REPEAT('v', 150) FROM seq_1_to_30000")
    follow(src, dst, table)
    env = {"QUARRY_TX_BUF_BYTES": str(1 << 20), "QUARRY_LEASE_TTL_SECS": "30"}
    rng = random.Random(54)
    killed_with_claim = 0
    for round_ in range(3):
        with src.connect() as c, c.cursor() as cur:
            cur.execute("START TRANSACTION")
            cur.execute(f"UPDATE {table} SET n = n + 1, v = REPEAT(%s, 150)", (chr(97 + round_),))
            cur.execute(f"INSERT INTO {table} VALUES (%s, 0, 'new')", (100_000 + round_,))
            cur.execute("COMMIT")
        proc = follower.start(quarry_build_dir, src.url(), dst.url(), table, **env)
        deadline = time.monotonic() + 20
        while not dst_claimed(dst, table) and proc.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        time.sleep(rng.uniform(0, 0.5))
        proc.kill()
        proc.communicate()
        killed_with_claim += dst_claimed(dst, table)
    assert killed_with_claim, "no run was killed while it held its claim"
    expire_claims(dst)
    monkeypatch.setenv("QUARRY_TX_BUF_BYTES", env["QUARRY_TX_BUF_BYTES"])
    follow_once_claims_lapse(src, dst, table)
    assert rows_of(dst, table, "id") == rows_of(src, table, "id")
    assert not dst_claimed(dst, table)


def dst_claimed(dst, table: str) -> bool:
    if isinstance(dst, MyDst):
        return claimed(dst.srv, table)
    return bool(dst.srv.execute("SELECT count(*) FROM _quarry_lease WHERE dest_key LIKE %s AND NOT collected "
                                "AND expires_at > now()", (f"%{table}%",))[0][0])


def expire_claims(dst) -> None:
    if isinstance(dst, MyDst):
        dst.execute("UPDATE _quarry_lease SET expires_at = UTC_TIMESTAMP(6) - INTERVAL 1 SECOND")
    else:
        dst.execute("UPDATE _quarry_lease SET expires_at = now() - interval '1 second'")


@pytest.mark.parametrize("moment", ["inside a part's apply", "in the set-based apply of the transaction's last window",
                                    "writing the state row before the commit"])
def test_a_follow_killed_at_a_moment_of_a_transaction_applied_in_parts_leaves_nothing_of_it(
        src, dst, quarry_build_dir, monkeypatch, moment):
    """A row lock held at the destination stops the follower at a known
    moment of a transaction that goes in parts: in the middle of the parts
    (a row the transaction's middle part writes), in the apply of its last
    window once every earlier part went into the open unit (a key only the
    transaction's last statement writes, held by an uncommitted insert of
    it), or at the close (the member's state row). Killed there, the
    follower leaves nothing of the transaction at the destination and no
    working table; the next run lands it whole."""
    table = fresh(src, "id INT PRIMARY KEY, n INT, v VARCHAR(200)", "spillmoment")
    src.execute(f"INSERT INTO {table} SELECT seq, 0, REPEAT('v', 150) FROM seq_1_to_30000")
    follow(src, dst, table)
    before = rows_of(dst, table, "id")
    with src.connect() as c, c.cursor() as cur:
        cur.execute("START TRANSACTION")
        cur.execute(f"UPDATE {table} SET n = n + 1, v = REPEAT('w', 150)")
        cur.execute(f"INSERT INTO {table} VALUES (100000, 1, 'new')")
        cur.execute("COMMIT")
    env = {"QUARRY_TX_BUF_BYTES": str(1 << 20), "QUARRY_LEASE_TTL_SECS": "30"}
    my = isinstance(dst, MyDst)
    blocker = dst.srv.connect() if my else dst.srv.connect(autocommit=False)
    try:
        with blocker.cursor() as cur:
            if my:
                cur.execute("START TRANSACTION")
            if moment == "inside a part's apply":
                cur.execute(f"SELECT id FROM {table} WHERE id = 15000 FOR UPDATE")
                assert cur.fetchall()
            elif moment.startswith("in the set-based apply"):
                cur.execute(f"INSERT INTO {table} VALUES (100000, 0, 'held')")
            else:
                cur.execute("SELECT dest_table FROM _quarry_state WHERE dest_table LIKE %s FOR UPDATE",
                            (f"%{table}",))
                assert cur.fetchall()
        proc = follower.start(quarry_build_dir, src.url(), dst.url(), table, **env)
        waits = ("SELECT COUNT(*) FROM information_schema.innodb_trx WHERE trx_state = 'LOCK WAIT'" if my else
                 "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'")
        deadline = time.monotonic() + 60
        while not dst.srv.execute(waits)[0][0]:
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline
            # InnoDB's transaction view is filled again only once it has gone 0.1 s unread.
            time.sleep(0.2)
        if my and moment.startswith("in the set-based apply"):
            # Every row the transaction's UPDATE wrote is in the open unit already.
            [(modified,)] = dst.srv.execute("SELECT trx_rows_modified FROM information_schema.innodb_trx "
                                            "WHERE trx_state = 'LOCK WAIT'")
            assert modified >= 30000
        proc.kill()
        proc.communicate()
    finally:
        blocker.rollback()
        blocker.close()
    assert rows_of(dst, table, "id") == before
    expire_claims(dst)
    monkeypatch.setenv("QUARRY_TX_BUF_BYTES", env["QUARRY_TX_BUF_BYTES"])
    follow_once_claims_lapse(src, dst, table)
    assert rows_of(dst, table, "id") == rows_of(src, table, "id")
    working = ("SELECT table_name FROM information_schema.tables WHERE table_name LIKE '\\_qy%%'" if my else
               "SELECT relname FROM pg_class WHERE relname LIKE '\\_qy%%'")
    assert dst.srv.execute(working) == []


@pytest.mark.parametrize("stop", [None, "SIGTERM"])
def test_a_transaction_in_parts_that_outlasts_the_follow_time_lands_in_that_follow(
        src, dst, quarry_build_dir, monkeypatch, stop):
    """A row lock at the destination holds a middle part's apply, and with
    it the reading of the transaction, well past QUARRY_FOLLOW_SECS: the
    follow reads on to the transaction's commit, lands it whole and then
    ends. A SIGTERM meanwhile ends the run with success once the lock goes,
    with nothing of the transaction committed; the next run lands it."""
    table = fresh(src, "id INT PRIMARY KEY, n INT, v VARCHAR(200)", "spilllate")
    src.execute(f"INSERT INTO {table} SELECT seq, 0, REPEAT('v', 150) FROM seq_1_to_30000")
    follow(src, dst, table)
    before = rows_of(dst, table, "id")
    with src.connect() as c, c.cursor() as cur:
        cur.execute("START TRANSACTION")
        cur.execute(f"UPDATE {table} SET n = n + 1, v = REPEAT('w', 150)")
        cur.execute(f"INSERT INTO {table} VALUES (100000, 1, 'new')")
        cur.execute("COMMIT")
    head = src.execute("SHOW MASTER STATUS")[0]
    env = {"QUARRY_TX_BUF_BYTES": str(1 << 20), "QUARRY_FOLLOW_SECS": "2", "QUARRY_DEBUG": "1"}
    my = isinstance(dst, MyDst)
    blocker = dst.srv.connect() if my else dst.srv.connect(autocommit=False)
    proc = None
    try:
        with blocker.cursor() as cur:
            if my:
                cur.execute("START TRANSACTION")
            cur.execute(f"SELECT id FROM {table} WHERE id = 15000 FOR UPDATE")
            assert cur.fetchall()
        started = time.monotonic()
        proc = follower.start(quarry_build_dir, src.url(), dst.url(), table, **env)
        waits = ("SELECT COUNT(*) FROM information_schema.innodb_trx WHERE trx_state = 'LOCK WAIT'" if my else
                 "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'")
        deadline = time.monotonic() + 60
        while not dst.srv.execute(waits)[0][0]:
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline
            # InnoDB's transaction view is filled again only once it has gone 0.1 s unread.
            time.sleep(0.2)
        # Held past the follow time, inside the transaction.
        time.sleep(max(0.0, started + 4 - time.monotonic()))
        assert proc.poll() is None, proc.communicate()
        if stop:
            proc.send_signal(signal.SIGTERM)
            time.sleep(0.5)
        blocker.rollback()
        out, err = proc.communicate(timeout=120)
    finally:
        blocker.rollback()
        blocker.close()
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err[-3000:]
    assert out.startswith("done "), out + err[-3000:]
    if not stop:
        assert err.count("[log_based] window=") >= 4, err[-3000:]
    working = ("SELECT table_name FROM information_schema.tables WHERE table_name LIKE '\\_qy%%'" if my else
               "SELECT relname FROM pg_class WHERE relname LIKE '\\_qy%%'")
    assert dst.srv.execute(working) == []
    if stop:
        assert rows_of(dst, table, "id") == before
        monkeypatch.setenv("QUARRY_TX_BUF_BYTES", env["QUARRY_TX_BUF_BYTES"])
        follow(src, dst, table)
    assert rows_of(dst, table, "id") == rows_of(src, table, "id")
    [(_, watermark, _)] = [s for s in dst.state(table) if not s[0].startswith("server-identity:")]
    assert int(watermark) == (int(head[0].rsplit(".", 1)[1]) << 32 | int(head[1]))


def test_a_transaction_larger_than_the_buffer_over_a_group_of_tables_arrives_whole(src, dst, monkeypatch, capfd):
    """One big transaction writing every member of a group: each member's
    parts are held in a unit of its own until the transaction's commit, as
    many units as the group has members."""
    monkeypatch.setenv("QUARRY_CDC_APPLY_LANES", "4")
    many = quarry().transfer_many
    tables = [fresh(src, "id INT PRIMARY KEY, v VARCHAR(200)", f"spillg{i}") for i in range(3)]
    for t in tables:
        src.execute(f"INSERT INTO {t} VALUES (0, 'seed')")
    many(src.url(), dst.url(), tables=tables, mode="log_based")
    with src.connect() as c, c.cursor() as cur:
        cur.execute("START TRANSACTION")
        for step in range(4):
            for t in tables:
                cur.execute(f"INSERT INTO {t} SELECT seq, REPEAT('x', 150) FROM seq_{step * 5000 + 1}_to_"
                            f"{step * 5000 + 5000}")
        cur.execute("COMMIT")
    monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(1 << 20))
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    many(src.url(), dst.url(), tables=tables, mode="log_based")
    windows = capfd.readouterr().err.count("[log_based] window=")
    assert windows >= 4, windows
    for t in tables:
        assert rows_of(dst, t, "id") == rows_of(src, t, "id")


def test_a_unique_index_added_during_a_follow_fails_the_window_and_removes_no_row(src, dst, quarry_build_dir):
    """What a follow learned of the destination table's unique indexes is
    proved by each window: a row that takes another row's value under an
    index added while the follow runs fails the follow, naming the index,
    and the row holding the value stays."""
    table = fresh(src, "id INT PRIMARY KEY, code INT, v VARCHAR(10)", "uniq")
    src.execute(f"INSERT INTO {table} VALUES (1, 10, 'a'), (2, 20, 'b')")
    follow(src, dst, table)
    src.execute(f"UPDATE {table} SET v = 'a2' WHERE id = 1")
    with follower.running(quarry_build_dir, src.url(), dst.url(), table, QUARRY_FOLLOW_SECS="30") as proc:
        follower.wait_while_running(proc, lambda: rows_of(dst, table, "id")[0] == (1, 10, "a2"),
                                    "the update never landed")
        dst.execute(f"ALTER TABLE {table} ADD CONSTRAINT code UNIQUE (code)")
        src.execute(f"INSERT INTO {table} VALUES (3, 10, 'c')")
        out, err = proc.communicate(timeout=60)
    assert proc.returncode != 0, out + err
    said = "Duplicate entry '10' for key 'code'" if isinstance(dst, MyDst) else 'unique constraint "code"'
    assert said in err, err[-3000:]
    assert rows_of(dst, table, "id") == [(1, 10, "a2"), (2, 20, "b")]
