"""How many lanes a PostgreSQL to PostgreSQL transfer runs, on the private
server: sizes nothing can serve are refused before anything connects; lanes
fit the connections the server and the role can still give; rows wider than
a lane buffer arrive whole on either read plane."""
from __future__ import annotations

import secrets
import time

import pytest
from psycopg import sql

import _quarry


@pytest.fixture
def road(pg_road):
    src, dst = pg_road
    for db in (src, dst):
        db.execute("DROP SCHEMA IF EXISTS public CASCADE")
        db.execute("CREATE SCHEMA public")
    return src, dst


@pytest.mark.parametrize("kwargs, limit", [
    ({"parallel": 2 ** 40}, "parallel=1099511627776 is more than the 1024 lanes"),
    ({"parallel": 1025}, "parallel=1025 is more than the 1024 lanes"),
    ({"chunk_bytes": 2 ** 62}, "chunk_bytes=4611686018427387904 is more than the 268435456 bytes (256 MiB)"),
])
def test_sizes_beyond_what_the_sizing_serves_are_refused_up_front(kwargs, limit):
    # Nothing listens there: the refusal comes before any connection.
    nowhere = "postgres://nobody@127.0.0.1:1/none"
    with pytest.raises(ValueError) as err:
        _quarry.transfer(nowhere, nowhere, "t", **kwargs)
    assert limit in str(err.value)


@pytest.fixture
def limited_role(road, pg):
    """A role with a CONNECTION LIMIT that both ends connect as; yields a
    function that sets the limit and returns (source URL, destination URL)."""
    src, dst = road
    name = "lanes_" + secrets.token_hex(4)
    password = secrets.token_hex(12)
    pg.execute(sql.SQL("CREATE ROLE {} LOGIN PASSWORD {}").format(sql.Identifier(name), sql.Literal(password)))
    for db in (src, dst):
        db.execute(sql.SQL("GRANT ALL ON SCHEMA public TO {}").format(sql.Identifier(name)))
    src.execute("CREATE TABLE t (id bigint PRIMARY KEY, v text)")
    src.execute("INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 20000) g")
    src.execute(sql.SQL("GRANT SELECT ON t TO {}").format(sql.Identifier(name)))

    def limit(n: int) -> tuple[str, str]:
        pg.execute(sql.SQL("ALTER ROLE {} CONNECTION LIMIT {}").format(sql.Identifier(name), sql.Literal(n)))
        urls = []
        for db in (src, dst):
            urls.append(f"postgres://{name}:{password}@127.0.0.1:{pg.port}/{db.name}?sslmode=disable")
        return urls[0], urls[1]

    yield limit
    # Connections of the role may take a moment to go after a failed run.
    for db in (src, dst):
        db.execute("DROP SCHEMA IF EXISTS public CASCADE")
        db.execute("CREATE SCHEMA public")
        db.execute(sql.SQL("DROP OWNED BY {}").format(sql.Identifier(name)))
    for _ in range(50):
        if not pg.execute("SELECT 1 FROM pg_stat_activity WHERE usename = %s", (name,)):
            break
        time.sleep(0.1)
    pg.execute(sql.SQL("DROP ROLE {}").format(sql.Identifier(name)))


def test_lanes_are_lowered_to_the_connections_the_role_may_still_open(road, limited_role, capfd):
    src, dst = road
    # Six for the role, one held at each end when the lanes are sized: two
    # more at each end, for two lanes.
    src_url, dst_url = limited_role(6)
    report = _quarry.transfer(src_url, dst_url, "t", parallel=1000)
    assert report[0] == 20000
    assert report[2] == 2
    assert dst.one("SELECT count(*) FROM t") == 20000
    assert "1000 lanes lowered to 2" in capfd.readouterr().err


def test_a_run_without_room_for_one_lane_is_refused_before_anything_moves(road, limited_role):
    src, dst = road
    src_url, dst_url = limited_role(2)
    with pytest.raises(RuntimeError) as err:
        _quarry.transfer(src_url, dst_url, "t", parallel=4)
    text = str(err.value)
    assert "no connection is left for even one lane" in text
    assert "CONNECTION LIMIT 2, 2 in use" in text
    assert dst.one("SELECT to_regclass('public.t') IS NULL")
    assert dst.working_tables() == []


def test_a_server_without_room_for_every_asked_lane_lowers_them(road):
    src, dst = road
    src.execute("CREATE TABLE t (id bigint PRIMARY KEY)")
    src.execute("INSERT INTO t SELECT generate_series(1, 200000)")
    free = src.one("SELECT current_setting('max_connections')::int - "
                   "current_setting('superuser_reserved_connections')::int - "
                   "(SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend')")
    report = _quarry.transfer(src.url(sslmode="disable"), dst.url(sslmode="disable"), "t", parallel=1000)
    assert report[0] == 200000
    # Both ends on one server: their lanes share what it has left.
    assert 1 <= report[2] <= free // 2


WIDE = """
CREATE TABLE wide (id bigint PRIMARY KEY, note text, doc text, raw bytea, j jsonb);
INSERT INTO wide
SELECT g, 'row ' || g,
  CASE WHEN g % 3 = 0 THEN NULL ELSE repeat(md5(g::text) || E'\\t\\\\é', 40000 + g * 997) END,
  CASE WHEN g % 4 = 1 THEN NULL ELSE decode(repeat(md5((g * 7)::text), 30000 + g * 331), 'hex') END,
  jsonb_build_object('k', g, 's', repeat('x', 300000))
FROM generate_series(1, 12) g;
"""


@pytest.mark.parametrize("raw_copy", [None, "0"], ids=["default plane", "pooled plane"])
def test_rows_wider_than_a_lane_buffer_arrive_whole(road, monkeypatch, raw_copy):
    src, dst = road
    if raw_copy is None:
        monkeypatch.delenv("QUARRY_RAW_COPY", raising=False)
    else:
        monkeypatch.setenv("QUARRY_RAW_COPY", raw_copy)
    src.execute(WIDE)
    # 64 KiB buffers against values of 1 to 2 MB: every value crosses the
    # lane in many buffers.
    report = _quarry.transfer(src.url(sslmode="disable"), dst.url(sslmode="disable"), "wide",
                              parallel=2, chunk_bytes=65536)
    assert report[0] == 12
    assert dst.checksum("wide", order="t.id") == src.checksum("wide", order="t.id")
