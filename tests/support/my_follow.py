"""The two destinations of a follow from a MariaDB source, as its tests use
either: the URL to follow into, statements in MariaDB's quoting (a
PostgreSQL destination reads `name` as "name"), and the table's state rows.
Beside them the follow itself, the follow that waits out the claim of a run
that was killed, and the small helpers the tests of such follows share."""
from __future__ import annotations

import itertools
import time

import pytest

from support import mariadb as mymod
from support.engine import quarry


class PgDst:
    kind = "pg"
    # The _quarry_state columns state() reads.
    state_columns = "source_id, watermark"

    def __init__(self, srv):
        self.srv = srv

    def url(self, host: str | None = None) -> str:
        return self.srv.url(sslmode="disable", host=host)

    def execute(self, sql, args=None):
        return self.srv.execute(sql.replace("`", '"'), args)

    def state(self, table):
        return sorted(self.srv.execute(f"SELECT {self.state_columns} FROM _quarry_state WHERE dest_table = %s",
                                       (table,)))


class MyDst:
    kind = "my"
    state_columns = "source_id, watermark"

    def __init__(self, srv):
        self.srv = srv

    def url(self, host: str | None = None) -> str:
        return self.srv.url(host=host)

    def execute(self, sql, args=None):
        return self.srv.execute(sql, args)

    def state(self, table):
        return sorted(tuple(r) for r in self.srv.execute(
            f"SELECT {self.state_columns} FROM _quarry_state WHERE dest_table = %s", (table,)))


_tables = itertools.count()


def fresh(src, columns: str, prefix="f") -> str:
    """A new table of `columns` at the source, named `prefix` and a number."""
    table = f"{prefix}{next(_tables)}"
    src.execute(f"CREATE TABLE {table} ({columns})")
    return table


def rows_of(db, table: str, order: str = "1") -> list[tuple]:
    return [tuple(r) for r in db.execute(f"SELECT * FROM `{table}` ORDER BY {order}")]


def as_session(src, statements, **settings):
    """Runs `statements` on one connection after SET SESSION of `settings`."""
    with src.connect() as c, c.cursor() as cur:
        for name, value in settings.items():
            cur.execute(f"SET SESSION {name} = %s", (value,))
        for s in statements:
            cur.execute(s)


def position_of(dst, table) -> int:
    """The table's stored position (its state row, not its server identity)."""
    [(_, watermark)] = [s for s in dst.state(table) if not s[0].startswith("server-identity:")]
    return int(watermark)


def follow(src, dst, table, **kw):
    return quarry().transfer(src.url(), dst.url(), table, mode="log_based", **kw)


def follow_once_claims_lapse(src, dst, table) -> None:
    """A follow made again while the table is still claimed by another run
    (a killed run's claim, until it lapses)."""
    deadline = time.monotonic() + 90
    while True:
        try:
            follow(src, dst, table)
            return
        except quarry().LockedError:
            assert time.monotonic() < deadline
            time.sleep(1)


def settled_head(src) -> int:
    """The source's binary-log head, packed as a stored position is, once the
    server has written the binlog checkpoint that names its newest file. After
    a rotation it writes that checkpoint on its own, a moment later, once its
    engines have settled every transaction of the older files (an XA PREPARE
    still on its way holds it back; a transaction prepared and left waiting
    for its outcome does not): it writes nothing more of itself after it."""
    newest = src.execute("SHOW MASTER STATUS")[0][0]
    deadline = time.monotonic() + 60
    while not any(e[2] == "Binlog_checkpoint" and e[5] == newest
                  for e in src.execute(f"SHOW BINLOG EVENTS IN '{newest}'")):
        assert time.monotonic() < deadline, f"no binlog checkpoint for {newest}"
        time.sleep(0.01)
    file, pos = src.execute("SHOW MASTER STATUS")[0][:2]
    assert file == newest
    return int(file.rsplit(".", 1)[1]) << 32 | int(pos)


# The module fixtures of a follow from a MariaDB source, for a test file to
# import: the source, a second MariaDB with its own server id (the MariaDB
# destination, and the wrong source of the identity tests), and the follow's
# destination, either kind.
@pytest.fixture(scope="module")
def src(my_src):
    return my_src


@pytest.fixture(scope="module")
def other(test_ca):
    s = mymod.start(test_ca)
    yield s
    s.stop()


@pytest.fixture(params=["pg", "my"])
def dst(request, pg, other):
    return PgDst(pg) if request.param == "pg" else MyDst(other)
