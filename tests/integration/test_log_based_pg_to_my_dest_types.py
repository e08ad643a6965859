"""Change capture from PostgreSQL into a MariaDB table whose column an
administrator changed after the first load. A column that holds every value
the source's column can (compressed, a wider number, a longer text) follows
on; any other is refused before the window applies, naming the destination's
column, what it is and what a load makes of the source's column, with the
ALTER TABLE that makes it fit, which works as printed."""
from __future__ import annotations

import itertools
import re

import pytest

from support.engine import quarry
from support.fixtures_log_based import drop_slots

_seq = itertools.count()

TABLE = "CREATE TABLE {t} (id int PRIMARY KEY, name text, n int, v varchar(20))"

# The destination's change, and the type a load makes of the source's column
# where the change is refused (None: it follows on).
CHANGES = {
    "longtext made text": ("name", "TEXT", "LONGTEXT"),
    "int made smallint": ("n", "SMALLINT", "INT"),
    "varchar made shorter": ("v", "VARCHAR(10)", "VARCHAR(20)"),
    "longtext compressed": ("name", "LONGTEXT COMPRESSED", None),
    "varchar compressed": ("v", "VARCHAR(20) COMPRESSED", None),
    "int made bigint": ("n", "BIGINT", None),
    "varchar made longer": ("v", "VARCHAR(40)", None),
    "varchar made text": ("v", "TEXT", None),
}


def rows(srv, table: str, **kw) -> list[tuple]:
    return [tuple(r) for r in srv.execute(f"SELECT id, md5(name), n, v FROM {table} ORDER BY id", **kw)]


def column(mariadb, db: str, t: str, name: str) -> tuple:
    return mariadb.execute("SELECT column_type, collation_name FROM information_schema.columns WHERE "
                           "table_schema = %s AND table_name = %s AND column_name = %s", (db, t, name), db=None)[0]


@pytest.mark.parametrize("change", list(CHANGES))
def test_a_column_changed_at_the_destination_follows_or_is_refused_with_the_statement_that_fits(cdc_src, mariadb,
                                                                                               change):
    name, made, loaded = CHANGES[change]
    src = cdc_src
    t = f"desttype{next(_seq)}"
    mariadb.create_database(t)
    src.execute(TABLE.format(t=t))
    src.execute(f"ALTER TABLE {t} ALTER COLUMN name SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {t} SELECT g, repeat(md5(g::text), 100), g, 'v' || g FROM generate_series(1, 5) g")
    src_url, dst_url = src.url(sslmode="disable"), mariadb.url(db=t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    loaded_as = column(mariadb, t, t, name)
    mariadb.execute(f"ALTER TABLE `{t}` MODIFY `{name}` {made}", db=t)
    now, collation = column(mariadb, t, t, name)

    # A new row, an update that keeps the out-of-line value, and a delete.
    src.execute(f"INSERT INTO {t} VALUES (6, repeat('x', 5000), 6, 'new')")
    src.execute(f"UPDATE {t} SET n = n + 100, v = 'kept' WHERE id = 2")
    src.execute(f"DELETE FROM {t} WHERE id = 3")
    if loaded is not None:
        with pytest.raises(RuntimeError) as refused:
            quarry().transfer(src_url, dst_url, t, mode="log_based")
        message = str(refused.value)
        declared = loaded + (f" CHARACTER SET utf8mb4 COLLATE {collation}" if collation else "") + " NULL"
        statement = f"ALTER TABLE `{t}`.`{t}` MODIFY `{name}` {declared}"
        assert message.endswith(
            f"log_based: public.{t}: the destination's column \"{name}\" is {now}, where a load of the source's "
            f"column makes {loaded} — make the destination fit with {statement} and run again, or clear the "
            "table's state and re-run to bootstrap it"), message
        printed = re.search(r"make the destination fit with (ALTER TABLE .*) and run again", message).group(1)
        mariadb.execute(printed, db=t)
    quarry().transfer(src_url, dst_url, t, mode="log_based")
    assert rows(mariadb, f"`{t}`", db=t) == rows(src, t)
    assert column(mariadb, t, t, name)[0] == (now if loaded is None else loaded_as[0])
    drop_slots(src)
