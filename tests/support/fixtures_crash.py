"""kill -9 at chosen moments of a run, on every destination and mode
(tests/integration/test_crash_*.py): what a reader sees right after, and
what the next run does without hand repair.

Each run goes in a process of its own (`Run`). It is killed while a peer
holds the request of the moment under test unanswered (not yet done, or done
with its answer lost), or from a hook the peer runs when that request
arrives: the moment is exact, whatever the machine's load. Each destination
and mode has its table of moments. After each kill a reader finds the
destination as it was or whole, and the next run converges: at once, or once
the killed run's claim has lapsed (its time-to-live passed on the
destination's own clock, which the tests move on instead of waiting), or,
where the README says so, after the removal its refusal names. A change log
holds every change once.

Here: the run and its kill, the bulk source, the fixture that drops a
change-capture test's slots, and what more than one destination's cases
share."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import uuid
from pathlib import Path
from typing import Callable

import pytest

from support.clickhouse import ch_ident
from support.engine import quarry


DB = "crash_src"
OLD_ROWS = 30000
NEW_ROWS = 35000
# Past the default lease time-to-live: what the store's clock is moved on by
# once a killed run's claim is to lapse.
LAPSED = 301

RUN = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import _quarry
    _quarry.transfer(sys.argv[2], sys.argv[3], sys.argv[4], **json.loads(sys.argv[5]))
""")


# ---- the run in a process of its own, and its kill ----

class Run:
    """A transfer in a process of its own, its standard error in a file."""

    def __init__(self, build_dir, tmp_path: Path, src: str, dst: str, table: str, env: dict | None = None, **kw):
        self.err_path = tmp_path / f"run-{uuid.uuid4().hex[:8]}.err"
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [sys.executable, "-c", RUN, str(build_dir), src, dst, table, json.dumps(kw)],
                env={**os.environ, "QUARRY_PROGRESS": "0", **(env or {})}, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=err)

    def err(self) -> str:
        return self.err_path.read_text(errors="replace")[-3000:]

    def kill(self) -> None:
        """SIGKILL, from a test or from a peer's hook."""
        os.kill(self.proc.pid, signal.SIGKILL)

    def killed_when(self, ready: Callable[[], bool], release: Callable[[], None], timeout: float = 300) -> None:
        """Kills the run once `ready()` holds (a peer holds its request), then
        lets the peer's holds go. Fails at once when the run ends first."""
        try:
            deadline = time.monotonic() + timeout
            while not ready():
                if self.proc.poll() is not None:
                    raise AssertionError(f"the run ended (status {self.proc.returncode}) before its moment: "
                                         + self.err())
                if time.monotonic() > deadline:
                    raise TimeoutError(f"the moment did not come within {timeout}s: " + self.err())
                time.sleep(0.01)
            self.kill()
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            release()
        assert self.proc.returncode == -signal.SIGKILL, self.err()

    def killed_by_hook(self, timeout: float = 300) -> None:
        """Waits for the run that a peer's hook kills at its moment."""
        try:
            self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        assert self.proc.returncode == -signal.SIGKILL, f"the run ended by itself before its moment: {self.err()}"


# The change-capture tests share one source server per file, whose slots are few (max_replication_slots):
# each test's slots go with it, once no run holds them (a module of such tests uses this for every test).
@pytest.fixture
def cdc_slots_dropped(request):
    if "cdc_src" not in request.fixturenames:
        yield
        return
    src = request.getfixturevalue("cdc_src")
    slots = "SELECT slot_name FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%' AND NOT active"
    before = {r[0] for r in src.execute(slots)}
    yield
    for (slot,) in src.execute(slots):
        if slot not in before:
            src.execute("SELECT pg_drop_replication_slot(%s)", (slot,))


# ---- a bulk source: a table of old rows, then new ones ----

@pytest.fixture
def crash_pgdb(pg):
    pg.create_database(DB)
    with pg.connect(db=DB) as conn:
        conn.execute("DROP TABLE IF EXISTS t")
        conn.execute("CREATE TABLE t (id int8 PRIMARY KEY, v text)")
        conn.execute("INSERT INTO t SELECT g, 'old' FROM generate_series(1, %s) g", [OLD_ROWS])
    return pg


def _src(pg) -> str:
    return pg.url("quarry", db=DB)


def _change(pg) -> None:
    """Half the rows changed, rows added: the new table differs from the old
    in values and in keys."""
    with pg.connect(db=DB) as conn:
        conn.execute("UPDATE t SET v = 'new' WHERE id % 2 = 0")
        conn.execute("INSERT INTO t SELECT g, 'new' FROM generate_series(%s, %s) g", [OLD_ROWS + 1, NEW_ROWS])


def _want(which: str) -> list[tuple]:
    if which == "old":
        return [(i, "old") for i in range(1, OLD_ROWS + 1)]
    return [(i, "new" if i % 2 == 0 or i > OLD_ROWS else "old") for i in range(1, NEW_ROWS + 1)]


def _added(which: str) -> list[tuple]:
    """The table an append reads: the old rows, then (`new`) the rows added."""
    added = [(i, "new") for i in range(OLD_ROWS + 1, NEW_ROWS + 1)] if which == "new" else []
    return [(i, "old") for i in range(1, OLD_ROWS + 1)] + added


def _add(pg) -> None:
    with pg.connect(db=DB) as conn:
        conn.execute("INSERT INTO t SELECT g, 'new' FROM generate_series(%s, %s) g", [OLD_ROWS + 1, NEW_ROWS])


def _lapsed_and_collected(run: Callable[[], object], elapse: Callable[[float], None], capfd) -> None:
    """The killed run's marker stands for it: the next run is refused, told
    that it clears by itself, until the store's clock passes its time-to-live;
    then a run collects it and goes on."""
    with pytest.raises(quarry().LockedError) as refused:
        run()
    assert "That run renewed its marker on this destination's own clock" in str(refused.value)
    assert "If it died, this clears by itself then" in str(refused.value)
    elapse(LAPSED)
    capfd.readouterr()
    run()
    note = capfd.readouterr().err
    assert ": collected " in note and "stopped renewing its claim on this destination's own clock" in note, note


# ---- BigQuery: the bulk cases' dataset, the requests held, the working tables left ----

BQ_DS = "crash_bq"


def _bq_held(peer) -> int:
    return peer.handle("GET", "/_peer/held", b"", "")[1]["held"]


def _bq_working(peer, dataset: str = BQ_DS) -> list[str]:
    return sorted(r[0] for r in peer.fetch(f"SELECT table_name FROM information_schema.tables WHERE "
                                           f"table_schema = '{dataset}' AND table_name LIKE '%\\_\\_quarry\\_%' "
                                           "ESCAPE '\\'"))


# ---- ClickHouse: a claim lapsed by hand, the forms a table follows in, the rows read back ----

# A killed run's claim lapses: a version of each claim still held, expired.
CH_LAPSE = ("INSERT INTO _quarry_lease (dest_key, token, expires_at, collected, seq) SELECT dest_key, token, "
            "toDateTime64(0, 6, 'UTC'), 0, toUnixTimestamp64Micro(now64(6)) FROM _quarry_lease FINAL "
            "WHERE collected = 0")


# The three forms a ClickHouse table follows in, and where each reads its rows.
CH_FORMS = {
    "plain": ({}, "{t}"),
    "insert-only": ({"engine": "ReplacingMergeTree(_quarry_ver)"}, "{t} FINAL WHERE _quarry_deleted = 0"),
    "changelog": ({"changelog": True}, "{t}__current"),
}
MEMORY_LIMIT = ("Code: 241. DB::Exception: Memory limit (total) exceeded: would use 9.31 GiB (attempt to allocate "
                "chunk of 4194304 bytes), maximum: 9.31 GiB. (MEMORY_LIMIT_EXCEEDED)")


def _pg_masked_rows(src, table: str) -> list[str]:
    with src.connect() as c:
        return [f"{i}\t{k}\t{h}" for i, k, h in
                c.execute(f"SELECT id, k, md5(big) FROM {table} ORDER BY id").fetchall()]


def _ch_masked_rows(peer, db: str, table: str, form: str) -> list[str]:
    rows = CH_FORMS[form][1].format(t=ch_ident(table) if form != "changelog" else ch_ident(table + "__current"))
    return peer.sql(f"SELECT id, k, lower(hex(MD5(big))) FROM {rows} ORDER BY id FORMAT TabSeparated",
                    db).splitlines()


def _working(peer, db: str) -> list[str]:
    return [t for t in peer.sql("SHOW TABLES", db).split() if t.endswith("__quarry_cdc")]


# A transaction of more than a quarter of QUARRY_TX_BUF_BYTES goes in parts;
# a window of QUARRY_CDC_WINDOW_BYTES (1 MiB at least) ends at the first
# commit that fills it.
IN_PARTS = {"QUARRY_TX_BUF_BYTES": str(1 << 20)}
BIG_IN_PARTS = {"QUARRY_TX_BUF_BYTES": str(6 << 20)}
SMALL_WINDOWS = {"QUARRY_CDC_WINDOW_BYTES": str(1 << 20)}
