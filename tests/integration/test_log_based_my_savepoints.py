"""Savepoint names at a MariaDB source, matched as the server matches them:
names it takes for one savepoint although they differ in letter case or
accents beyond ASCII, and names it keeps apart although they look alike. A
follow ends equal to the source; where the source's version is not one whose
matching is known here and the match decides what was undone, it fails with
its position kept, and the remedy it prints works as printed.

A change to a MyISAM table (or a temporary table) inside the transaction is
what makes the server log its savepoints at all."""
from __future__ import annotations

import itertools

import pytest

from support import mariadb as mymod
from support.engine import quarry
from support.my_follow import MyDst, PgDst
from support.my_follow import src  # noqa: F401 (module fixture)

_seq = itertools.count()


@pytest.fixture(scope="module")
def newer(test_ca):
    """A source that reports a MariaDB version whose savepoint names are
    compared by rules not known here."""
    s = mymod.start(test_ca, extra_args=("--version=11.8.2-MariaDB-log",))
    yield s
    s.stop()


@pytest.fixture(params=["pg", "my"])
def dst(request, pg, mariadb):
    return PgDst(pg) if request.param == "pg" else MyDst(mariadb)


def tables(src, engines: dict[str, str]) -> dict[str, str]:
    """Fresh tables (id INT key, v VARCHAR(20)) of the engines named by role."""
    n = next(_seq)
    out = {}
    for role, engine in engines.items():
        out[role] = f"sp{role}{n}"
        src.execute(f"CREATE TABLE {out[role]} (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE={engine}")
    return out


def rows_of(db, table: str) -> list[tuple]:
    return [tuple(r) for r in db.execute(f"SELECT * FROM `{table}` ORDER BY 1")]


def follow(src, dst, names) -> list[str | None]:
    """A follow of the tables as one group: each table's error, or None."""
    _ms, _lanes, results = quarry().transfer_many(src.url(), dst.url(), tables=list(names), mode="log_based")
    return [r[4] for r in results]


def as_session(src, statements):
    with src.connect() as c, c.cursor() as cur:
        for s in statements:
            cur.execute(s)


def logged(src, since) -> list[str]:
    """The QUERY events' texts the source logged from `since` (a SHOW MASTER
    STATUS row) on."""
    return [r[5] for r in src.execute(f"SHOW BINLOG EVENTS IN '{since[0]}' FROM {since[1]}") if r[2] == "Query"]


def run_logged(src, statements, savepoint):
    """Runs the transaction, and checks that the server logged `savepoint`."""
    since = src.execute("SHOW MASTER STATUS")[0]
    as_session(src, statements)
    assert savepoint in logged(src, since)


def assert_equal(src, dst, names):
    for t in names:
        assert rows_of(dst, t) == rows_of(src, t), t


def test_a_rollback_to_a_name_in_another_letter_case_is_followed(src, dst):
    t = tables(src, {"i": "InnoDB", "m": "MyISAM"})
    src.execute(f"INSERT INTO {t['i']} VALUES (1, 'o'), (2, 'o'), (3, 'o')")
    src.execute(f"INSERT INTO {t['m']} VALUES (4, 'o')")
    assert follow(src, dst, t.values()) == [None, None]
    run_logged(src, [
        "START TRANSACTION", f"UPDATE {t['m']} SET v = 'n' WHERE id = 4",
        f"UPDATE {t['i']} SET v = 'kept' WHERE id = 1", "SAVEPOINT `\u03a9 x`",
        f"UPDATE {t['i']} SET v = 'undone' WHERE id = 2", f"INSERT INTO {t['m']} VALUES (450, 'n')",
        "ROLLBACK WORK TO SAVEPOINT `\u03c9 x`", f"UPDATE {t['i']} SET v = 'after' WHERE id = 3", "COMMIT",
    ], "SAVEPOINT `\u03a9 x`")
    src.execute(f"INSERT INTO {t['i']} VALUES (5, 'next')")
    assert follow(src, dst, t.values()) == [None, None]
    assert rows_of(src, t["i"]) == [(1, "kept"), (2, "o"), (3, "after"), (5, "next")]
    assert_equal(src, dst, t.values())
    # Later calls are not stuck on it.
    src.execute(f"UPDATE {t['i']} SET v = 'later' WHERE id = 2")
    assert follow(src, dst, t.values()) == [None, None]
    assert_equal(src, dst, t.values())


@pytest.mark.parametrize("between", ["myisam", "temporary"])
def test_a_savepoint_set_again_under_an_accented_name_replaces_the_first(src, dst, between):
    """SAVEPOINT é replaces e, so ROLLBACK TO e undoes only what followed é."""
    t = tables(src, {"i": "InnoDB", "m": "MyISAM"})
    assert follow(src, dst, t.values()) == [None, None]
    middle = (f"INSERT INTO {t['m']} VALUES (1, 'n')" if between == "myisam" else
              f"CREATE TEMPORARY TABLE {t['i']}_tmp (a INT)")
    run_logged(src, [
        "START TRANSACTION", f"INSERT INTO {t['i']} VALUES (1, 'one')", "SAVEPOINT e", middle,
        f"INSERT INTO {t['i']} VALUES (2, 'two')", "SAVEPOINT \u00e9", f"INSERT INTO {t['i']} VALUES (3, 'three')",
        "ROLLBACK TO e", "COMMIT",
    ], "SAVEPOINT `\u00e9`")
    assert follow(src, dst, t.values()) == [None, None]
    assert rows_of(src, t["i"]) == [(1, "one"), (2, "two")]
    assert_equal(src, dst, t.values())


# Names the server keeps apart: no character stands for two, and trailing
# spaces count.
@pytest.mark.parametrize("first, second", [("\u00df", "ss"), ("e", "e "), ("\u00d8", "O")])
def test_savepoints_the_server_keeps_apart_are_kept_apart(src, dst, first, second):
    t = tables(src, {"i": "InnoDB", "m": "MyISAM"})
    assert follow(src, dst, t.values()) == [None, None]
    run_logged(src, [
        "START TRANSACTION", f"INSERT INTO {t['i']} VALUES (1, 'one')", f"SAVEPOINT `{first}`",
        f"INSERT INTO {t['m']} VALUES (1, 'n')", f"INSERT INTO {t['i']} VALUES (2, 'two')",
        f"SAVEPOINT `{second}`", f"INSERT INTO {t['i']} VALUES (3, 'three')", f"ROLLBACK TO `{first}`", "COMMIT",
    ], f"SAVEPOINT `{second}`")
    assert follow(src, dst, t.values()) == [None, None]
    assert rows_of(src, t["i"]) == [(1, "one")]
    assert_equal(src, dst, t.values())


def test_a_source_whose_matching_is_not_known_here_refuses_until_loaded_again(newer, pg):
    dst = PgDst(pg)
    t = tables(newer, {"i": "InnoDB", "m": "MyISAM"})
    names = list(t.values())
    newer.execute(f"INSERT INTO {t['i']} VALUES (1, 'o'), (2, 'o')")
    assert follow(newer, dst, names) == [None, None]
    # Names the same byte for byte are one savepoint on any server.
    run_logged(newer, [
        "START TRANSACTION", f"INSERT INTO {t['m']} VALUES (1, 'n')", "SAVEPOINT `\u03a9 x`",
        f"UPDATE {t['i']} SET v = 'undone' WHERE id = 1", "ROLLBACK TO `\u03a9 x`",
        f"UPDATE {t['i']} SET v = 'kept' WHERE id = 2", "COMMIT",
    ], "SAVEPOINT `\u03a9 x`")
    assert follow(newer, dst, names) == [None, None]
    assert_equal(newer, dst, names)

    state = [dst.state(n) for n in names]
    run_logged(newer, [
        "START TRANSACTION", f"INSERT INTO {t['m']} VALUES (2, 'n')", f"UPDATE {t['i']} SET v = 'k' WHERE id = 1",
        "SAVEPOINT `\u03a9 x`", f"UPDATE {t['i']} SET v = 'undone' WHERE id = 2",
        "ROLLBACK WORK TO SAVEPOINT `\u03c9 x`", "COMMIT",
    ], "SAVEPOINT `\u03a9 x`")
    newer.execute(f"INSERT INTO {t['i']} VALUES (3, 'after')")
    refusal = (
        f"log_based: quarry.{t['i']}, quarry.{t['m']}: a transaction ran \"ROLLBACK TO `\u03c9 x`\" at the source, "
        "and which of its savepoints the server took that name for cannot be told for certain: beyond ASCII letter "
        "case, savepoint names are matched here as MariaDB 10.11 matches them, and this source is MariaDB 11.8.2; "
        "so which of its changes were undone cannot be told, and the position stays before that transaction. "
        "Clear these tables' quarry state on the destination and re-run, which loads them afresh.")
    for _ in range(2):
        with pytest.raises(ValueError) as e:
            follow(newer, dst, names)
        assert str(e.value) == refusal
        assert [dst.state(n) for n in names] == state
    # The remedy as printed.
    for n in names:
        dst.execute("DELETE FROM _quarry_state WHERE dest_table = %s", (n,))
    assert follow(newer, dst, names) == [None, None]
    assert_equal(newer, dst, names)
    newer.execute(f"UPDATE {t['i']} SET v = 'next' WHERE id = 3")
    assert follow(newer, dst, names) == [None, None]
    assert_equal(newer, dst, names)
