"""The local ClickHouse peer (support.clickhouse) is what the ClickHouse tests
assume: every statement form the engine sends, answered as pinned here (a chdb
upgrade shows what changed), streamed inserts in parallel, broken bodies, the
fault switches, and no peer left behind by a killed test run."""
import signal
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import urlencode

import pytest

from support import procs
from support.clickhouse import PREFIX, ChPeer, ch_ident, ch_str


def like_escape(text: str) -> str:
    return text.replace("\\", "\\\\").replace("_", "\\_").replace("%", "\\%")


def rowbinary(rows) -> bytes:
    """(Int64, Nullable(String)) rows as RowBinary."""
    out = b""
    for i, v in rows:
        out += struct.pack("<q", i)
        out += b"\x01" if v is None else b"\x00" + bytes([len(v)]) + v.encode()
    return out


ERR = "error"
WRITTEN = "written"

# (SQL, expected answer, options): the answer is the exact text, (ERR, name)
# for a refusal whose text holds "(name)", or (WRITTEN, n) for the
# summary's written_rows. Options: "body" (the SQL goes into `query` and this
# is the data), "settings", "stream" (wait_end_of_query=0).
LEASE = "`_quarry_lease`"
READERS = ("database = currentDatabase() AND table = 'm' AND NOT is_done AND (position(command, "
           "'m__quarry_cdc_del_tok1') > 0 OR position(command, '`m__quarry_cdc_del_tok1`') > 0)")
STATE = "`_quarry_state`"
STEPS = [
    ("SELECT version()", "26.11.1.1\n", {}),
    (f"CREATE TABLE IF NOT EXISTS {STATE} (dest_table String, source_id String, cursor_col String, watermark "
     "String, mode String, last_rows UInt64, synced_at DateTime64(6, 'UTC') DEFAULT now64(6)) ENGINE = "
     "ReplacingMergeTree(synced_at) ORDER BY (dest_table, source_id)", "", {}),
    (f"CREATE TABLE IF NOT EXISTS {STATE} (dest_table String) ENGINE = Memory", "", {}),
    (f"INSERT INTO {STATE} (dest_table, source_id, cursor_col, watermark, mode, last_rows) VALUES "
     f"('t', 'src', 'id', '41', 'append', 3)", (WRITTEN, 1), {}),
    (f"INSERT INTO {STATE} (dest_table, source_id, cursor_col, watermark, mode, last_rows) VALUES "
     f"('t', 'src', 'id', '{ch_str(chr(92) + chr(39) + chr(9) + '42')}', 'append', 4)", (WRITTEN, 1), {}),
    (f"SELECT watermark, cursor_col, mode FROM {STATE} FINAL WHERE dest_table = 't' AND source_id = 'src' "
     "FORMAT TabSeparated", "\\\\\\'\\t42\tid\tappend\n", {}),
    (f"SELECT argMax(watermark, synced_at) FROM {STATE} WHERE dest_table = 't' AND source_id = 'src' "
     "FORMAT TabSeparatedRaw", "\\'\t42\n", {}),
    (f"SELECT count() FROM {STATE} FINAL WHERE dest_table = 't'", "1\n", {}),
    # Leases.
    (f"CREATE TABLE IF NOT EXISTS {LEASE} (dest_key String, token String, expires_at DateTime64(6, 'UTC'), "
     "collected UInt8, seq UInt64) ENGINE = ReplacingMergeTree(seq) ORDER BY (dest_key, token)", "", {}),
    (f"INSERT INTO {LEASE} (dest_key, token, expires_at, collected, seq) SELECT 'db.t', 'tok1', "
     "now64(6) + INTERVAL 300 SECOND, 0, toUnixTimestamp64Micro(now64(6)) + 0", (WRITTEN, 1), {}),
    (f"INSERT INTO {LEASE} (dest_key, token, expires_at, collected, seq) SELECT 'db.t', 'tok1', "
     "now64(6) + INTERVAL 300 SECOND, 0, toUnixTimestamp64Micro(now64(6)) WHERE 1 IN (SELECT "
     f"toUInt8(count() > 0 AND argMax(collected, seq) = 0) FROM {LEASE} WHERE dest_key = 'db.t' AND "
     "token = 'tok1')", (WRITTEN, 1), {}),
    (f"INSERT INTO {LEASE} (dest_key, token, expires_at, collected, seq) SELECT 'db.t', 'tok2', "
     "now64(6) + INTERVAL 300 SECOND, 0, toUnixTimestamp64Micro(now64(6)) WHERE 1 IN (SELECT "
     f"toUInt8(count() > 0 AND argMax(collected, seq) = 0) FROM {LEASE} WHERE dest_key = 'db.t' AND "
     "token = 'tok2')", (WRITTEN, 0), {}),
    (f"SELECT toInt64(dateDiff('second', now64(6), argMax(expires_at, seq))) > 290, "
     f"toUInt8(argMax(collected, seq)), count() FROM {LEASE} WHERE dest_key = 'db.t' AND token = 'tok1' "
     "FORMAT TabSeparated", "1\t0\t2\n", {}),
    (f"SELECT dest_key FROM {LEASE} WHERE token = 'tok1' GROUP BY dest_key HAVING count() > 0 AND "
     "argMax(collected, seq) = 0 FORMAT TabSeparatedRaw", "db.t\n", {}),
    # Markers and working tables.
    ("CREATE TABLE IF NOT EXISTS `t__quarry_lock_tok1` (t UInt8) ENGINE = Memory", "", {}),
    ("SELECT name FROM system.tables WHERE database = currentDatabase() AND name LIKE "
     f"'{ch_str(like_escape('t__quarry_lock_'))}%' FORMAT TabSeparatedRaw", "t__quarry_lock_tok1\n", {}),
    ("SELECT name FROM system.tables WHERE database = currentDatabase() AND name LIKE "
     f"'{ch_str(like_escape('tx_quarry_lock_'))}%' FORMAT TabSeparatedRaw", "", {}),
    ("CREATE TABLE t (id Int64, v Nullable(String)) ENGINE = MergeTree ORDER BY id", "", {}),
    ("CREATE TABLE t (id Int64) ENGINE = MergeTree ORDER BY id", (ERR, "TABLE_ALREADY_EXISTS"), {}),
    ("CREATE TABLE IF NOT EXISTS `t__quarry_staging_tok1` AS t", "", {}),
    ("INSERT INTO `t__quarry_staging_tok1` (id, v) FORMAT RowBinary", (WRITTEN, 2),
     {"body": [rowbinary([(1, "a")])[:5], rowbinary([(1, "a")])[5:] + rowbinary([(2, None)])]}),
    ("INSERT INTO `t__quarry_staging_tok1` (id, v) FORMAT TabSeparated", (WRITTEN, 2),
     {"body": [b"3\t\\N\n4\ttab\\", b"there\n"]}),
    ("INSERT INTO `t__quarry_staging_tok1` (id, v) FORMAT TabSeparated", (WRITTEN, 0), {"body": b""}),
    ("INSERT INTO `t__quarry_staging_tok1` (id, v) FORMAT TabSeparated", (ERR, "CANNOT_PARSE_INPUT_ASSERTION_FAILED"),
     {"body": b"x\ty\n"}),
    ("SELECT id, v FROM `t__quarry_staging_tok1` ORDER BY id FORMAT TabSeparated",
     "1\ta\n2\t\\N\n3\t\\N\n4\ttab\\there\n", {}),
    ("SELECT id FROM `t__quarry_staging_tok1` ORDER BY id FORMAT TabSeparated", "1\n2\n3\n4\n", {"stream": True}),
    ("SELECT engine_full FROM system.tables WHERE database = currentDatabase() AND name = 't' "
     "FORMAT TabSeparatedRaw", "MergeTree ORDER BY id SETTINGS index_granularity = 8192, auto_statistics_types = '', "
     "default_compression_codec = 'LZ4'\n", {}),
    ("SELECT partition_key, sorting_key, primary_key, engine FROM system.tables WHERE database = "
     "currentDatabase() AND name = 't' FORMAT TabSeparatedRaw", "\tid\tid\tMergeTree\n", {}),
    ("SELECT name, type FROM system.columns WHERE database = currentDatabase() AND table = 't' ORDER BY "
     "position FORMAT TabSeparatedRaw", "id\tInt64\nv\tNullable(String)\n", {}),
    # Append by attaching, replace by exchanging.
    ("ALTER TABLE t ATTACH PARTITION ID 'all' FROM `t__quarry_staging_tok1`", "", {}),
    ("SELECT count() FROM t", "4\n", {}),
    ("CREATE TABLE `t__quarry_new_tok1` AS t", "", {}),
    ("INSERT INTO `t__quarry_new_tok1` (id, v) FORMAT TabSeparated", (WRITTEN, 1), {"body": b"9\tnew\n"}),
    ("EXCHANGE TABLES `t__quarry_new_tok1` AND t", "", {}),
    ("SELECT toString(max(id)), count() FROM t", "9\t1\n", {}),
    ("DROP TABLE IF EXISTS `t__quarry_new_tok1` SYNC", "", {}),
    ("DROP TABLE `t__quarry_staging_tok1`", "", {}),
    ("DROP TABLE `t__quarry_staging_tok1`", (ERR, "UNKNOWN_TABLE"), {}),
    ("DROP TABLE IF EXISTS `t__quarry_staging_tok1`", "", {}),
    # Deletes and mutations.
    (f"DELETE FROM {STATE} WHERE dest_table = 'nothing'", "", {}),
    (f"ALTER TABLE {STATE} DELETE WHERE dest_table = 't' AND source_id = 'src' AND 1 SETTINGS mutations_sync = 1",
     "", {}),
    (f"SELECT count() FROM {STATE}", "0\n", {}),
    ("SELECT count() FROM system.mutations WHERE database = currentDatabase() AND NOT is_done", "0\n", {}),
    ("KILL MUTATION WHERE database = currentDatabase() AND table = 't'", (ERR, "NOTHING_TO_KILL"), {}),
    # A run's key table read by a delete that stays unfinished until it is killed.
    ("CREATE TABLE m (id UInt64) ENGINE = MergeTree ORDER BY id", "", {}),
    ("INSERT INTO m SELECT number FROM numbers(20)", (WRITTEN, 20), {}),
    ("CREATE TABLE `m__quarry_cdc_del_tok1` (id UInt64) ENGINE = MergeTree ORDER BY id", "", {}),
    ("INSERT INTO `m__quarry_cdc_del_tok1` SELECT number FROM numbers(5)", (WRITTEN, 5), {}),
    ("ALTER TABLE m DELETE WHERE id IN (SELECT id FROM `m__quarry_cdc_del_tok1`) AND sleepEachRow(0.5) = 0 "
     "SETTINGS mutations_sync = 0, allow_nondeterministic_mutations = 1", "", {}),
    (f"SELECT count() FROM system.mutations WHERE {READERS}", "1\n", {"settings": {"readonly": "2"}}),
    (f"KILL MUTATION WHERE {READERS}", (WRITTEN, 0), {}),
    (f"SELECT count() FROM system.mutations WHERE {READERS}", "0\n", {}),
    ("DROP TABLE IF EXISTS `m__quarry_cdc_del_tok1`", "", {}),
    (f"ALTER TABLE {LEASE} REMOVE TTL", (ERR, "BAD_ARGUMENTS"), {}),
    # The change apply's shapes.
    ("ALTER TABLE t ADD COLUMN IF NOT EXISTS _quarry_ver UInt64 DEFAULT 0, ADD COLUMN IF NOT EXISTS "
     "_quarry_deleted UInt8 DEFAULT 0", "", {}),
    ("ALTER TABLE t MODIFY SETTING enable_block_number_column=1, enable_block_offset_column=1", "", {}),
    ("CREATE OR REPLACE VIEW `t__current` AS SELECT * FROM t WHERE _quarry_deleted = 0", "", {}),
    ("SELECT engine FROM system.tables WHERE database = currentDatabase() AND name = 't__current' LIMIT 1 "
     "FORMAT TabSeparated", "View\n", {}),
    ("INSERT INTO t (id, v) SELECT id, v FROM input('id Int64, v Nullable(String)') WHERE id > 0 "
     "FORMAT TabSeparated", (WRITTEN, 1), {"body": b"5\tin\n-1\tout\n"}),
    ("DELETE FROM t WHERE id = 9", "", {}),
    ("SELECT id, v, _quarry_ver, _quarry_deleted FROM t ORDER BY id FORMAT TabSeparated", "5\tin\t0\t0\n", {}),
    ("CREATE TABLE c ENGINE = MergeTree PARTITION BY tuple() ORDER BY (id) SETTINGS allow_nullable_key = 1 "
     "AS SELECT id, v FROM t", "", {}),
    ("TRUNCATE TABLE t", "", {}),
    ("SELECT count() FROM t", "0\n", {}),
    ("SELECT uniqExact(shard_num) FROM system.clusters WHERE cluster = 'default'", "0\n", {}),
    # What chdb cannot do (no Keeper, no cluster): the texts the tests of those refusals see.
    ("CREATE TABLE r ON CLUSTER c1 (a UInt8) ENGINE = MergeTree ORDER BY a", (ERR, "CLUSTER_DOESNT_EXIST"), {}),
    ("CREATE TABLE r (a UInt8) ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/r', '{replica}') "
     "ORDER BY a", (ERR, "NO_ELEMENTS_IN_CONFIG"), {}),
    ("SYSTEM SYNC REPLICA ON CLUSTER c1 t", (ERR, "CLUSTER_DOESNT_EXIST"), {}),
    # Settings of the request.
    ("INSERT INTO c VALUES (1, 'r')", (ERR, "READONLY"), {"settings": {"readonly": "2"}}),
    ("SELECT getSetting('session_timezone'), getSetting('date_time_input_format')", "UTC\tbest_effort\n",
     {"settings": {"session_timezone": "UTC", "date_time_input_format": "best_effort"}}),
    ("SELECT 1", (ERR, "UNKNOWN_SETTING"), {"settings": {"no_such_setting": "1"}}),
]


# The status a server answers these exceptions with; every other one is 500.
ERROR_STATUS = {"UNKNOWN_TABLE": 404, "UNKNOWN_SETTING": 404, "BAD_ARGUMENTS": 400,
                "CANNOT_PARSE_INPUT_ASSERTION_FAILED": 400}


def run_step(clickhouse, db, sql, opts):
    params = {"database": db, **opts.get("settings", {})}
    if opts.get("stream"):
        params["wait_end_of_query"] = "0"
    if "body" in opts:
        body = opts["body"]
        return clickhouse.post({**params, "query": sql}, body if isinstance(body, bytes) else iter(body))
    return clickhouse.post(params, sql.encode())


def test_every_statement_form_is_answered_as_pinned(clickhouse, ch_db):
    diffs = []
    for sql, want, opts in STEPS:
        answer = run_step(clickhouse, ch_db, sql, opts)
        if isinstance(want, tuple) and want[0] == ERR:
            got = (ERR, answer.status, f"({want[1]})" in answer.text,
                   answer.headers.get("x-clickhouse-exception-code", "").isdigit())
            expect = (ERR, ERROR_STATUS.get(want[1], 500), True, True)
        elif isinstance(want, tuple):
            got = (answer.status, answer.written_rows)
            expect = (200, want[1])
        else:
            got = (answer.status, answer.text)
            expect = (200, want)
        if got != expect:
            diffs.append((sql[:120], expect, got, answer.text[:300]))
    assert diffs == []


def test_the_summary_counts_and_the_log_records_each_request(clickhouse, ch_db):
    clickhouse.query("CREATE TABLE t (a UInt64) ENGINE = MergeTree ORDER BY a", ch_db)
    answer = run_step(clickhouse, ch_db, "INSERT INTO t SELECT number FROM numbers(5)", {})
    assert answer.headers["x-clickhouse-summary"].startswith('{"read_rows":')
    assert answer.written_rows == 5
    entry = clickhouse.log()[-1]
    assert entry["sql"] == "INSERT INTO t SELECT number FROM numbers(5)"
    assert (entry["kind"], entry["status"], entry["rows"], entry["user"]) == ("statement", 200, 5, "quarry")
    assert clickhouse.post({"database": ch_db}, b"SELECT 1", password="wrong").status == 403
    assert clickhouse.post({"database": ch_db}, b"SELECT 1", user="default").text == "1\n"


def _slow_body(first: bytes, release: threading.Event, rest: bytes):
    yield first
    release.wait(30)
    yield rest


def test_two_streamed_inserts_run_at_once_and_a_broken_one_commits_nothing(clickhouse, ch_db):
    for t in ("a", "b"):
        clickhouse.query(f"CREATE TABLE {t} (id Int64, v Nullable(String)) ENGINE = MergeTree ORDER BY id", ch_db)
    release = threading.Event()
    results = {}

    def slow():
        results["a"] = run_step(clickhouse, ch_db, "INSERT INTO a (id, v) FORMAT TabSeparated",
                                {"body": _slow_body(b"1\tx\n2\t", release, b"y\n")})

    waiter = threading.Thread(target=slow)
    waiter.start()
    try:
        # The second insert completes while the first is still open.
        b = run_step(clickhouse, ch_db, "INSERT INTO b (id, v) FORMAT TabSeparated", {"body": b"7\tz\n"})
        assert (b.status, b.written_rows) == (200, 1)
        assert clickhouse.sql("SELECT count() FROM a", ch_db) == "0\n"
    finally:
        release.set()
        waiter.join(60)
    assert (results["a"].status, results["a"].written_rows) == (200, 2)

    # A chunked body that stops before its last chunk: the insert is cancelled.
    import socket as socketmod

    with socketmod.create_connection(("127.0.0.1", clickhouse.ports["plain"])) as s:
        s.sendall(b"POST /?database=" + ch_db.encode() + b"&query=INSERT+INTO+a+FORMAT+TabSeparated HTTP/1.1\r\n"
                  b"Host: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n3\tq\n\r\n")
        time.sleep(0.2)
    procs.wait_until(lambda: clickhouse.log()[-1]["status"] == "broken", 10, "the broken insert")
    assert clickhouse.sql("SELECT count() FROM a", ch_db) == "2\n"


FENCED = ("INSERT INTO t (id, v) SELECT id, v FROM input('id Int64, v Nullable(String)') "
          "WHERE (SELECT count() FROM f WHERE k = 1) = 1 FORMAT TabSeparated")


def test_a_fenced_insert_reads_its_body_as_it_arrives_and_a_broken_one_commits_nothing(clickhouse, ch_db):
    clickhouse.query("CREATE TABLE t (id Int64, v Nullable(String)) ENGINE = MergeTree ORDER BY id", ch_db)
    clickhouse.query("CREATE TABLE f (k UInt64) ENGINE = MergeTree ORDER BY k", ch_db)
    many = b"".join(b"%d\tv%d\n" % (i, i) for i in range(200000))

    def fenced(body):
        return run_step(clickhouse, ch_db, FENCED, {"body": body})

    # A false fence writes nothing, however long the body.
    assert (fenced(many).status, clickhouse.sql("SELECT count() FROM t", ch_db)) == (200, "0\n")
    clickhouse.query("INSERT INTO f VALUES (1)", ch_db)
    assert fenced([many[:100000], many[100000:]]).written_rows == 200000
    # A refused row early in a long body (the engine stops reading it), and
    # a body that breaks off: nothing more is written, and the peer goes on.
    refused = fenced([b"1\tx\nnot a number\ty\n", many])
    assert (refused.status, "(CANNOT_PARSE_INPUT_ASSERTION_FAILED)" in refused.text) == (400, True), refused.text
    import socket as socketmod

    query = urlencode({"database": ch_db, "query": FENCED}).encode()
    with socketmod.create_connection(("127.0.0.1", clickhouse.ports["plain"])) as s:
        s.sendall(b"POST /?" + query + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"4\r\n3\tq\n\r\n")
        time.sleep(0.2)
    procs.wait_until(lambda: clickhouse.log()[-1]["status"] == "broken", 10, "the broken insert")
    clickhouse.fault("delay", only="insert", ms=20)
    assert fenced([b"-1\ta\n", b"-2\tb\n"]).written_rows == 2
    assert clickhouse.sql("SELECT count(), min(id) FROM t", ch_db) == "200002\t-2\n"


def test_fault_switches(clickhouse, ch_db):
    clickhouse.query("CREATE TABLE t (a UInt64) ENGINE = MergeTree ORDER BY a", ch_db)
    # A counted fault goes to the next request of its kind only.
    clickhouse.fault("status", count=1, only="insert", status=413, body="too large")
    assert clickhouse.post({"database": ch_db}, b"SELECT 1").text == "1\n"
    refused = run_step(clickhouse, ch_db, "INSERT INTO t FORMAT TabSeparated", {"body": b"1\n"})
    assert (refused.status, refused.text) == (413, "too large")
    assert run_step(clickhouse, ch_db, "INSERT INTO t FORMAT TabSeparated", {"body": b"1\n"}).written_rows == 1
    # ran_then: the statement runs, the answer is a gateway's.
    clickhouse.fault("ran_then", status=504)
    assert clickhouse.post({"database": ch_db}, b"INSERT INTO t VALUES (2)").status == 504
    assert clickhouse.sql("SELECT count() FROM t", ch_db) == "2\n"
    # A slow reader of the body still takes all of it.
    clickhouse.fault("delay", only="insert", ms=20)
    assert run_step(clickhouse, ch_db, "INSERT INTO t FORMAT TabSeparated",
                    {"body": [b"4\n", b"5\n", b"6\n"]}).written_rows == 3
    # A fault that waits for a statement beginning with its text.
    clickhouse.fault("status", match="KILL MUTATION", status=500, body="denied")
    assert clickhouse.post({"database": ch_db}, b"SELECT 1").text == "1\n"
    refused = clickhouse.post({"database": ch_db}, b"KILL MUTATION WHERE 0")
    assert (refused.status, refused.text) == (500, "denied")
    assert "(NOTHING_TO_KILL)" in clickhouse.post({"database": ch_db}, b"KILL MUTATION WHERE 0").text
    # no_summary, and a port that discards everything it is sent.
    clickhouse.fault("no_summary")
    assert "x-clickhouse-summary" not in clickhouse.post({"database": ch_db}, b"SELECT 1").headers
    port = clickhouse.fault_port("discard")
    for _ in range(2):
        dropped = clickhouse.post({"database": ch_db, "query": "INSERT INTO t FORMAT TabSeparated"},
                                  iter([b"3\n"] * 100), port=port)
        assert (dropped.status, dropped.written_rows) == (200, 0)
    assert clickhouse.sql("SELECT count() FROM t", ch_db) == "5\n"


def test_a_killed_test_run_leaves_no_peer_behind(test_ca, tmp_path):
    script = (
        "import sys, time\n"
        "from pathlib import Path\n"
        "from support.certs import TestCA\n"
        "from support.clickhouse import ChPeer\n"
        f"ca = TestCA(*[Path(p) for p in {[str(p) for p in test_ca.__dict__.values()]!r}])\n"
        "peer = ChPeer(ca).start()\n"
        "print(peer.base, peer.process.pid, flush=True)\n"
        "time.sleep(600)\n")
    owner = subprocess.Popen([sys.executable, "-c", script], cwd=str(Path(__file__).resolve().parent.parent),
                             stdout=subprocess.PIPE, text=True)
    try:
        base, pid = owner.stdout.readline().split()
        assert procs.pid_alive(int(pid))
    finally:
        owner.send_signal(signal.SIGKILL)
        owner.wait()
    procs.wait_until(lambda: not Path(base).exists(), 30, "the reaper")
    procs.wait_until(lambda: not _running(int(pid)), 10, "the peer's end")
    assert Path(base).name.startswith(PREFIX)


def _running(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False
