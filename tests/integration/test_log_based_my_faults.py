"""Change capture from MariaDB where a follow could skip a change, change a
value or stick: each case either carries the change exactly as the bulk load
of the same row would, or fails naming the table and what to do, with the
stored position where it was. The source is a MariaDB of this module's own
(tests change its session and global settings)."""
from __future__ import annotations

import itertools

import pytest

from support import follower
from support import mariadb as mymod
from support.engine import quarry
from support.my_follow import MyDst, PgDst, as_session, follow, fresh, position_of, rows_of, settled_head
from support.my_follow import src, other, dst  # noqa: F401 (module fixtures)

_seq = itertools.count()


@pytest.fixture
def pg_dst(pg):
    return PgDst(pg)


@pytest.mark.parametrize("fmt, write", [
    ("STATEMENT", "UPDATE {t} SET v = 10 WHERE id = 1"),
    ("MIXED", "INSERT INTO {t} VALUES (3, 3)"),
    ("STATEMENT", "DELETE FROM quarry.{t} WHERE id = 1"),
    ("STATEMENT", "/* app */ REPLACE INTO `{t}` VALUES (1, 5)"),
    ("STATEMENT", "UPDATE {o} JOIN {t} ON {o}.id = {t}.id SET {t}.v = 7"),
])
def test_a_statement_logged_write_to_a_member_fails_and_keeps_the_position(src, pg_dst, fmt, write):
    dst = pg_dst
    table = fresh(src, "id INT PRIMARY KEY, v INT")
    unrelated = fresh(src, "id INT PRIMARY KEY, v INT")
    src.execute(f"INSERT INTO {table} VALUES (1, 1)")
    src.execute(f"INSERT INTO {unrelated} VALUES (1, 1)")
    follow(src, dst, table)
    # Statement-logged writes to other tables are no concern of this member.
    as_session(src, [f"UPDATE {unrelated} SET v = 2"], binlog_format=fmt)
    src.execute(f"INSERT INTO {table} VALUES (2, 2)")
    assert follow(src, dst, table)[0] == 1
    state = dst.state(table)

    as_session(src, [write.format(t=table, o=unrelated)], binlog_format=fmt)
    src.execute(f"INSERT INTO {table} VALUES (4, 4)")
    for _ in range(2):
        with pytest.raises(ValueError) as e:
            follow(src, dst, table)
        message = str(e.value)
        assert message.startswith(f"log_based: quarry.{table} was written with statement-based logging by a "
                                  "session that set binlog_format=STATEMENT or MIXED (")
        assert "Set binlog_format to ROW for every session that writes this table" in message
        assert dst.state(table) == state
    assert rows_of(dst, table) == [(1, 1), (2, 2)]


@pytest.fixture(scope="module")
def folding(test_ca):
    """A source that stores table names in lower case and compares them so."""
    s = mymod.start(test_ca, extra_args=("--lower-case-table-names=1",))
    yield s
    s.stop()


def test_a_member_named_in_another_letter_case_is_followed(folding, pg_dst):
    dst = pg_dst
    table = fresh(folding, "id INT PRIMARY KEY, v TEXT", "orders")
    named = table.replace("orders", "Orders")
    folding.execute(f"INSERT INTO {table} VALUES (1, 'a'), (2, 'b')")
    follow(folding, dst, named, dest_table=table)
    folding.execute(f"INSERT INTO {table} VALUES (3, 'c')")
    folding.execute(f"UPDATE {named} SET v = 'B' WHERE id = 2")
    folding.execute(f"DELETE FROM {table} WHERE id = 1")
    assert follow(folding, dst, named, dest_table=table)[0] == 3
    assert rows_of(dst, table) == [(2, "B"), (3, "c")]
    folding.execute(f"TRUNCATE {named}")
    folding.execute(f"INSERT INTO {table} VALUES (9, 'after')")
    follow(folding, dst, named, dest_table=table)
    assert rows_of(dst, table) == [(9, "after")]
    # A statement-logged write is seen whatever spelling it uses.
    as_session(folding, [f"UPDATE QUARRY.{named.upper()} SET v = 'x'"], binlog_format="STATEMENT")
    with pytest.raises(ValueError) as e:
        follow(folding, dst, named, dest_table=table)
    assert str(e.value).startswith(f"log_based: quarry.{table} was written with statement-based logging")


ZERO_DATES = "id INT PRIMARY KEY, d DATE NULL, dt DATETIME NULL, dt6 DATETIME(6) NULL, ts TIMESTAMP NULL, " \
             "ts6 TIMESTAMP(6) NULL"
ZERO_ROWS = [
    "(1, '0000-00-00', '0000-00-00 00:00:00', '0000-00-00 00:00:00', '0000-00-00 00:00:00', "
    "'0000-00-00 00:00:00.000000')",
    "(2, '2024-00-00', '2024-05-00 10:00:00', '2024-00-01 00:00:00.5', NULL, NULL)",
    "(3, '2024-02-29', '1000-01-01 00:00:00', '9999-12-31 23:59:59.999999', '1970-01-01 00:00:01', "
    "'2038-01-19 03:14:07.999999')",
]


def test_zero_dates_are_followed_as_the_bulk_load_writes_them(src, dst):
    table = fresh(src, ZERO_DATES, "zero")
    # The source keeps what its sql_mode lets a session store.
    as_session(src, [f"INSERT INTO {table} VALUES {ZERO_ROWS[2]}"], sql_mode="")
    follow(src, dst, table)
    as_session(src, [f"INSERT INTO {table} VALUES {ZERO_ROWS[0]}, {ZERO_ROWS[1]}",
                     f"UPDATE {table} SET d = '2023-00-05', ts = '0000-00-00 00:00:00' WHERE id = 3",
                     f"INSERT INTO {table} VALUES (4, '0000-00-00', NULL, NULL, NULL, NULL)",
                     f"DELETE FROM {table} WHERE id = 4"], sql_mode="")
    assert follow(src, dst, table)[0] == 5
    # The next follow is not stuck on what the last one applied.
    as_session(src, [f"UPDATE {table} SET dt = '2020-01-01 00:00:00' WHERE id = 1"], sql_mode="")
    assert follow(src, dst, table)[0] == 1
    quarry().transfer(src.url(), dst.url(), table, dest_table=f"{table}_bulk")
    followed = rows_of(dst, table, "id")
    assert followed == rows_of(dst, f"{table}_bulk", "id")
    assert len(followed) == 3
    if dst.kind == "pg":
        assert followed[0][1] is None and followed[0][3:] == (None, None, None)


@pytest.mark.parametrize("image", ["MINIMAL", "NOBLOB"])
def test_a_partial_row_image_fails_naming_the_table_and_the_setting(src, pg_dst, image):
    dst = pg_dst
    table = fresh(src, "id INT PRIMARY KEY, v INT, b BLOB", "img")
    src.execute(f"INSERT INTO {table} VALUES (1, 1, 'x'), (2, 2, 'y')")
    follow(src, dst, table)
    state = dst.state(table)
    as_session(src, [f"UPDATE {table} SET v = 5 WHERE id = 1"], binlog_row_image=image)
    with pytest.raises(ValueError) as e:
        follow(src, dst, table)
    assert str(e.value).startswith(f"log_based: quarry.{table}: a change arrived without all of its columns — a "
                                   "session that writes this table logs with binlog_row_image=MINIMAL or NOBLOB")
    assert dst.state(table) == state
    assert rows_of(dst, table) == [(1, 1, b"x"), (2, 2, b"y")]


def test_a_statement_gated_above_the_server_version_is_a_comment(src, pg_dst):
    dst = pg_dst
    table = fresh(src, "id INT PRIMARY KEY, v INT", "gated")
    src.execute(f"INSERT INTO {table} VALUES (1, 1)")
    follow(src, dst, table)
    # The server skips what a version past its own gates; a TRUNCATE read
    # from it would empty the copy.
    src.execute(f"/*!999999 TRUNCATE {table} */ CREATE TABLE {table}_side (id INT)")
    src.execute(f"/*M!999999 ALTER TABLE {table} ADD c INT */ DROP TABLE {table}_side")
    src.execute(f"INSERT INTO {table} VALUES (2, 2)")
    follow(src, dst, table)
    assert rows_of(dst, table) == rows_of(src, table) == [(1, 1), (2, 2)]


def test_a_follow_time_holds_on_a_quiet_log(src, pg_dst, quarry_build_dir):
    import time

    from support import follower

    dst = pg_dst
    table = fresh(src, "id INT PRIMARY KEY, v TEXT", "quiet")
    src.execute(f"INSERT INTO {table} VALUES (1, 'seed')")
    follow(src, dst, table)
    assert follow(src, dst, table)[0] == 0  # nothing new, no follow time: at once
    proc = follower.start(quarry_build_dir, src.url(), dst.url(), table, QUARRY_FOLLOW_SECS="6")
    try:
        time.sleep(2)
        assert proc.poll() is None, proc.communicate()
        src.execute(f"INSERT INTO {table} VALUES (2, 'later')")
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    done, rows, secs = out.split()
    assert (done, rows) == ("done", "1") and float(secs) >= 5.5
    assert rows_of(dst, table) == [(1, "seed"), (2, "later")]


def test_a_login_that_may_not_read_the_log_is_refused_before_the_load(src, pg_dst):
    import secrets

    dst = pg_dst
    table = fresh(src, "id INT PRIMARY KEY, v TEXT", "grant")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    user = f"nolog{next(_seq)}"
    src.passwords[user] = secrets.token_hex(8)
    src.execute(f"CREATE USER {user}@'%' IDENTIFIED BY '{src.passwords[user]}'")
    src.execute(f"GRANT SELECT ON quarry.* TO {user}@'%'")
    src.execute(f"GRANT BINLOG MONITOR ON *.* TO {user}@'%'")
    url = src.url(user)
    with pytest.raises(ValueError) as e:
        quarry().transfer(url, dst.url(), table, mode="log_based")
    message = str(e.value)
    assert message.startswith("log_based: the source is not ready for change capture, and nothing was created at "
                              f"either end: the login '{user}'@'%' may not read the binary log, which needs "
                              f"REPLICATION SLAVE — run GRANT REPLICATION SLAVE ON *.* TO '{user}'@'%'. The server "
                              "said: Access denied"), message
    assert src.passwords[user] not in message
    assert dst.execute("SELECT to_regclass(%s)", (table,)) == [(None,)]
    src.execute(f"GRANT REPLICATION SLAVE ON *.* TO {user}@'%'")
    assert quarry().transfer(url, dst.url(), table, mode="log_based")[0] == 1


THREE = "id INT PRIMARY KEY, a INT, b INT"
DEC = "id INT PRIMARY KEY, c DECIMAL(12,2)"


@pytest.mark.parametrize("columns, seed, statements, message", [
    # Written before the reorder, drained after it: the catalog has only the new order.
    (THREE, "(1, 10, 20)", ["INSERT INTO {t} VALUES (2, 30, 40)", "ALTER TABLE {t} MODIFY a INT AFTER b"],
     "log_based: quarry.{t}: the statement \"ALTER TABLE {t} MODIFY a INT AFTER b\" changed it after changes of "
     "it were written — the table's definition changed at the source after changes still to be applied here "
     "were written"),
    (DEC, "(1, 1.5)", ["INSERT INTO {t} VALUES (2, 1.25)", "ALTER TABLE {t} MODIFY c DECIMAL(14,4)"],
     "log_based: quarry.{t}: column \"c\" is decimal(14,4) in the source catalog, but the binary log wrote it as "
     "type code 246 with metadata 3074 — "),
    # Written after the change: the destination's column would round it.
    (DEC, "(1, 1.5)", ["ALTER TABLE {t} MODIFY c DECIMAL(14,4)", "INSERT INTO {t} VALUES (2, 9.8765)"],
     "log_based: quarry.{t}: column \"c\" is decimal(14,4) at the source now, which the destination's "),
    (THREE, "(1, 10, 20)", ["ALTER TABLE {t} MODIFY a BIGINT", "INSERT INTO {t} VALUES (2, 5000000000, 1)"],
     "log_based: quarry.{t}: column \"a\" is bigint(20) at the source now, which the destination's "),
    (THREE, "(1, 10, 20)", ["ALTER TABLE {t} ADD x INT", "INSERT INTO {t} VALUES (2, 1, 2, 3)"],
     "log_based: quarry.{t}: column \"x\" is new at the source (added or renamed there) — apply the same "
     "change at the destination, or clear the table's state and re-run to bootstrap it"),
    (THREE, "(1, 10, 20)", ["ALTER TABLE {t} RENAME COLUMN b TO bb", "INSERT INTO {t} VALUES (2, 1, 2)"],
     "log_based: quarry.{t}: column \"bb\" is new at the source (added or renamed there)"),
    (THREE, "(1, 10, 20)", ["DROP TABLE {t}", "CREATE TABLE {t} (" + THREE + ")", "INSERT INTO {t} VALUES (7, 7, 7)"],
     "log_based: quarry.{t}: the statement \"DROP TABLE `{t}` /* generated by server */\" dropped, renamed or "
     "created it at the source — "),
])
def test_a_definition_change_between_write_and_drain_fails_before_applying(src, dst, columns, seed, statements,
                                                                           message):
    table = fresh(src, columns, "ddl")
    src.execute(f"INSERT INTO {table} VALUES {seed}")
    follow(src, dst, table)
    before = rows_of(dst, table)
    state = dst.state(table)
    for s in statements:
        src.execute(s.format(t=table))
    for _ in range(2):
        with pytest.raises((ValueError, RuntimeError)) as e:
            follow(src, dst, table)
        assert str(e.value).removeprefix("transfer: ").startswith(message.format(t=table)), str(e.value)
        assert dst.state(table) == state
        assert rows_of(dst, table) == before


# What a column only the destination has is refused with: the log cannot tell
# one dropped at the source from one added at the destination.
DEST_ONLY = ('the destination has column "{}", which the source lacks (dropped at the source, or added at the '
             "destination), and no change carries a value for it — drop that column at the destination and run "
             "again, or clear the table's state and re-run to bootstrap it")


@pytest.mark.parametrize("where", ["added at the destination", "dropped at the source"])
def test_a_column_only_the_destination_has_is_named_with_what_to_do(src, dst, where):
    """Either way the refusal says the destination has a column the source
    lacks, changes nothing, and stores no position; the column dropped at
    the destination as it says, the follow goes on."""
    table = fresh(src, "id INT PRIMARY KEY, v INT, w INT", "destcol")
    src.execute(f"INSERT INTO {table} VALUES (1, 1, 1)")
    follow(src, dst, table)
    if where == "added at the destination":
        dst.execute(f"ALTER TABLE `{table}` ADD COLUMN note TEXT")
        column, kept = "note", "(id, v, w)"
    else:
        src.execute(f"ALTER TABLE {table} DROP COLUMN w")
        column, kept = "w", "(id, v)"
    before, state = rows_of(dst, table), dst.state(table)
    src.execute(f"INSERT INTO {table} {kept} VALUES {(2, 2, 2) if column == 'note' else (2, 2)}")
    with pytest.raises(RuntimeError) as e:
        follow(src, dst, table)
    assert str(e.value) == f"transfer: log_based: quarry.{table}: " + DEST_ONLY.format(column)
    assert (rows_of(dst, table), dst.state(table)) == (before, state)
    dst.execute(f"ALTER TABLE `{table}` DROP COLUMN {column}")
    follow(src, dst, table)
    assert rows_of(dst, table) == [tuple(r) for r in src.execute(f"SELECT * FROM {table} ORDER BY 1")]


def test_a_change_made_at_the_destination_too_is_followed(src, pg_dst):
    dst = pg_dst
    table = fresh(src, DEC, "ddlok")
    src.execute(f"INSERT INTO {table} VALUES (1, 1.5)")
    follow(src, dst, table)
    src.execute(f"ALTER TABLE {table} MODIFY c DECIMAL(14,4)")
    src.execute(f"INSERT INTO {table} VALUES (2, 9.8765)")
    with pytest.raises(RuntimeError):
        follow(src, dst, table)
    dst.execute(f"ALTER TABLE {table} ALTER COLUMN c TYPE numeric(14,4)")
    assert follow(src, dst, table)[0] == 1
    assert [tuple(map(str, r)) for r in rows_of(dst, table)] == [("1", "1.5000"), ("2", "9.8765")]


def test_text_keys_from_postgres_follow_into_mariadb_with_deletes(cdc_src, mariadb):
    # The server's own collation (utf8mb4_unicode_ci) is not the one the
    # loaded table's columns have.
    n = next(_seq)
    table, db = f"tkey{n}", f"tkey{n}"
    mariadb.create_database(db)
    cdc_src.execute(f"CREATE TABLE {table} (k varchar(20) PRIMARY KEY, j varchar(10), v int)")
    cdc_src.execute(f"INSERT INTO {table} VALUES ('a', 'x', 1), ('b', 'y', 2), ('ü', 'z', 3), ('c', 'w', 4)")
    src_url = cdc_src.url(sslmode="disable")
    quarry().transfer(src_url, mariadb.url(db=db), table, mode="log_based")
    cdc_src.execute(f"DELETE FROM {table} WHERE k = 'b'")
    cdc_src.execute(f"UPDATE {table} SET v = 30 WHERE k = 'ü'")
    cdc_src.execute(f"UPDATE {table} SET k = 'd' WHERE k = 'c'")
    quarry().transfer(src_url, mariadb.url(db=db), table, mode="log_based")
    got = mariadb.execute(f"SELECT k, j, v FROM `{db}`.`{table}` ORDER BY v", db=None)
    assert [tuple(r) for r in got] == [("a", "x", 1), ("d", "w", 4), ("ü", "z", 30)]


@pytest.mark.parametrize("column, value, kind", [
    ("f4", "'NaN'", "NaN or Infinity"),
    ("f8", "'-Infinity'", "NaN or Infinity"),
    ("d", "'infinity'", "a date MySQL has no place for"),
    ("d", "'0044-03-15 BC'", "a date MySQL has no place for"),
    ("ts", "'-infinity'", "a date MySQL has no place for"),
    ("tz", "'-infinity'", "a date MySQL has no place for"),
    ("tz", "'10000-01-01 00:00:00+00'", "a date MySQL has no place for"),
])
def test_a_postgres_value_mariadb_cannot_hold_is_refused_naming_it(cdc_src, mariadb, column, value, kind):
    n = next(_seq)
    table, db = f"unheld{n}", f"unheld{n}"
    mariadb.create_database(db)
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, f4 real, f8 float8, d date, ts timestamp, "
                    "tz timestamptz)")
    cdc_src.execute(f"INSERT INTO {table} (id, f4) VALUES (1, 1.5)")
    src_url = cdc_src.url(sslmode="disable")
    quarry().transfer(src_url, mariadb.url(db=db), table, mode="log_based")
    state = mariadb.execute(f"SELECT watermark FROM `{db}`.`_quarry_state`", db=None)
    cdc_src.execute(f"INSERT INTO {table} (id, {column}) VALUES (2, {value})")
    cdc_src.execute(f"UPDATE {table} SET {column} = {value} WHERE id = 1")
    with pytest.raises(RuntimeError) as e:
        quarry().transfer(src_url, mariadb.url(db=db), table, mode="log_based")
    assert f"log_based: {table}.{column} holds {kind}" in str(e.value), str(e.value)
    assert "which MySQL cannot store" in str(e.value)
    assert "clear this table's quarry state on the destination and re-run" in str(e.value)
    assert mariadb.execute(f"SELECT watermark FROM `{db}`.`_quarry_state`", db=None) == state
    assert [tuple(r) for r in mariadb.execute(f"SELECT id, f4 FROM `{db}`.`{table}`", db=None)] == [(1, 1.5)]


def test_the_largest_real_follows_into_mariadb(cdc_src, mariadb):
    n = next(_seq)
    table, db = f"maxreal{n}", f"maxreal{n}"
    mariadb.create_database(db)
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, f4 real)")
    src_url = cdc_src.url(sslmode="disable")
    quarry().transfer(src_url, mariadb.url(db=db), table, mode="log_based")
    cdc_src.execute(f"INSERT INTO {table} VALUES (1, '3.4028235e38'), (2, '-3.4028235e38'), (3, '1.17549435e-38')")
    assert quarry().transfer(src_url, mariadb.url(db=db), table, mode="log_based")[0] == 3
    got = [tuple(r) for r in mariadb.execute(f"SELECT id, CAST(f4 AS DOUBLE) FROM `{db}`.`{table}` ORDER BY id",
                                             db=None)]
    import struct
    want = [struct.unpack("f", struct.pack("f", v))[0] for v in (3.4028235e38, -3.4028235e38, 1.17549435e-38)]
    assert [r[0] for r in got] == [1, 2, 3]
    for (_, g), w in zip(got, want):
        assert struct.unpack("f", struct.pack("f", g))[0] == w


MATRIX = """id INT NOT NULL, k VARCHAR(8) NOT NULL, i8 TINYINT, u32 INT UNSIGNED, i64 BIGINT,
    u64 BIGINT UNSIGNED, dec20 DECIMAL(20,6), f FLOAT, dbl DOUBLE, d DATE, dt DATETIME(6), ts TIMESTAMP(3) NULL,
    tm TIME(6), y YEAR, bt BIT(12), bn BINARY(4), vb VARBINARY(16), bl BLOB, en ENUM('a', 'b c'),
    st SET('x', 'y', 'z'), txt TEXT, js JSON, PRIMARY KEY (id, k)"""


def random_values(rng) -> str:
    def maybe(v):
        return "NULL" if rng.random() < 0.15 else v

    return ", ".join([
        maybe(str(rng.randint(-128, 127))),
        maybe(str(rng.randint(0, 2**32 - 1))),
        maybe(str(rng.randint(-2**63, 2**63 - 1))),
        maybe(str(rng.randint(0, 2**64 - 1))),
        maybe(f"{rng.randint(-10**14 + 1, 10**14 - 1)}.{rng.randint(0, 999999):06d}"),
        maybe(rng.choice(["1.5", "-0.25", "3.4e38", "1e-30", "0"])),
        maybe(rng.choice(["1.0000000000000002", "-2.5e300", "5e-324", "0.1"])),
        maybe(rng.choice(["'0000-00-00'", "'2024-00-00'", "'2024-05-00'", "'1000-01-01'", "'9999-12-31'",
                          "'2024-02-29'"])),
        maybe(rng.choice(["'0000-00-00 00:00:00'", "'2024-00-10 10:00:00'", "'2024-01-02 03:04:05.123456'",
                          "'9999-12-31 23:59:59.999999'"])),
        maybe(rng.choice(["'0000-00-00 00:00:00'", "'1970-01-01 00:00:01'", "'2038-01-19 03:14:07.999'",
                          "'2024-06-01 12:00:00.5'"])),
        maybe(rng.choice(["'-838:59:59'", "'00:00:00'", "'-00:00:00.000001'", "'12:30:00.5'"])),
        maybe(rng.choice(["1901", "2155", "0", "2024"])),
        maybe(f"b'{rng.randint(0, 4095):b}'"),
        maybe(rng.choice(["x'00FF0A00'", "x''", "x'41'"])),
        maybe(rng.choice(["x'5C4E00'", "x''", "x'FF'"])),
        maybe(rng.choice(["x'000102FF'", "REPEAT('b', 3000)", "x''"])),
        maybe(rng.choice(["'a'", "'b c'"])),
        maybe(rng.choice(["'x,z'", "''", "'x,y,z'"])),
        maybe(rng.choice(["'a\\tb😀é''q'", "''", "'line\\nbreak \\\\ back'"])),
        maybe(rng.choice(["'{\"k\": [1, \"é\"], \"n\": null}'", "'[]'", "'\"s\"'"])),
    ])


def random_work(src, table, rng, transactions: int, truncate: bool = False) -> None:
    with src.connect() as c, c.cursor() as cur:
        cur.execute("SET SESSION sql_mode = ''")
        for t in range(transactions):
            cur.execute("BEGIN")
            for _ in range(rng.randint(1, 6)):
                op = rng.random()
                if op < 0.45:
                    cur.execute(f"INSERT IGNORE INTO {table} VALUES ({rng.randint(0, 300)}, "
                                f"'{rng.choice('abc')}{rng.randint(0, 9)}', {random_values(rng)})")
                elif op < 0.65:
                    cur.execute(f"UPDATE {table} SET i8 = {rng.randint(-5, 5)}, d = "
                                f"{rng.choice(['NULL', chr(39) + '0000-00-00' + chr(39), chr(39) + '2020-01-01' + chr(39)])}"
                                f" WHERE id % 7 = {rng.randint(0, 6)}")
                elif op < 0.8:
                    # A key change, onto a key that may be free or deleted in the same transaction.
                    cur.execute(f"UPDATE IGNORE {table} SET id = id + 1000, k = 'moved' WHERE id = {rng.randint(0, 300)}")
                else:
                    cur.execute(f"DELETE FROM {table} WHERE id % 11 = {rng.randint(0, 10)} LIMIT 3")
            cur.execute("ROLLBACK" if rng.random() < 0.2 else "COMMIT")
            if truncate and t == transactions // 2:
                cur.execute(f"TRUNCATE {table}")


def test_a_random_workload_converges_to_the_bulk_load(src, dst):
    import random
    import threading

    rng = random.Random(50)
    table = fresh(src, MATRIX, "conv")
    random_work(src, table, rng, 150)
    stop = threading.Event()
    wrng = random.Random(51)

    def writer():
        while not stop.is_set():
            random_work(src, table, wrng, 5)

    t = threading.Thread(target=writer)
    t.start()
    try:
        follow(src, dst, table)  # the bootstrap, under writes
        follow(src, dst, table)
    finally:
        stop.set()
        t.join()
    for round_ in range(3):
        random_work(src, table, rng, 60, truncate=round_ == 1)
        follow(src, dst, table)
    quarry().transfer(src.url(), dst.url(), table, dest_table=f"{table}_bulk")
    followed = rows_of(dst, table, "id, k")
    bulk = rows_of(dst, f"{table}_bulk", "id, k")
    assert len(followed) == len(bulk) == src.execute(f"SELECT COUNT(*) FROM {table}")[0][0]
    for f_row, b_row in zip(followed, bulk):
        assert f_row == b_row


def test_column_names_the_log_carries_are_matched_with_the_catalog(src, pg_dst):
    dst = pg_dst
    table = fresh(src, THREE, "named")
    src.execute(f"INSERT INTO {table} VALUES (1, 10, 20)")
    follow(src, dst, table)
    src.execute("SET GLOBAL binlog_row_metadata = 'FULL'")
    try:
        as_session(src, [f"INSERT INTO {table} VALUES (2, 30, 40)"])
        for change in ("a b2 INT", "b a INT", "b2 b INT"):
            src.execute(f"ALTER TABLE {table} CHANGE {change}")
        with pytest.raises(ValueError) as e:
            follow(src, dst, table)
    finally:
        src.execute("SET GLOBAL binlog_row_metadata = 'MINIMAL'")
    assert str(e.value).startswith(f"log_based: quarry.{table}: the binary log names column 2 \"a\" where the "
                                   "source catalog has \"b\" — the table's definition changed at the source")
    assert rows_of(dst, table) == [(1, 10, 20)]


def test_definition_statements_that_leave_the_columns_be_are_followed(src, pg_dst):
    dst = pg_dst
    table = fresh(src, THREE, "noop")
    src.execute(f"INSERT INTO {table} VALUES (1, 10, 20)")
    follow(src, dst, table)
    # Written before a statement that changes nothing of the table.
    src.execute(f"INSERT INTO {table} VALUES (2, 30, 40)")
    src.execute(f"CREATE TABLE IF NOT EXISTS {table} ({THREE})")
    src.execute(f"INSERT INTO {table} VALUES (3, 50, 60)")
    follow(src, dst, table)
    assert rows_of(dst, table) == rows_of(src, table)
    # Where the log names the columns of every change, a definition
    # statement after them is no reason to stop.
    src.execute("SET GLOBAL binlog_row_metadata = 'FULL'")
    try:
        as_session(src, [f"UPDATE {table} SET b = b + 1"])
        src.execute(f"ALTER TABLE {table} ADD INDEX ({'a'})")
        as_session(src, [f"INSERT INTO {table} VALUES (4, 70, 80)"])
        follow(src, dst, table)
    finally:
        src.execute("SET GLOBAL binlog_row_metadata = 'MINIMAL'")
    assert rows_of(dst, table) == rows_of(src, table)


def log_statements(src, since) -> list[str]:
    """The texts of the QUERY events the source logged from `since` (a SHOW
    MASTER STATUS row) on."""
    return [r[5] for r in src.execute(f"SHOW BINLOG EVENTS IN '{since[0]}' FROM {since[1]}") if r[2] == "Query"]


@pytest.mark.parametrize("engine, work, logged", [
    # A table that cannot roll back keeps what a rolled-back transaction did
    # to it, and the server logs that on its own, committed.
    ("MyISAM", ["BEGIN", "INSERT INTO {inno} VALUES (1)", "INSERT INTO {t} VALUES (2, 2)",
                "UPDATE {t} SET v = 10 WHERE id = 1", "ROLLBACK"], None),
    ("Aria", ["BEGIN", "INSERT INTO {inno} VALUES (1)", "DELETE FROM {t} WHERE id = 1",
              "INSERT INTO {t} VALUES (2, 2)", "ROLLBACK"], None),
    # A transaction that made a temporary table, or an XA transaction that
    # changed a table that cannot roll back, is logged with the changes it
    # undid, then ROLLBACK.
    ("InnoDB", ["BEGIN", "INSERT INTO {t} VALUES (2, 2)", "UPDATE {t} SET v = 10 WHERE id = 1",
                "CREATE TEMPORARY TABLE {t}_tmp (a INT)", "ROLLBACK"], "ROLLBACK"),
    ("InnoDB", ["XA START '{t}'", "INSERT INTO {t} VALUES (2, 2)", "INSERT INTO {isam} VALUES (1)",
                "XA END '{t}'", "XA ROLLBACK '{t}'"], "ROLLBACK"),
    # Once a transaction changed a table that cannot roll back, a ROLLBACK TO
    # is logged after the changes it undid.
    ("InnoDB", ["BEGIN", "INSERT INTO {t} VALUES (2, 2)", "SAVEPOINT a", "INSERT INTO {isam} VALUES (1)",
                "INSERT INTO {t} VALUES (3, 3)", "SAVEPOINT `b`", "UPDATE {t} SET v = 10 WHERE id = 1",
                "ROLLBACK TO b", "DELETE FROM {t} WHERE id = 2", "ROLLBACK WORK TO SAVEPOINT A",
                "INSERT INTO {t} VALUES (4, 4)", "COMMIT"], "ROLLBACK TO `A`"),
    # One to a savepoint set before the log saw the transaction is logged as
    # a ROLLBACK, and what follows as a transaction of its own.
    ("InnoDB", ["BEGIN", "SAVEPOINT a", "INSERT INTO {isam} VALUES (1)", "INSERT INTO {t} VALUES (2, 2)",
                "ROLLBACK TO a", "INSERT INTO {t} VALUES (3, 3)", "COMMIT"], "ROLLBACK"),
])
def test_a_transaction_rolled_back_at_the_source_is_followed_as_the_source_kept_it(src, dst, engine, work, logged):
    n = next(_seq)
    table, inno, isam = f"undo{n}", f"undo{n}_inno", f"undo{n}_isam"
    src.execute(f"CREATE TABLE {table} (id INT PRIMARY KEY, v INT) ENGINE={engine}")
    src.execute(f"CREATE TABLE {inno} (id INT PRIMARY KEY) ENGINE=InnoDB")
    src.execute(f"CREATE TABLE {isam} (id INT PRIMARY KEY) ENGINE=MyISAM")
    src.execute(f"INSERT INTO {table} VALUES (1, 1)")
    follow(src, dst, table)
    since = src.execute("SHOW MASTER STATUS")[0]
    as_session(src, [s.format(t=table, inno=inno, isam=isam) for s in work])
    if logged is not None:
        assert logged in log_statements(src, since)
    src.execute(f"INSERT INTO {table} VALUES (9, 9)")
    follow(src, dst, table)
    assert rows_of(dst, table) == rows_of(src, table)
    assert position_of(dst, table) == settled_head(src)


def test_rolled_back_transactions_of_other_tables_leave_a_follow_be(src, pg_dst, quarry_build_dir):
    dst = pg_dst
    table = fresh(src, "id INT PRIMARY KEY, v INT", "besides")
    side = fresh(src, "id INT PRIMARY KEY, v INT", "side")
    src.execute(f"INSERT INTO {table} VALUES (1, 1)")
    follow(src, dst, table)
    undone = ["BEGIN", f"INSERT INTO {side} VALUES (1, 1)", f"CREATE TEMPORARY TABLE {side}_tmp (a INT)",
              "ROLLBACK"]
    src.execute(f"INSERT INTO {table} VALUES (2, 2)")
    as_session(src, undone)
    src.execute(f"INSERT INTO {table} VALUES (3, 3)")
    since = src.execute("SHOW MASTER STATUS")[0]
    # The log ends in a rolled-back transaction: the call ends there.
    as_session(src, undone)
    assert log_statements(src, since)[-1] == "ROLLBACK"
    with follower.running(quarry_build_dir, src.url(), dst.url(), table) as proc:
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert out.split()[:2] == ["done", "2"]
    assert rows_of(dst, table) == rows_of(src, table) == [(1, 1), (2, 2), (3, 3)]
    assert position_of(dst, table) == settled_head(src)


def test_a_transaction_in_parts_that_rolls_back_fails_until_the_table_is_loaded_again(src, dst, monkeypatch):
    """A rolled-back transaction that a follow's first window sends in parts,
    whatever QUARRY_TX_BUF_BYTES: refused before anything of it is kept, and
    the remedy the message gives loads the table equal to the source."""
    table = fresh(src, "id INT NOT NULL PRIMARY KEY, v VARCHAR(200)", "bigundo")
    src.execute(f"INSERT INTO {table} VALUES (0, 'seed')")
    follow(src, dst, table)
    state = dst.state(table)
    as_session(src, ["BEGIN", f"INSERT INTO {table} SELECT seq, REPEAT('x', 150) FROM seq_1_to_30000",
                     f"CREATE TEMPORARY TABLE {table}_tmp (a INT)", "ROLLBACK"])
    src.execute(f"INSERT INTO {table} VALUES (1, 'after')")
    for buffer in (1 << 20, 1 << 30):
        monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(buffer))
        with pytest.raises(ValueError) as e:
            follow(src, dst, table)
        assert str(e.value) == (
            f"log_based: quarry.{table}: a transaction whose first changes had already gone to the destination in "
            "parts (a large one, or one among a follow's first or last windows, which are smaller) ended without "
            "its commit in the binary log; nothing of it was kept, and the follow cannot pass over it. Clear this "
            "table's quarry state on the destination and re-run, which loads it afresh.")
        assert dst.state(table) == state
        assert rows_of(dst, table) == [(0, "seed")]
    dst.execute("DELETE FROM _quarry_state WHERE dest_table = %s", (table,))
    follow(src, dst, table)
    assert rows_of(dst, table) == rows_of(src, table) == [(0, "seed"), (1, "after")]
    src.execute(f"INSERT INTO {table} VALUES (2, 'next')")
    assert follow(src, dst, table)[0] == 1
    assert rows_of(dst, table) == rows_of(src, table)
