"""How many lanes a transfer to or from MariaDB runs: the lanes fit the
connections the server (max_connections less the sessions open) and the
login (max_user_connections) can still give, both ends counted together when
they are one server; when not even one lane fits, the run is refused before
anything moves."""
from __future__ import annotations

import secrets

import pytest

import _quarry
from support.fixtures_my_dst import MyDatabase

ROWS = 20000


@pytest.fixture
def my_src(mariadb):
    mariadb.create_database("my_src_size")
    src = MyDatabase(mariadb, "my_src_size")
    src.execute("CREATE TABLE t (id BIGINT PRIMARY KEY, v VARCHAR(40))")
    src.execute(f"INSERT INTO t SELECT seq, md5(seq) FROM seq_1_to_{ROWS}")
    return src


@pytest.fixture
def limited_login(mariadb, my_dst, my_src):
    """A login of both MariaDB databases whose connections the server limits;
    returns a function that sets the limit and gives (source URL, destination URL)."""
    name = "lanes_" + secrets.token_hex(4)
    password = secrets.token_hex(12)
    mariadb.execute(f"CREATE USER {name}@'%' IDENTIFIED BY '{password}'", db=None)
    for db in ("my_dst", "my_src_size"):
        mariadb.execute(f"GRANT ALL ON `{db}`.* TO {name}@'%'", db=None)
    mariadb.passwords[name] = password

    def limit(n: int) -> tuple[str, str]:
        mariadb.execute(f"GRANT USAGE ON *.* TO {name}@'%' WITH MAX_USER_CONNECTIONS {n}", db=None)
        return mariadb.url(name, db="my_src_size"), mariadb.url(name, db="my_dst")

    yield limit
    mariadb.execute(f"DROP USER IF EXISTS {name}@'%'", db=None)
    mariadb.passwords.pop(name, None)


@pytest.mark.parametrize("route", ["postgres to mysql", "mysql to postgres"])
def test_lanes_are_lowered_to_the_connections_the_login_may_still_open(road, my_src, limited_login, route, capfd):
    src, dst = road
    src_my, dst_my = limited_login(6)
    if route == "postgres to mysql":
        src.execute("CREATE TABLE t (id bigint PRIMARY KEY, v text)")
        src.execute(f"INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, {ROWS}) g")
        report = _quarry.transfer(src.url(), dst_my, "t", parallel=100)
    else:
        report = _quarry.transfer(src_my, dst.url(), "t", parallel=100)
    assert report[0] == ROWS
    # Six for the login, one held by the run's own statements when the lanes
    # are sized: five lanes at most.
    assert 1 <= report[2] <= 5
    err = capfd.readouterr().err
    assert "lanes lowered to" in err and "max_user_connections 6" in err


def test_both_ends_on_one_server_share_what_it_has_left(mariadb, my_dst, my_src):
    used = int(mariadb.execute("SHOW GLOBAL STATUS LIKE 'Threads_connected'", db=None)[0][1])
    old = mariadb.execute("SELECT @@global.max_connections", db=None)[0][0]
    # The sessions open now, this run's two statement connections and room
    # for a few lanes at each end.
    mariadb.execute(f"SET GLOBAL max_connections = {used + 10}", db=None)
    try:
        report = _quarry.transfer(my_src.url(), my_dst.url(), "t", parallel=100)
    finally:
        mariadb.execute(f"SET GLOBAL max_connections = {old}", db=None)
    assert report[0] == ROWS
    assert 1 <= report[2] <= 5
    assert my_dst.one("SELECT COUNT(*) FROM t") == ROWS


def test_a_run_without_room_for_one_lane_is_refused_before_anything_moves(road, limited_login, my_dst):
    src, _ = road
    src.execute("CREATE TABLE t (id bigint PRIMARY KEY, v text)")
    src.execute("INSERT INTO t VALUES (1, 'one')")
    _src_my, dst_my = limited_login(1)
    with pytest.raises(RuntimeError) as err:
        _quarry.transfer(src.url(), dst_my, "t", parallel=4)
    text = str(err.value)
    assert text.startswith("connect: no connection is left for even one lane"), text
    assert "max_user_connections 1, 1 in use" in text
    assert my_dst.tables() == []


# Rows of about 3 MB (text with tabs, backslashes and two-byte characters;
# bytes; JSON), some NULL, against lane buffers of 64 KiB.
MY_WIDE = [
    "CREATE TABLE wide (id BIGINT PRIMARY KEY, note VARCHAR(20), doc LONGTEXT, raw LONGBLOB, j JSON)",
    "INSERT INTO wide SELECT seq, CONCAT('row ', seq), "
    "IF(seq % 3 = 0, NULL, REPEAT(CONCAT(MD5(seq), '\\t\\\\é'), 40000 + seq * 997)), "
    "IF(seq % 4 = 1, NULL, UNHEX(REPEAT(MD5(seq * 7), 30000 + seq * 331))), "
    "JSON_OBJECT('k', seq, 's', REPEAT('x', 300000)) FROM seq_1_to_12",
]
PG_WIDE = """
CREATE TABLE wide (id bigint PRIMARY KEY, note text, doc text, raw bytea);
INSERT INTO wide
SELECT g, 'row ' || g,
  CASE WHEN g % 3 = 0 THEN NULL ELSE repeat(md5(g::text) || E'\\t\\\\é', 40000 + g * 997) END,
  CASE WHEN g % 4 = 1 THEN NULL ELSE decode(repeat(md5((g * 7)::text), 30000 + g * 331), 'hex') END
FROM generate_series(1, 12) g;
"""
MY_DIGEST = "SELECT id, MD5(note), MD5(doc), MD5(raw) FROM wide ORDER BY id"
PG_DIGEST = "SELECT id, md5(note), md5(doc), md5(raw) FROM wide ORDER BY id"


@pytest.fixture
def wide_road(road, mariadb, my_dst):
    """(route name) -> (source URL, destination URL, source digest, destination digest) over the wide table."""
    src, dst = road

    def make(route: str):
        if route.startswith("mysql"):
            mariadb.create_database("my_src_wide")
            my_src = MyDatabase(mariadb, "my_src_wide")
            for stmt in MY_WIDE:
                my_src.execute(stmt)
            src_url, src_digest = my_src.url(), lambda: my_src.execute(MY_DIGEST)
        else:
            src.execute(PG_WIDE)
            src_url, src_digest = src.url(), lambda: [tuple(r) for r in src.execute(PG_DIGEST)]
        if route.endswith("postgres"):
            return src_url, dst.url(), src_digest, lambda: [tuple(r) for r in dst.execute(PG_DIGEST)]
        return src_url, my_dst.url(), src_digest, lambda: my_dst.execute(MY_DIGEST)

    return make


@pytest.mark.parametrize("route, raw", [
    ("mysql to postgres", None), ("mysql to postgres", "0"),
    ("mysql to mysql", None), ("mysql to mysql", "0"),
    ("postgres to mysql", None),
], ids=lambda v: {None: "default plane", "0": "pooled plane"}.get(v, v))
def test_wide_rows_arrive_whole_in_the_lanes_the_memory_budget_holds(wide_road, monkeypatch, capfd, route, raw):
    src_url, dst_url, src_digest, dst_digest = wide_road(route)
    if raw is None:
        monkeypatch.delenv("QUARRY_MY_RAW", raising=False)
    else:
        monkeypatch.setenv("QUARRY_MY_RAW", raw)
    # 16 MiB for the lanes: each holds its buffers and three or four copies of a row.
    monkeypatch.setenv("QUARRY_MEM_BUDGET", "56M")
    report = _quarry.transfer(src_url, dst_url, "wide", parallel=4, chunk_bytes=65536)
    assert report[0] == 12
    assert 1 <= report[2] < 4
    assert "4 lanes lowered to" in capfd.readouterr().err
    assert dst_digest() == src_digest()


@pytest.mark.parametrize("route", ["mysql to postgres", "mysql to mysql", "postgres to mysql"])
def test_a_row_wider_than_the_memory_budget_holds_is_refused_naming_it(wide_road, monkeypatch, my_dst, route):
    src_url, dst_url, _src, _dst = wide_road(route)
    monkeypatch.setenv("QUARRY_MEM_BUDGET", "42M")
    with pytest.raises(ValueError) as err:
        _quarry.transfer(src_url, dst_url, "wide", chunk_bytes=65536)
    text = str(err.value)
    assert "more than the memory budget of 42 MiB holds" in text and "QUARRY_MEM_BUDGET" in text, text
    assert my_dst.tables() == []
