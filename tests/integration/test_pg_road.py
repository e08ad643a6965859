"""PostgreSQL to PostgreSQL from Python, end to end on the private server:
every type the source delivers through replace, append and merge; what a
replace keeps of the destination; failures and a killed process that leave
the destination as it was; two runs that must not load one table together;
names that try to break out of their quotes."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
import time

import pytest
from psycopg import sql

import _quarry
from support import procs

EVERY_TYPE = """
CREATE TABLE {name} (
    id bigint PRIMARY KEY,
    i2 smallint, i4 integer, i8 bigint,
    big numeric(60,20), free numeric,
    r real, d8 double precision,
    b boolean,
    t text, vc varchar(40), ch char(5),
    raw bytea,
    day date, ts timestamp, tstz timestamptz,
    u uuid, j json, jb jsonb,
    ia integer[], ta text[],
    updated_at timestamptz
)"""

# Rows g of every type; each column NULL on some rows. Texts carry quotes,
# tabs, newlines, backslashes and non-ASCII; floats and numerics their
# special values.
FILL = """
INSERT INTO {name}
SELECT g,
  CASE WHEN g % 11 = 1 THEN NULL ELSE (g % 32000)::smallint END,
  CASE WHEN g % 12 = 2 THEN NULL ELSE g * 1000 END,
  CASE WHEN g % 13 = 3 THEN NULL ELSE g::bigint * 4000000000 END,
  CASE WHEN g % 14 = 4 THEN NULL WHEN g % 97 = 0 THEN 'NaN'::numeric
       ELSE (g::numeric * 12345678901234567890123.45678901234567890123) / 7 END,
  CASE WHEN g % 15 = 5 THEN NULL ELSE (g::numeric ^ 5) / 3 END,
  CASE WHEN g % 16 = 6 THEN NULL WHEN g = 7 THEN 'Infinity'::real ELSE g / 3.0 END,
  CASE WHEN g % 17 = 7 THEN NULL WHEN g = 8 THEN 'NaN'::float8 WHEN g = 9 THEN '-Infinity'::float8
       ELSE g * 1.0e-7 END,
  CASE WHEN g % 18 = 8 THEN NULL ELSE g % 2 = 0 END,
  CASE WHEN g % 19 = 9 THEN NULL ELSE E'it''s "q"\\t\\tab\\nnew\\\\back\\\\ é ✓ 😀 ' || g END,
  CASE WHEN g % 20 = 10 THEN NULL ELSE 'v' || g END,
  CASE WHEN g % 21 = 11 THEN NULL ELSE lpad((g % 1000)::text, 3, '0') END,
  CASE WHEN g % 22 = 12 THEN NULL ELSE decode(md5(g::text), 'hex') || '\\x00ff5c'::bytea END,
  CASE WHEN g % 23 = 13 THEN NULL ELSE date '1999-12-31' + g END,
  CASE WHEN g % 24 = 14 THEN NULL ELSE timestamp '2000-02-29 23:59:59.999999' + g * interval '1 hour' END,
  CASE WHEN g % 25 = 15 THEN NULL ELSE timestamptz '1970-01-01 00:00:00.000001+05:30' + g * interval '1 day' END,
  CASE WHEN g % 26 = 16 THEN NULL ELSE md5(g::text)::uuid END,
  CASE WHEN g % 27 = 17 THEN NULL ELSE ('{{"k": ' || g || ', "s": "a\\"b\\\\c", "spaced":   true}}')::json END,
  CASE WHEN g % 28 = 18 THEN NULL ELSE jsonb_build_object('k', g, 'arr', jsonb_build_array(g, 'x', NULL)) END,
  CASE WHEN g % 29 = 19 THEN NULL ELSE ARRAY[g, NULL, -g] END,
  CASE WHEN g % 30 = 20 THEN NULL ELSE ARRAY['a"b', E'c\\\\d', NULL, 'é,}}'] END,
  timestamptz '2020-01-01 00:00:00+00' + g * interval '1 minute'
FROM generate_series({lo}, {hi}) g"""


def ident(name: str):
    return sql.Identifier(name)


def state_rows(db, dest_key: str) -> list[tuple]:
    if db.one("SELECT to_regclass('public._quarry_state') IS NULL"):
        return []
    return db.execute("SELECT cursor_col, watermark, mode, last_rows FROM public._quarry_state "
                      "WHERE dest_table = %s", (dest_key,))


def max_cursor(db, table: str) -> str:
    return db.one(sql.SQL("SELECT to_char(max(updated_at) AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') "
                          "FROM {}").format(ident(table)))


@pytest.fixture
def road(pg_road):
    src, dst = pg_road
    for db in (src, dst):
        db.execute("DROP SCHEMA IF EXISTS public CASCADE")
        db.execute("CREATE SCHEMA public")
    return src, dst


def test_every_type_through_replace_append_and_merge(road, pg):
    src, dst = road
    src.execute(EVERY_TYPE.format(name="everything"))
    src.execute(FILL.format(name="everything", lo=1, hi=3000))
    # NULL in every column but the key, once with a cursor and once without.
    src.execute("INSERT INTO everything (id) VALUES (0)")
    src.execute("INSERT INTO everything (id, updated_at) VALUES (-1, '2019-06-01')")
    total = 3002

    rows, _ms, lanes = _quarry.transfer(src.url(), dst.url(), "everything", parallel=4)
    assert (rows, lanes) == (total, 4)
    assert dst.checksum("everything") == src.checksum("everything")
    assert state_rows(dst, "public.everything") == []  # a plain replace keeps no watermark

    # What the destination's owner adds, and a replace must keep.
    reader = "Road Reader"
    pg.execute(sql.SQL("DROP ROLE IF EXISTS {}").format(ident(reader)))
    pg.execute(sql.SQL("CREATE ROLE {}").format(ident(reader)))
    dst.execute("ALTER TABLE everything ADD PRIMARY KEY (id)")
    dst.execute("CREATE UNIQUE INDEX vc_once ON everything (vc)")
    dst.execute("ALTER TABLE everything ADD CONSTRAINT i4_range CHECK (i4 IS NULL OR i4 > -1)")
    dst.execute("CREATE INDEX by_time ON everything (tstz DESC)")
    dst.execute(sql.SQL("GRANT SELECT, UPDATE ON everything TO {}").format(ident(reader)))
    dst.execute("ALTER TABLE everything ENABLE ROW LEVEL SECURITY")
    dst.execute(sql.SQL("CREATE POLICY even_only ON everything FOR SELECT TO {} USING (id % 2 = 0)").format(
        ident(reader)))

    # Append: new rows past the destination's newest cursor value.
    src.execute(FILL.format(name="everything", lo=3001, hi=3500).replace(
        "timestamptz '2020-01-01 00:00:00+00' + g * interval '1 minute'", "clock_timestamp()"))
    rows, _ms, _lanes = _quarry.transfer(src.url(), dst.url(), "everything", mode="append",
                                         cursor="updated_at", parallel=2)
    assert rows == 500
    assert dst.checksum("everything") == src.checksum("everything")
    assert state_rows(dst, "public.everything") == [("updated_at", max_cursor(src, "everything"), "append", 500)]

    # Merge: changed rows come back with a newer cursor and replace theirs.
    src.execute("UPDATE everything SET t = coalesce(t, '') || ' changed', b = NOT b, "
                "updated_at = clock_timestamp() WHERE id % 10 = 3")
    rows, _ms, _lanes = _quarry.transfer(src.url(), dst.url(), "everything", mode="merge",
                                         cursor="updated_at", parallel=3)
    assert rows >= 350
    assert dst.checksum("everything") == src.checksum("everything")
    assert state_rows(dst, "public.everything") == [("updated_at", max_cursor(src, "everything"), "merge", rows)]

    # Replace again: the rows are the source's, the owner's additions are back.
    rows, _ms, _lanes = _quarry.transfer(src.url(), dst.url(), "everything", parallel=2)
    assert rows == total + 500
    assert dst.checksum("everything") == src.checksum("everything")
    assert sorted(r[0] for r in dst.execute(
        "SELECT conname FROM pg_constraint WHERE conrelid = 'everything'::regclass")) == [
        "everything_pkey", "i4_range"]
    assert sorted(r[0] for r in dst.execute(
        "SELECT indexname FROM pg_indexes WHERE tablename = 'everything'")) == [
        "by_time", "everything_pkey", "vc_once"]
    assert dst.one(sql.SQL("SELECT has_table_privilege({}, 'everything', 'UPDATE')").format(sql.Literal(reader)))
    assert dst.execute("SELECT relrowsecurity, relforcerowsecurity FROM pg_class "
                       "WHERE oid = 'everything'::regclass") == [(True, False)]
    assert dst.execute("SELECT polname, pg_get_expr(polqual, polrelid) FROM pg_policy "
                       "WHERE polrelid = 'everything'::regclass") == [("even_only", "((id % (2)::bigint) = 0)")]
    assert state_rows(dst, "public.everything") == []
    assert dst.working_tables() == []


def small_table(db, name: str, rows: int = 200) -> None:
    db.execute(sql.SQL("CREATE TABLE {} (id bigint PRIMARY KEY, v text, at timestamptz)").format(ident(name)))
    db.execute(sql.SQL("INSERT INTO {} SELECT g, 'v' || g, timestamptz '2024-01-01' + g * interval '1 s' "
                       "FROM generate_series(1, %s) g").format(ident(name)), (rows,))


def test_a_failure_at_finalize_leaves_the_destination_as_it_was(road):
    src, dst = road
    small_table(src, "orders")
    _quarry.transfer(src.url(), dst.url(), "orders")
    dst.execute("ALTER TABLE orders ADD PRIMARY KEY (id)")
    _quarry.transfer(src.url(), dst.url(), "orders", mode="append")  # creates the state table
    before = dst.checksum("orders")
    src.execute("INSERT INTO orders SELECT g, 'new', now() FROM generate_series(201, 260) g")

    # The state row cannot be written: the appended rows go with it.
    dst.execute("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                "$$BEGIN RAISE EXCEPTION 'state is frozen'; END$$")
    dst.execute("CREATE TRIGGER frozen BEFORE INSERT OR UPDATE ON _quarry_state "
                "FOR EACH ROW EXECUTE FUNCTION refuse()")
    for mode in ("append", "merge"):
        with pytest.raises(RuntimeError, match="^transfer: state write: state is frozen"):
            _quarry.transfer(src.url(), dst.url(), "orders", mode=mode, parallel=2)
        assert dst.checksum("orders") == before
        assert dst.working_tables() == []

    # The old watermarks cannot be cleared once the old table is dropped in
    # the swap: the swap rolls back whole.
    dst.execute("CREATE TRIGGER kept BEFORE DELETE ON _quarry_state FOR EACH STATEMENT EXECUTE FUNCTION refuse()")
    with pytest.raises(RuntimeError, match="^transfer: state clear: state is frozen"):
        _quarry.transfer(src.url(), dst.url(), "orders", parallel=2)
    assert dst.checksum("orders") == before
    assert dst.working_tables() == []


KILLED_RUN = """
import sys
sys.path.insert(0, sys.argv[1])
import _quarry
_quarry.transfer(sys.argv[2], sys.argv[3], "big", parallel=2)
"""


def test_a_killed_replace_leaves_the_table_and_names_its_leftover(road, quarry_build_dir):
    src, dst = road
    src.execute("CREATE TABLE big (id bigint PRIMARY KEY, pad text)")
    src.execute("INSERT INTO big SELECT g, repeat('x', 40) FROM generate_series(1, 1000000) g")
    dst.execute("CREATE TABLE big (id bigint PRIMARY KEY, pad text)")
    dst.execute("INSERT INTO big VALUES (1, 'old'), (2, 'rows')")
    before = dst.checksum("big")

    env = {**os.environ, "QUARRY_PROGRESS": "0"}
    proc = subprocess.Popen([sys.executable, "-c", KILLED_RUN, str(quarry_build_dir), src.url(), dst.url()],
                            env=env, stderr=subprocess.PIPE)
    procs.kill_once(proc, lambda: dst.one(
        "SELECT count(*) FROM pg_stat_progress_copy WHERE command = 'COPY FROM' AND datname = current_database() "
        "AND tuples_processed > 0") != 0)

    assert dst.checksum("big") == before
    # The server notices the dead client and ends its COPYs; the staging stays.
    deadline = time.monotonic() + 30
    while dst.one("SELECT count(*) FROM pg_stat_progress_copy WHERE datname = current_database()") != 0:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    leftovers = dst.working_tables()
    assert len(leftovers) == 1 and leftovers[0].startswith("public.big_") and leftovers[0].endswith(
        "__quarry_staging"), leftovers
    leftover = leftovers[0].removeprefix("public.")
    assert dst.one(sql.SQL("SELECT count(*) FROM {}").format(ident(leftover))) == 0

    with pytest.raises(_quarry.LockedError) as refused:
        _quarry.transfer(src.url(), dst.url(), "big")
    assert f"If that run is dead rather than slow, remove {leftover} and re-run" in str(refused.value)
    assert dst.checksum("big") == before

    dst.execute(sql.SQL("DROP TABLE {}").format(ident(leftover)))
    rows, _ms, _lanes = _quarry.transfer(src.url(), dst.url(), "big", parallel=4)
    assert rows == 1000000
    assert dst.checksum("big", order="t.id") == src.checksum("big", order="t.id")
    assert dst.working_tables() == []


def test_two_replaces_of_one_table_never_both_load(road):
    src, dst = road
    small_table(src, "busy", rows=400000)
    start = threading.Barrier(2)
    outcomes: list[object] = [None, None]

    def run(i: int) -> None:
        start.wait()
        try:
            outcomes[i] = _quarry.transfer(src.url(), dst.url(), "busy", parallel=2)
        except Exception as e:  # noqa: BLE001 - the outcome is what is checked
            outcomes[i] = e

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    refused = [o for o in outcomes if isinstance(o, _quarry.LockedError)]
    assert refused, outcomes
    assert all(isinstance(o, (tuple, _quarry.LockedError)) for o in outcomes), outcomes
    if len(refused) == 2:
        # Both saw each other's marker: neither loaded, and a later run does.
        _quarry.transfer(src.url(), dst.url(), "busy")
    assert dst.checksum("busy") == src.checksum("busy")
    assert dst.working_tables() == []


FORKED_REPLACES = """
import json, os, sys
sys.path.insert(0, sys.argv[1])
import _quarry
src, dst = sys.argv[2], sys.argv[3]
_quarry.transfer(src, dst, "warmup")  # the parent runs a transfer before it forks

children = []
for i in range(2):
    go_r, go_w = os.pipe()
    out_r, out_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.read(go_r, 1)
        try:
            _quarry.transfer(src, dst, "busy", parallel=2)
            outcome = "ok"
        except _quarry.LockedError:
            outcome = "locked"
        except BaseException as e:
            outcome = "error: " + str(e)
        os.write(out_w, outcome.encode())
        os._exit(0)
    os.close(out_w)
    children.append((pid, go_w, out_r))

for _pid, go, _out in children:
    os.write(go, b"x")
outcomes = []
for pid, _go, out in children:
    os.waitpid(pid, 0)
    outcomes.append(os.read(out, 4096).decode())
print(json.dumps(outcomes))
"""


def test_forked_children_of_one_parent_never_both_load_one_table(road, quarry_build_dir):
    # Children forked together start their runs in the same second: each must
    # see the other's staging as another run's, never as its own.
    src, dst = road
    small_table(src, "warmup", rows=10)
    small_table(src, "busy", rows=400000)
    env = {**os.environ, "QUARRY_PROGRESS": "0"}
    out = subprocess.run([sys.executable, "-c", FORKED_REPLACES, str(quarry_build_dir), src.url(), dst.url()],
                         env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    outcomes = json.loads(out.stdout)
    assert "locked" in outcomes and set(outcomes) <= {"ok", "locked"}, outcomes
    if outcomes == ["locked", "locked"]:
        _quarry.transfer(src.url(), dst.url(), "busy")  # both stood back: a later run loads
    assert dst.checksum("busy") == src.checksum("busy")
    assert dst.working_tables() == []


@pytest.mark.parametrize("mode,connects", [
    ("REQUIRED", True), ("preferred", True), ("VERIFY_IDENTITY", True), ("Disabled", False),
])
def test_ssl_mode_spelling_reaches_every_connection_as_sslmode(road, pg, monkeypatch, mode, connects):
    # The source login is accepted over TLS only, so "Disabled" is refused by
    # the server: proof the setting arrived as libpq's sslmode=disable.
    src, dst = road
    monkeypatch.setenv("SSL_CERT_FILE", str(pg.ca.ca_file))
    small_table(src, "secure", rows=300)
    src.execute("GRANT USAGE ON SCHEMA public TO ssl_user")
    src.execute("GRANT SELECT ON secure TO ssl_user")
    src_url = pg.url("ssl_user", db=src.name, **{"ssl-mode": mode})
    dst_url = dst.url(**{"ssl-mode": mode})
    if connects:
        rows, _ms, _lanes = _quarry.transfer(src_url, dst_url, "secure", parallel=2)
        assert rows == 300
        assert dst.checksum("secure") == src.checksum("secure")
    else:
        with pytest.raises(RuntimeError, match="^connect: postgres source: .*no encryption") as info:
            _quarry.transfer(src_url, dst_url, "secure")
        assert "invalid URI query parameter" not in str(info.value)


@pytest.mark.parametrize("plane,message", [
    ("1", "transfer: pg read: server error 22012: division by zero"),
    ("0", "transfer: pg read: division by zero"),
])
def test_a_server_error_mid_read_is_wrapped_once(road, monkeypatch, plane, message):
    # Each layer adds its context to the message: one kind prefix, and no
    # name of the client that happened to read.
    src, dst = road
    monkeypatch.setenv("QUARRY_RAW_COPY", plane)
    src.execute("CREATE TABLE nums (id bigint PRIMARY KEY, d int)")
    src.execute("INSERT INTO nums SELECT g, CASE WHEN g = 4000 THEN 0 ELSE 1 END FROM generate_series(1, 5000) g")
    src.execute("CREATE VIEW ratio AS SELECT id, 100 / d AS r FROM nums")
    for parallel in (1, 2):
        with pytest.raises(RuntimeError) as info:
            _quarry.transfer(src.url(), dst.url(), "ratio", parallel=parallel)
        assert str(info.value) == message
    assert dst.working_tables() == []


def test_a_snapshot_that_cannot_be_imported_fails_planning_as_the_lanes_do(road):
    # Several spans are planned inside the imported snapshot, by key range or
    # by pages: its failure is the snapshot error, with its hint.
    src, dst = road
    small_table(src, "keyed", rows=2000)
    src.execute("CREATE TABLE heap AS SELECT g AS n FROM generate_series(1, 2000) g")
    stale = src.url(__quarry_snapshot="00000099-0000FFFF-1")
    for table, kwargs in (("keyed", {}), ("keyed", {"mode": "append", "cursor": "id"}), ("heap", {}),
                          ("keyed", {"parallel": 1})):
        with pytest.raises(RuntimeError) as info:
            _quarry.transfer(stale, dst.url(), table, **{"parallel": 4, **kwargs})
        text = str(info.value)
        assert text.startswith("transfer: SET TRANSACTION SNAPSHOT: "), (table, kwargs, text)
        assert text.endswith(" — is the slot's walsender session still open?"), text
    assert dst.working_tables() == []


TWO_THREADS = """
import sys, threading
sys.path.insert(0, sys.argv[1])
import _quarry
src, dst = sys.argv[2], sys.argv[3]
start = threading.Barrier(2)

def run(table):
    start.wait()
    _quarry.transfer(src, dst, table, parallel=2)

threads = [threading.Thread(target=run, args=(t,)) for t in ("lefty", "righty")]
for t in threads:
    t.start()
for t in threads:
    t.join()
"""


@pytest.mark.parametrize("form", ["json", "lines"])
def test_calls_on_two_threads_report_their_own_table_and_rows(road, quarry_build_dir, form):
    src, dst = road
    small_table(src, "lefty", rows=150000)
    small_table(src, "righty", rows=90000)
    env = {**os.environ, "QUARRY_PROGRESS": form}
    out = subprocess.run([sys.executable, "-c", TWO_THREADS, str(quarry_build_dir), src.url(), dst.url()],
                         env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    if form == "json":
        done = [json.loads(line) for line in out.stderr.splitlines() if '"transfer.done"' in line]
        finals = sorted((d["table"], d["rows"]) for d in done)
    else:
        done = [dict(kv.split("=", 1) for kv in line.split()[3:]) for line in out.stderr.splitlines()
                if " quarry done " in line]
        finals = sorted((d["table"], int(d["rows"])) for d in done)
    assert finals == [("lefty", 150000), ("righty", 90000)], out.stderr


@pytest.mark.parametrize("user", ["md5_user", "plain_user"])
def test_libpq_connections_log_in_as_the_server_asks(road, pg, monkeypatch, user):
    # What the README says: only the engine's own client refuses MD5 and
    # cleartext logins without verified TLS; libpq logs in as the server asks,
    # and the lanes the engine's own client would have read go through libpq.
    src, dst = road
    monkeypatch.setenv("QUARRY_RAW_COPY", "1")
    monkeypatch.delenv("QUARRY_ALLOW_INSECURE_AUTH", raising=False)
    small_table(src, "logins", rows=500)
    src.execute(sql.SQL("GRANT USAGE ON SCHEMA public TO {}").format(ident(user)))
    src.execute(sql.SQL("GRANT SELECT ON logins TO {}").format(ident(user)))
    rows, _ms, _lanes = _quarry.transfer(pg.url(user, db=src.name, sslmode="disable"), dst.url(), "logins",
                                         parallel=2)
    assert rows == 500
    assert dst.checksum("logins") == src.checksum("logins")


def test_hostile_names_are_copied_or_refused_cleanly(road):
    src, dst = road
    small_table(src, "plain", rows=50)
    dst.execute("CREATE TABLE victim (id int)")
    weird_schema = 'My "Sch\'ema'
    dst.execute(sql.SQL("CREATE SCHEMA {}").format(ident(weird_schema)))

    for dest_table, schema, table in (
            (weird_schema + ".Or'ders Tab", weird_schema, "Or'ders Tab"),
            ('x"; DROP TABLE victim; --', "public", 'x"; DROP TABLE victim; --'),
            ("MiXeD", "public", "MiXeD")):
        rows, _ms, _lanes = _quarry.transfer(src.url(), dst.url(), "plain", dest_table=dest_table)
        assert rows == 50
        assert dst.checksum(table, schema=schema) == src.checksum("plain")

    # A dot inside a schema name cannot be told apart from a separator: refused
    # by the server, nothing created.
    dst.execute('CREATE SCHEMA "odd.schema"')
    with pytest.raises(RuntimeError, match="^transfer: dest lookup: "):
        _quarry.transfer(src.url(), dst.url(), "plain", dest_table="odd.schema.t")
    with pytest.raises(RuntimeError):
        _quarry.transfer(src.url(), dst.url(), "plain", dest_table="no_such_schema.t")

    assert dst.one("SELECT count(*) FROM victim") == 0
    assert dst.working_tables() == []
    assert dst.one('SELECT count(*) FROM pg_tables WHERE schemaname = \'odd.schema\'') == 0


def test_a_date_cursor_resumes_whatever_the_destination_date_style(road):
    # The destination writes dates day first: its watermark text must still
    # mean the same day to the source, or the next append skips rows.
    src, dst = road
    dst.execute("ALTER DATABASE road_dst SET datestyle = 'SQL, DMY'")
    src.execute("CREATE TABLE days (id bigint PRIMARY KEY, day date)")
    src.execute("INSERT INTO days VALUES (1, '2024-01-01'), (2, '2024-01-02')")
    rows, _ms, _lanes = _quarry.transfer(src.url(), dst.url(), "days", mode="append", cursor="day")
    assert rows == 2
    assert state_rows(dst, "public.days") == [("day", "2024-01-02", "replace", 2)]

    src.execute("INSERT INTO days SELECT g, date '2024-01-01' + g FROM generate_series(3, 40) g")
    rows, _ms, _lanes = _quarry.transfer(src.url(), dst.url(), "days", mode="append", cursor="day", parallel=2)
    assert rows == 38
    every_day = "SELECT id, to_char(day, 'YYYY-MM-DD') FROM days ORDER BY id"
    assert dst.execute(every_day) == src.execute(every_day)
    assert state_rows(dst, "public.days") == [("day", "2024-02-10", "append", 38)]
