"""Windows into MariaDB through the tables the destination makes for them:
the final images' table, the working copy of a table with a unique index
besides its key, the tables of a transaction applied in parts and the
staging tables of a window's statements. Each holds exactly the values put
into it, whatever the destination's defaults, and the names of their own
columns are none a column of the table could have."""
from __future__ import annotations

import itertools

import pytest

from support.engine import quarry

_seq = itertools.count()

# A NULL put into a TIMESTAMP column declared without NULL stores the
# current time where explicit_defaults_for_timestamp is off.
TN = "CREATE TABLE {t} (id int PRIMARY KEY, code int, ts timestamp(6) NULL DEFAULT NULL, v varchar(20))"

# The windows, as statements at the source ("{t}": the table), over rows 1
# to 3 (1 and 2 with ts NULL) and a unique index on code at the
# destination: final images through their working table; a transaction in
# parts through the working copy, taking a swap of two codes and changes to
# rows whose ts is NULL beside rows enough to fill several parts.
WINDOWS = {
    "final images": [
        "INSERT INTO {t} VALUES (4, 40, NULL, 'four')",
        "UPDATE {t} SET v = 'two!' WHERE id = 2",
    ],
    "a transaction in parts": [
        "START TRANSACTION",
        "INSERT INTO {t} SELECT seq, seq * 10, IF(seq % 2, NULL, TIMESTAMP'2024-02-03 04:05:06.5' + INTERVAL seq "
        "SECOND), CONCAT('r', seq) FROM seq_100_to_40000",
        "UPDATE {t} SET code = 30 WHERE id = 1",
        "UPDATE {t} SET code = 10, v = 'three!' WHERE id = 3",
        "UPDATE {t} SET v = 'two!' WHERE id = 2",
        "UPDATE {t} SET v = CONCAT(v, '!') WHERE id % 1000 = 1",
        "DELETE FROM {t} WHERE id % 7 = 0",
        "COMMIT",
    ],
}


def rows_of(srv, table: str, db: str | None = None) -> list[tuple]:
    kw = {} if db is None else {"db": db}
    return [tuple(r) for r in srv.execute(f"SELECT id, code, ts, v FROM `{table}` ORDER BY id", **kw)]


@pytest.mark.parametrize("window", list(WINDOWS))
def test_a_null_timestamp_stays_null_through_every_working_table(my_src, mariadb_dst, monkeypatch, capfd, window):
    """MariaDB into MariaDB, under the older defaults and the newer: rows
    whose nullable TIMESTAMP is NULL, inserted and changed in a window that
    goes through the destination's working tables (a unique index besides
    the key keeps the window's rows from going straight in), keep it NULL,
    and every other value as the source has it."""
    src, dst = my_src, mariadb_dst
    t = f"tn{next(_seq)}"
    dst.create_database(t)
    src.execute(TN.format(t=t))
    src.execute(f"INSERT INTO {t} VALUES (1, 10, NULL, 'one'), (2, 20, NULL, 'two'), "
                "(3, 30, '2024-05-06 07:08:09.123456', 'three')")
    src_url, dst_url = src.url(), dst.url(db=t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    dst.execute(f"ALTER TABLE `{t}` ADD UNIQUE KEY code_u (code)", db=t)

    with src.connect() as c, c.cursor() as cur:
        for statement in WINDOWS[window]:
            cur.execute(statement.format(t=t))
    parts = window == "a transaction in parts"
    if parts:
        monkeypatch.setenv("QUARRY_TX_BUF_BYTES", str(1 << 20))
        monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    if parts:
        err = capfd.readouterr().err
        assert err.count("[log_based] window=") >= 2, err[-3000:]
    assert rows_of(dst, t, db=t) == rows_of(src, t)


# The names the working tables give columns of their own: the marker the
# working copy's table of keys once had, and the fields of the staging
# tables of a window's statements (a patch's place, old and new key parts,
# values, a key change's mark).
OWN_NAMES = ["seen", "s", "k0", "o0", "c0", "c1", "w"]


@pytest.mark.parametrize("key", OWN_NAMES)
def test_a_key_column_named_like_a_working_tables_own_column_follows(cdc_src, mariadb, key):
    """PostgreSQL into MariaDB, with a unique index on code added at the
    destination: a window that swaps two codes, moves a key and deletes a
    row, each leaving an out-of-line value unchanged, goes through the
    working copy and the staging tables of its statements, whatever the key
    column is named."""
    src = cdc_src
    t = f"sk{next(_seq)}"
    k = f'"{key}"'
    mariadb.create_database(t)
    src.execute(f"CREATE TABLE {t} ({k} bigint PRIMARY KEY, code int, big text)")
    src.execute(f"ALTER TABLE {t} ALTER COLUMN big SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {t} SELECT g, g * 10, repeat(md5(g::text), 100) FROM generate_series(1, 4) g")
    src_url, dst_url = src.url(sslmode="disable"), mariadb.url(db=t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    mariadb.execute(f"ALTER TABLE `{t}` ADD UNIQUE KEY code_u (code)", db=t)

    src.execute(f"BEGIN; UPDATE {t} SET code = 20 WHERE {k} = 1; UPDATE {t} SET code = 10 WHERE {k} = 2; "
                f"UPDATE {t} SET {k} = 30, code = 300 WHERE {k} = 3; DELETE FROM {t} WHERE {k} = 4; COMMIT")
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert mariadb.execute(f"SELECT `{key}`, code, md5(big) FROM `{t}` ORDER BY 1", db=t) == \
        [tuple(r) for r in src.execute(f"SELECT {k}, code, md5(big) FROM {t} ORDER BY 1")]
