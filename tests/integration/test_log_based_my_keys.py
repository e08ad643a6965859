"""Following into MariaDB keys that its collations could take as one: 'A'
beside 'a', 'é' beside 'e', 'a ' beside 'a'. A follow's first load makes a
PostgreSQL source's text key compare bytes; a table whose key compares more
loosely than the source is refused before anything of it is applied, by the
call's start or by the window that finds it, with an ALTER TABLE that works
as printed. A MariaDB source's key keeps its own collation."""
from __future__ import annotations

import itertools

import pytest

from support import follower
from support.engine import quarry

_seq = itertools.count()

LOOSE = "utf8mb4_general_ci"


def dest_rows(mariadb, db: str, table: str) -> list[tuple]:
    return sorted(tuple(r) for r in mariadb.execute(f"SELECT k, code, big FROM `{table}`", db=db))


def src_rows(src, table: str) -> list[tuple]:
    return sorted(tuple(r) for r in src.execute(f"SELECT k, code, big FROM {table}"))


def watermark(mariadb, db: str, table: str) -> int:
    return int(mariadb.execute("SELECT watermark FROM _quarry_state WHERE dest_table = %s AND source_id NOT LIKE "
                               "'server-identity:%%'", (table,), db=db)[0][0])


def key_collation(mariadb, db: str, table: str, column: str = "k") -> str:
    return mariadb.execute("SELECT collation_name FROM information_schema.columns WHERE table_schema = %s AND "
                           "table_name = %s AND column_name = %s", (db, table, column), db=None)[0][0]


def remedy_of(message: str) -> str:
    assert " with ALTER TABLE " in message, message
    return message.split(" with ", 1)[1].removesuffix(" and run again.")


def bootstrapped(src, mariadb, key_type: str = "varchar(20)") -> tuple[str, str, str]:
    """Rows 'a', 'b' and 'e' with an out-of-line value each, bootstrapped into
    a MariaDB database of the table's name; the name and the two URLs."""
    t = f"keys{next(_seq)}"
    mariadb.create_database(t)
    src.execute(f"CREATE TABLE {t} (k {key_type} PRIMARY KEY, code int, big text)")
    src.execute(f"ALTER TABLE {t} ALTER COLUMN big SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {t} VALUES ('a', 10, repeat('a', 3000)), ('b', 20, repeat('b', 3000)), "
                "('e', 30, repeat('e', 3000))")
    src_url, dst_url = src.url(sslmode="disable"), mariadb.url(db=t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    return t, src_url, dst_url


# A new key the server's default collation takes as an old one, in a window
# of its own row image (REPLACE, the table having no unique index besides its
# key) or beside an update that leaves the out-of-line value unchanged (a
# working copy, under the unique index the destination has besides the key).
WAYS = {
    "replace": "INSERT INTO {t} VALUES ({v}, 40, 'new')",
    "working copy": "BEGIN; INSERT INTO {t} VALUES ({v}, 40, 'new'); UPDATE {t} SET code = 21 WHERE k = 'b'; COMMIT",
}


@pytest.mark.parametrize("value", ["'A'", "'a '", "'é'"], ids=["case", "trailing space", "accent"])
@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("made", ["first load", "older build"])
def test_a_key_equal_to_another_under_a_loose_collation_never_takes_its_row(cdc_src, mariadb, value, way, made):
    """Made by the first load, the key compares bytes: the new row lands
    beside the old one, and a delete of either leaves the other. Made with
    the server's case- and accent-insensitive PAD SPACE collation (as an
    older build made it), the call is refused before anything of it is
    applied, naming the column, its collation and the ALTER TABLE that makes
    it compare as the source does; run as printed, the next call follows
    exactly."""
    src = cdc_src
    table, src_url, dst_url = bootstrapped(src, mariadb)
    db = table
    assert key_collation(mariadb, db, table) == "utf8mb4_nopad_bin"
    if way == "working copy":
        mariadb.execute(f"ALTER TABLE `{table}` ADD UNIQUE KEY code_u (code)", db=db)
    if made == "older build":
        mariadb.execute(f"ALTER TABLE `{table}` MODIFY k varchar(20) COLLATE {LOOSE} NOT NULL", db=db)
    src.execute(WAYS[way].format(t=table, v=value))

    if made == "older build":
        before, mark = dest_rows(mariadb, db, table), watermark(mariadb, db, table)
        with pytest.raises(ValueError) as e:
            quarry().transfer(src_url, dst_url, table, mode="log_based")
        message = str(e.value)
        assert message.startswith(
            f"log_based: {table}: the destination compares key column `k` under {LOOSE}, where the source tells "
            "keys apart by their bytes: keys the source holds apart (in letter case, accents or trailing spaces) "
            "would meet in one row there, and a change of one would replace or delete the other's. Nothing was "
            "applied. Make the key compare as the source does with "), message
        remedy = remedy_of(message)
        assert remedy == (f"ALTER TABLE `{db}`.`{table}` MODIFY `k` varchar(20) CHARACTER SET utf8mb4 COLLATE "
                          "utf8mb4_nopad_bin NOT NULL"), remedy
        assert dest_rows(mariadb, db, table) == before
        assert watermark(mariadb, db, table) == mark
        mariadb.execute(remedy, db=db)

    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert dest_rows(mariadb, db, table) == src_rows(src, table)
    assert len(dest_rows(mariadb, db, table)) == 4
    src.execute(f"DELETE FROM {table} WHERE k = 'a'")
    src.execute(f"DELETE FROM {table} WHERE k = 'e'")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert dest_rows(mariadb, db, table) == src_rows(src, table)
    assert len(dest_rows(mariadb, db, table)) == 2


def test_a_char_key_arrives_padded_and_follows_exactly(cdc_src, mariadb):
    """A char(n) key reaches the destination padded to its length, by the
    first load and by the stream alike, so the source's one key is one row
    there and 'A' stays apart from 'a'."""
    src = cdc_src
    table, src_url, dst_url = bootstrapped(src, mariadb, "char(3)")
    db = table
    src.execute(f"INSERT INTO {table} VALUES ('A', 40, 'new'), ('é', 50, 'accent')")
    src.execute(f"UPDATE {table} SET code = 11 WHERE k = 'a'")
    src.execute(f"DELETE FROM {table} WHERE k = 'e'")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    got = dest_rows(mariadb, db, table)
    assert [r[:2] for r in got] == [("A  ", 40), ("a  ", 11), ("b  ", 20), ("é  ", 50)]
    assert got == src_rows(src, table)


@pytest.mark.parametrize("way", WAYS)
def test_a_key_loosened_while_the_follow_runs_takes_no_window(cdc_src, mariadb, quarry_build_dir, way):
    """Each window reads the key's collation in the statement that holds the
    table for it, whichever way it goes: a key made case-insensitive while a
    follow runs fails the next window, nothing of it applied; the ALTER TABLE
    it names, run as printed, lets the next call follow exactly."""
    src = cdc_src
    table, src_url, dst_url = bootstrapped(src, mariadb)
    db = table
    if way == "working copy":
        mariadb.execute(f"ALTER TABLE `{table}` ADD UNIQUE KEY code_u (code)", db=db)
    src.execute(f"UPDATE {table} SET code = 11 WHERE k = 'a'")
    with follower.running(quarry_build_dir, src_url, dst_url, table, QUARRY_FOLLOW_SECS="30") as proc:
        follower.wait_while_running(
            proc, lambda: mariadb.execute(f"SELECT code FROM `{table}` WHERE k = 'a'", db=db) == [(11,)],
            "the first change never landed")
        mariadb.execute(f"ALTER TABLE `{table}` MODIFY k varchar(20) COLLATE {LOOSE} NOT NULL", db=db)
        before, mark = dest_rows(mariadb, db, table), watermark(mariadb, db, table)
        src.execute(WAYS[way].format(t=table, v="'A'"))
        out, err = proc.communicate(timeout=60)
    assert proc.returncode != 0, out + err
    said = (f"log_based: {table}: the destination compares key column `k` under {LOOSE}, where the source tells "
            "keys apart by their bytes: keys the source holds apart (in letter case, accents or trailing spaces) "
            "would meet in one row there, and a change of one would replace or delete the other's. Nothing of the "
            "window was applied. Make the key compare as the source does with ALTER TABLE ")
    assert said in err, err[-3000:]
    assert dest_rows(mariadb, db, table) == before
    assert watermark(mariadb, db, table) == mark

    line = next(line for line in err.splitlines() if said in line)
    mariadb.execute(remedy_of(line[line.index("log_based: "):]), db=db)
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert dest_rows(mariadb, db, table) == src_rows(src, table)


def test_a_mariadb_source_key_keeps_its_collation_and_is_held_to_it(my_src, mariadb):
    """A case-sensitive key of a MariaDB source keeps its collation at the
    destination, where 'A' follows beside 'a'; loosened there, the next call
    is refused with the ALTER TABLE that gives it back the source's
    collation, which run as printed lets the call after it follow exactly."""
    table = f"mykeys{next(_seq)}"
    db = table
    mariadb.create_database(db)
    my_src.execute(f"CREATE TABLE {table} (k varchar(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL "
                   "PRIMARY KEY, code int, big text)")
    my_src.execute(f"INSERT INTO {table} VALUES ('a', 10, 'x'), ('b', 20, 'y')")
    src_url, dst_url = my_src.url(), mariadb.url(db=db)
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert key_collation(mariadb, db, table) == "utf8mb4_bin"

    def source_rows() -> list[tuple]:
        return sorted(tuple(r) for r in my_src.execute(f"SELECT k, code, big FROM {table}"))

    my_src.execute(f"INSERT INTO {table} VALUES ('A', 30, 'z')")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert dest_rows(mariadb, db, table) == source_rows()
    assert len(source_rows()) == 3
    my_src.execute(f"DELETE FROM {table} WHERE k = 'A'")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert dest_rows(mariadb, db, table) == source_rows()

    mariadb.execute(f"ALTER TABLE `{table}` MODIFY k varchar(20) COLLATE {LOOSE} NOT NULL DEFAULT 'q' "
                    "COMMENT 'the key'", db=db)
    my_src.execute(f"INSERT INTO {table} VALUES ('A', 40, 'w')")
    before = dest_rows(mariadb, db, table)
    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst_url, table, mode="log_based")
    message = str(e.value)
    assert message.startswith(f"log_based: {table}: the destination compares key column `k` under {LOOSE}, where "
                              "the source tells keys apart under utf8mb4_bin: "), message
    remedy = remedy_of(message)
    assert remedy == (f"ALTER TABLE `{db}`.`{table}` MODIFY `k` varchar(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin "
                      "NOT NULL DEFAULT 'q' COMMENT 'the key'"), remedy
    assert dest_rows(mariadb, db, table) == before
    mariadb.execute(remedy, db=db)
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert dest_rows(mariadb, db, table) == source_rows()
    assert len(source_rows()) == 3
    assert key_collation(mariadb, db, table) == "utf8mb4_bin"


def test_a_key_that_is_not_text_at_the_source_is_not_held_to_a_collation(cdc_src, mariadb):
    """A uuid arrives in one canonical text per value, which no collation
    takes as another's: its column made case-insensitive (as an older build
    made it) still follows."""
    src = cdc_src
    table = f"ukeys{next(_seq)}"
    db = table
    mariadb.create_database(db)
    src.execute(f"CREATE TABLE {table} (u uuid PRIMARY KEY, code int)")
    src.execute(f"INSERT INTO {table} VALUES ('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 1)")
    src_url, dst_url = src.url(sslmode="disable"), mariadb.url(db=db)
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    mariadb.execute(f"ALTER TABLE `{table}` MODIFY u char(36) COLLATE {LOOSE} NOT NULL", db=db)
    src.execute(f"INSERT INTO {table} VALUES ('A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A12', 2)")
    src.execute(f"UPDATE {table} SET code = 10 WHERE code = 1")
    quarry().transfer(src_url, dst_url, table, mode="log_based")
    assert sorted(tuple(r) for r in mariadb.execute(f"SELECT u, code FROM `{table}`", db=db)) == \
        sorted((str(u), c) for u, c in src.execute(f"SELECT u, code FROM {table}"))
