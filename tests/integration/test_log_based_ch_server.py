"""Change capture into the local ClickHouse peer where the server's own ways
matter: its insert deduplication, its time zone, a member table slower than
half the lease, the user's settings profile, the server's date range and the
first window's probe of a long change log."""
from __future__ import annotations

import itertools
import time

import pytest

from support.clickhouse import BOUNDED, BOUNDED_PASSWORD, ch_ident, ch_str
from support.engine import quarry
from support.fixtures_log_based import POSITION_ROW

_seq = itertools.count()


def inserts(peer) -> list[dict]:
    """The logged requests that insert, but the claims' own rows."""
    out = []
    for e in peer.log():
        sql = (e.get("sql") or "").lstrip()
        if sql.upper().startswith("INSERT INTO") and not sql.startswith("INSERT INTO `_quarry_lease`"):
            out.append(e)
    return out


@pytest.mark.parametrize("changelog", [False, True], ids=["replica", "change-log"])
def test_every_insert_of_the_apply_asks_for_no_deduplication(cdc_src, clickhouse, ch_db, changelog):
    """A replicated table drops an insert block identical to a recent one (a window replayed after a failure, a
    key whose values went A → B → A): every insert of a window, its rows, keys, markers and positions, is sent
    with insert_deduplicate=0."""
    table = f"dedup{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    cdc_src.execute(f"INSERT INTO {table} SELECT g, 'a' FROM generate_series(1, 5) g")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    run = lambda: quarry().transfer(src_url, dst, table, mode="log_based", changelog=changelog)  # noqa: E731
    run()
    for v in ("b", "a"):
        cdc_src.execute(f"UPDATE {table} SET v = '{v}' WHERE id <= 2")
        cdc_src.execute(f"DELETE FROM {table} WHERE id = 5")
        cdc_src.execute(f"INSERT INTO {table} VALUES (5, 'a')")
        clickhouse.reset()
        run()
        sent = inserts(clickhouse)
        assert len(sent) >= 2  # the rows and the position at least
        assert [e["sql"][:60] for e in sent if e["params"].get("insert_deduplicate") != "0"] == []
    got = clickhouse.sql(f"SELECT id, v FROM {ch_ident(table + ('__current' if changelog else ''))} ORDER BY id "
                         "FORMAT TabSeparated", ch_db)
    assert got == "".join(f"{i}\ta\n" for i in range(1, 6))


def test_a_profile_that_keeps_insert_deduplication_is_refused_clearly(cdc_src, clickhouse, ch_db):
    table = f"bounded{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    cdc_src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    src_url = cdc_src.url(sslmode="disable")
    quarry().transfer(src_url, clickhouse.url(db=ch_db), table, mode="log_based")
    cdc_src.execute(f"UPDATE {table} SET v = 'b'")
    with pytest.raises(RuntimeError) as e:
        quarry().transfer(src_url, clickhouse.url(db=ch_db, user=BOUNDED, password=BOUNDED_PASSWORD), table,
                          mode="log_based")
    assert ("Setting insert_deduplicate should not be changed. (SETTING_CONSTRAINT_VIOLATION) — the settings "
            "profile of the ClickHouse user bounded does not let it change a setting quarry sends") in str(e.value)
    assert BOUNDED_PASSWORD not in str(e.value)


# ---- the server's time zone -------------------------------------------------

@pytest.fixture(scope="module")
def tokyo(test_ca):
    """A ClickHouse peer whose server runs in Asia/Tokyo."""
    from support.clickhouse import ChPeer

    peer = ChPeer(test_ca, tz="Asia/Tokyo").start()
    yield peer
    peer.stop()


def _at_range(peer, db: str, table: str, op_filter: str) -> tuple[float, float]:
    lo, hi = peer.sql(f"SELECT toUnixTimestamp64Milli(min(_quarry_at)), toUnixTimestamp64Milli(max(_quarry_at)) "
                      f"FROM {ch_ident(table)} WHERE {op_filter} FORMAT TabSeparated", db).split()
    return int(lo) / 1000, int(hi) / 1000


@pytest.mark.parametrize("stream", ["binary", "text"])
def test_the_change_logs_time_is_utc_whatever_the_servers_zone(cdc_src, tokyo, monkeypatch, stream):
    """A change log made now declares _quarry_at in UTC; one made before (no zone) stays as it is; in both every
    row's instant is when its window was written, on a server nine hours from UTC."""
    monkeypatch.setenv("QUARRY_PG_BINARY", "1" if stream == "binary" else "0")
    db = f"tz_{stream}_{next(_seq)}"
    tokyo.create_database(db)
    assert tokyo.sql("SELECT timezone()", db).strip() == "Asia/Tokyo"
    src_url, dst = cdc_src.url(sslmode="disable"), tokyo.url(db=db)
    for form in ("now", "before"):
        table = f"tz{form}{next(_seq)}"
        cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
        cdc_src.execute(f"INSERT INTO {table} VALUES (1, 'a'), (2, 'b')")
        run = lambda: quarry().transfer(src_url, dst, table, mode="log_based", changelog=True)  # noqa: E731
        start = time.time()
        run()
        if form == "before":
            # As an earlier release made it: no zone.
            tokyo.sql(f"ALTER TABLE {ch_ident(table)} MODIFY COLUMN _quarry_at DateTime64(3)", db)
        declared = "DateTime64(3, 'UTC')" if form == "now" else "DateTime64(3)"
        cdc_src.execute(f"UPDATE {table} SET v = 'c' WHERE id = 1")
        run()
        end = time.time()
        typ = tokyo.sql(f"SELECT type FROM system.columns WHERE database = '{ch_str(db)}' AND table = "
                        f"'{ch_str(table)}' AND name = '_quarry_at' FORMAT TabSeparatedRaw", db).strip()
        assert typ == declared
        for ops in ("_quarry_op = 'B'", "_quarry_op != 'B'"):
            lo, hi = _at_range(tokyo, db, table, ops)
            assert start - 1 <= lo <= hi <= end + 1, (form, ops, start, lo, hi, end)
        if form == "now":
            # Read as text, the time is UTC's.
            text = tokyo.sql(f"SELECT toString(_quarry_at) FROM {ch_ident(table)} WHERE _quarry_op = 'U' "
                             "FORMAT TabSeparatedRaw", db).strip()
            utc = time.strftime("%Y-%m-%d %H", time.gmtime(end))
            assert text.startswith((utc, time.strftime("%Y-%m-%d %H", time.gmtime(start))))


# ---- a member slower than half the lease ------------------------------------

@pytest.mark.parametrize("lanes", ["1", "2"])
def test_a_window_whose_members_finish_far_apart_is_stored(cdc_src, clickhouse, ch_db, monkeypatch, lanes):
    """One member of a window takes longer than half the lease's time-to-live after the other has finished:
    the claims of the finished one are read again meanwhile, and the window's positions are stored."""
    monkeypatch.setenv("QUARRY_LEASE_TTL_SECS", "30")
    monkeypatch.setenv("QUARRY_CDC_APPLY_LANES", lanes)
    n = next(_seq)
    fast, slow = f"fast{n}", f"slow{n}"
    for t in (fast, slow):
        cdc_src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
        cdc_src.execute(f"INSERT INTO {t} SELECT g, 'seed' FROM generate_series(1, 10) g")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    many = quarry().transfer_many
    many(src_url, dst, tables=[fast, slow], mode="log_based")
    with cdc_src.connect() as c, c.transaction():
        for t in (fast, slow):
            c.execute(f"UPDATE {t} SET v = 'changed' WHERE id <= 3")
            c.execute(f"DELETE FROM {t} WHERE id = 10")
    clickhouse.reset()
    # Each of the slow member's two writes takes 9 s: it ends 18 s after the
    # window began, past the 15 s of half the lease.
    clickhouse.fault("hold", match=f"DELETE FROM {ch_ident(slow)}", ms=9000)
    clickhouse.fault("hold", match=f"INSERT INTO {ch_ident(slow)} (", ms=9000)
    _ms, _lanes, results = many(src_url, dst, tables=[fast, slow], mode="log_based")
    assert [r[4] for r in results] == [None, None]
    for t in (fast, slow):
        assert clickhouse.sql(f"SELECT count(), countIf(v = 'changed') FROM {ch_ident(t)} FORMAT TabSeparated",
                              ch_db) == "9\t3\n"
    marks = clickhouse.sql("SELECT DISTINCT watermark FROM _quarry_state FINAL WHERE source_id NOT LIKE "
                           f"'server-identity:%' AND {POSITION_ROW} FORMAT TabSeparatedRaw", ch_db).split()
    assert len(marks) == 1


# ---- the server's date range -------------------------------------------------

RANGE_SQL = "SELECT toInt32(toDate32('0001-01-01'))"
# What a server from 22.8 to 26.x answers: 1900-01-01 to 2299-12-31.
OLDER = "-25567\t120529\t-25567\t120529\n"


def older_server(peer) -> None:
    """The peer answers the range question as an older server does (its own engine holds years 1 to 9999)."""
    peer.fault("status", count=20, match=RANGE_SQL, status=200, body=OLDER)


@pytest.mark.parametrize("column, value, day, kind", [("d", "'2300-01-01'", "2300-01-01", "Date32"),
                                                      ("ts", "'1899-12-31 23:59:59.999999'", "1899-12-31",
                                                       "DateTime64")])
@pytest.mark.parametrize("stream", ["binary", "text"])
@pytest.mark.parametrize("changelog", [False, True], ids=["replica", "change-log"])
def test_a_followed_date_outside_the_servers_range_is_refused(cdc_src, clickhouse, ch_db, monkeypatch, stream,
                                                              changelog, column, value, day, kind):
    """A window holding a date an older server has no value for fails naming the table and column, and leaves
    the table as it was; the same window into the peer's own range (years 1 to 9999) goes in."""
    monkeypatch.setenv("QUARRY_PG_BINARY", "1" if stream == "binary" else "0")
    table = f"range{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, d date, ts timestamp)")
    cdc_src.execute(f"INSERT INTO {table} VALUES (1, '2299-12-31', '1900-01-01 00:00:00'), (2, NULL, NULL)")
    src_url, dst = cdc_src.url(sslmode="disable"), clickhouse.url(db=ch_db)
    run = lambda: quarry().transfer(src_url, dst, table, mode="log_based", changelog=changelog)  # noqa: E731
    view = table + ("__current" if changelog else "")
    rows = lambda: clickhouse.sql(f"SELECT id, d, ts FROM {ch_ident(view)} ORDER BY id FORMAT TabSeparated",  # noqa
                                  ch_db)
    older_server(clickhouse)
    run()
    before = rows()
    assert before == "1\t2299-12-31\t1900-01-01 00:00:00.000000\n2\t\\N\t\\N\n"
    cdc_src.execute(f"UPDATE {table} SET {column} = {value} WHERE id = 1")
    older_server(clickhouse)
    with pytest.raises(RuntimeError) as e:
        run()
    assert (f"log_based: {table}.{column}: the value {day} is outside what this ClickHouse server holds in {kind} "
            "(1900-01-01 to 2299-12-31") in str(e.value)
    assert rows() == before
    if changelog:
        assert clickhouse.sql(f"SELECT count() FROM {ch_ident(table)} WHERE _quarry_op != 'B'", ch_db) == "0\n"
    clickhouse.reset()
    run()
    assert rows().startswith(f"1\t{'2300-01-01' if column == 'd' else '2299-12-31'}\t")
