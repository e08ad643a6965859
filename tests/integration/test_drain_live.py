"""The change-stream drain against the private PostgreSQL 15: windows end for
each reason with the right end position, streamed transactions commit across
windows and roll back by subtransaction, and nothing is lost or doubled when a
window ends inside a transaction."""
from __future__ import annotations

import itertools
import threading
import time

import pytest

_seq = itertools.count()
WORKMEM = {"QUARRY_DECODE_WORKMEM": "64kB"}
BIG = "100000000"


@pytest.fixture(autouse=True)
def ticker(pg):
    """Writes a little WAL every 0.3 s, as a busy server does, so that the
    walsender sends its keep-alives promptly rather than every half timeout."""
    stop = threading.Event()

    def tick():
        with pg.connect() as conn:
            while not stop.wait(0.3):
                conn.execute("SELECT pg_logical_emit_message(false, 'tick', '')")

    thread = threading.Thread(target=tick)
    thread.start()
    yield
    stop.set()
    thread.join()


@pytest.fixture
def pg_url_repl(pg):
    return pg.url("repl_user", sslmode="disable")


@pytest.fixture
def group(pg):
    """A table (or two) under a fresh publication, a slot created after them,
    and the probe's arguments to follow them."""
    class Group:
        def __init__(self):
            self.n = next(_seq)
            self.pub = f"dpub{self.n}"
            self.slot = f"dslot{self.n}"
            self.names = [f"dt{self.n}", f"du{self.n}"]
            for t in self.names:
                pg.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
                pg.execute(f"GRANT SELECT ON {t} TO repl_user")
            pg.execute(f"CREATE PUBLICATION {self.pub} FOR TABLE {', '.join(self.names)}")
            self.start = pg.execute("SELECT lsn::text FROM pg_create_logical_replication_slot(%s, 'pgoutput')",
                                    (self.slot,))[0][0]

        def args(self, *more: str) -> list[str]:
            tables = ",".join(f"public.{t}:id" for t in self.names)
            return ["--start", self.slot, self.pub, self.start, "off", "--tables", tables, *more]

    g = Group()
    yield g
    pg.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
               "WHERE slot_name = %s AND NOT active", (g.slot,))
    pg.execute(f"DROP PUBLICATION IF EXISTS {g.pub}")


def lsn(pg) -> str:
    # The insert position: with synchronous_commit off the written one lags behind commits.
    return pg.execute("SELECT pg_current_wal_insert_lsn()::text")[0][0]


def lsn_int(text: str) -> int:
    hi, lo = text.split("/")
    return (int(hi, 16) << 32) | int(lo, 16)


def windows(lines: list[str]) -> list[dict]:
    out, cur = [], None
    for line in lines:
        if line.startswith("window "):
            head = dict(kv.split("=") for kv in line.split(" ")[1:])
            cur = {"end": head["end"], "budget_hit": head["budget_hit"] == "1", "rows": [], "chg": []}
        elif line == "done" and cur is not None:
            out.append(cur)
            cur = None
        elif cur is not None and line.startswith("row "):
            cur["rows"].append(line[4:])
        elif cur is not None and line.startswith("chg "):
            cur["chg"].append(line[4:])
        elif line.startswith("error "):
            out.append({"error": line.split(" ", 2)[2]})
    return out


def ids(window: dict) -> list[int]:
    return sorted(int(r.split("\t")[1]) for r in window["rows"])


def test_windows_end_at_target_budget_time_and_caught_up(pg, drain_probe, pg_url_repl, group):
    t = group.names[0]
    pg.execute(f"INSERT INTO {t} VALUES (1, 'a')")
    # The first target is where the first row's commit ends. One set any
    # earlier can be reached by a keep-alive the server sends while it is still
    # decoding that transaction (its position is past the insert, short of the
    # commit), or one that reports a skipped transaction of the server's own.
    first = lsn(pg)
    pg.execute(f"INSERT INTO {t} SELECT g, 'b' FROM generate_series(2, 3) g")
    pg.execute(f"INSERT INTO {t} VALUES (4, 'c')")
    pg.execute(f"INSERT INTO {t} VALUES (5, 'd')")
    wal = lsn(pg)
    res = drain_probe(pg_url_repl, *group.args(
        "--window", first, "60", BIG,               # the first commit reaches the target
        "--window", wal, "60", "140",               # two rows of 92: the budget at that transaction's commit
        "--window", "FFFF/0", "2", BIG,             # the target is far ahead: the time limit ends it
        "--window", wal, "60", BIG))                # caught-up keep-alive, nothing open: end raised
    w = windows(res.lines)
    assert [ids(x) for x in w] == [[1], [2, 3], [4, 5], []], res.lines
    assert not w[0]["budget_hit"] and lsn_int(w[0]["end"]) > lsn_int(group.start)
    assert w[1]["budget_hit"] and lsn_int(w[1]["end"]) > lsn_int(w[0]["end"]), (res.lines, wal)
    assert not w[2]["budget_hit"] and lsn_int(w[1]["end"]) < lsn_int(w[2]["end"]) <= lsn_int(wal)
    assert not w[3]["budget_hit"] and lsn_int(w[3]["end"]) >= lsn_int(wal)


def test_layout_change_and_changelog_mode(pg, drain_probe, pg_url_repl, group):
    t = group.names[0]
    pg.execute(f"INSERT INTO {t} VALUES (1, 'a')")
    pg.execute(f"ALTER TABLE {t} ADD COLUMN w int")
    pg.execute(f"INSERT INTO {t} VALUES (2, 'b', 7)")
    pg.execute(f"UPDATE {t} SET v = 'c' WHERE id = 1")
    wal = lsn(pg)
    res = drain_probe(pg_url_repl, *group.args("--changelog", "--window", wal, "60", BIG,
                                               "--window", wal, "60", BIG))
    w = windows(res.lines)
    assert w[0]["budget_hit"] and w[0]["chg"] == [f"public.{t} I\t1\ta"]
    assert w[1]["chg"] == [f"public.{t} I\t2\tb\t7", f"public.{t} U\t1\tc\t\\N"]


def test_streamed_transactions_across_windows_with_aborts(pg, drain_probe, pg_url_repl, group):
    t, u = group.names
    with pg.connect(autocommit=False) as big:
        big.execute(f"INSERT INTO {t} SELECT g, repeat('v', 200) FROM generate_series(1, 2000) g")
        big.execute("SAVEPOINT s1")
        big.execute(f"INSERT INTO {t} SELECT g, 'gone' FROM generate_series(5001, 7000) g")
        big.execute("ROLLBACK TO SAVEPOINT s1")
        big.execute(f"INSERT INTO {t} SELECT g, 'kept' FROM generate_series(8001, 8003) g")
        with pg.connect(autocommit=False) as lost:
            lost.execute(f"INSERT INTO {u} SELECT g, repeat('x', 200) FROM generate_series(1, 2000) g")
            pg.execute(f"INSERT INTO {u} VALUES (-1, 'small')")
            small = lsn(pg)
            lost.rollback()
        big.commit()
    wal = lsn(pg)
    res = drain_probe(pg_url_repl, *group.args("--window", small, "60", BIG, "--window", wal, "60", BIG),
                      env={**WORKMEM, "QUARRY_DEBUG": "1"})
    w = windows(res.lines)
    assert [r.split("\t")[1] for r in w[0]["rows"]] == ["-1"]
    assert ids(w[1]) == list(range(1, 2001)) + [8001, 8002, 8003]
    aborts = []
    for line in res.stderr.splitlines():
        if line.startswith("[log_based] stream "):
            words = line.replace(":", "").split(" ")
            aborts.append((int(words[2]), int(words[4]), int(words[8]), int(words[10])))
    # The savepoint's rows that had already streamed are dropped, and only those.
    assert any(x != s and 0 < d < n for x, s, d, n in aborts), aborts
    assert any(line.startswith("[events] decoded=") for line in res.stderr.splitlines())


def test_open_streams_together_over_the_limit_fail(pg, drain_probe, pg_url_repl, group):
    t, u = group.names
    with pg.connect(autocommit=False) as a, pg.connect(autocommit=False) as b:
        # Each well under the limit (a buffered row weighs about 550 bytes), both together over it.
        a.execute(f"INSERT INTO {t} SELECT g, repeat('a', 200) FROM generate_series(1, 3000) g")
        b.execute(f"INSERT INTO {u} SELECT g, repeat('b', 200) FROM generate_series(1, 3000) g")
        pg.execute(f"INSERT INTO {t} VALUES (-1, 'after')")
        wal = lsn(pg)
        res = drain_probe(pg_url_repl, *group.args("--window", wal, "60", BIG),
                          env={**WORKMEM, "QUARRY_TX_BUF_BYTES": "2M"})
        a.rollback()
        b.rollback()
    assert res.errors[0].startswith(f"log_based: one transaction's changes for public.{u} have buffered 2 MiB "
                                    "(QUARRY_TX_BUF_BYTES = 2 MiB)"), res.lines


@pytest.mark.parametrize("how", ["time", "stop"])
def test_a_window_cut_inside_a_live_stream_loses_and_doubles_nothing(pg, drain_probe, pg_url_repl, group, how):
    t = group.names[0]
    with pg.connect(autocommit=False) as big:
        big.execute(f"INSERT INTO {t} SELECT g, repeat('v', 200) FROM generate_series(1, 3000) g")
        wal = lsn(pg)
        cut = ["--window", "FFFF/0", "2", BIG] if how == "time" else \
            ["--stop-after-ms", "1500", "--window", "FFFF/0", "3600", BIG, "--clear-stop"]
        done = threading.Timer(3.0, big.commit)
        done.start()
        res = drain_probe(pg_url_repl, *group.args(*cut, "--window", "FFFF/0", "8", BIG), env=WORKMEM)
        done.join()
    w = windows(res.lines)
    assert w[0]["rows"] == [] and ids(w[1]) == list(range(1, 3001)), res.lines
    assert lsn_int(w[1]["end"]) > lsn_int(wal)


def test_a_transaction_past_the_spill_size_goes_out_in_partial_windows(pg, drain_probe, pg_url_repl, group):
    """Asked to spill, the stream takes no in-progress streaming even with
    little decoding memory at the source: the big transaction comes whole
    after its commit, and the drain hands it out in parts, in order, each
    window partial with its end at the last commit before it, until the
    window that holds its commit, which ends there. A member's mark between
    the commit before it and its own ends a window at the mark first."""
    t = group.names[0]
    pg.execute(f"INSERT INTO {t} VALUES (1, 'before')")
    mark = lsn(pg)
    with pg.connect(autocommit=False) as big:
        big.execute(f"INSERT INTO {t} SELECT g, repeat('v', 200) FROM generate_series(10, 2009) g")
        big.execute(f"UPDATE {t} SET v = 'changed' WHERE id BETWEEN 10 AND 19")
        big.commit()
    pg.execute(f"INSERT INTO {t} VALUES (2, 'after')")
    wal = lsn(pg)
    more = [a for _ in range(24) for a in ("--window", wal, "60", BIG)]
    res = drain_probe(pg_url_repl, "--spill", "100000", *group.args("--mark", mark, *more), env=WORKMEM)
    w = windows(res.lines)
    assert not [x for x in w if "error" in x], res.lines
    heads = [dict(kv.split("=") for kv in line.split(" ")[1:]) for line in res.lines if line.startswith("window ")]
    # The window before it: the row committed first, ended at the mark.
    assert ids(w[0]) == [1] and w[0]["end"] == mark and heads[0]["partial"] == "0", res.lines
    parts = [i for i, h in enumerate(heads) if h["partial"] == "1"]
    assert len(parts) >= 3 and parts == list(range(1, parts[-1] + 1)), res.lines
    assert all(w[i]["end"] == mark and w[i]["budget_hit"] for i in parts), res.lines
    closing = w[parts[-1] + 1]
    assert heads[parts[-1] + 1]["partial"] == "0" and closing["budget_hit"], res.lines
    assert lsn_int(closing["end"]) > lsn_int(mark) and 2 not in ids(closing), res.lines
    # Every row of the transaction once, its final image in the last part that holds it.
    got = {}
    for x in w[1:parts[-1] + 2]:
        for r in x["rows"]:
            _, key, v = r.split("\t")
            got[int(key)] = v
    assert sorted(got) == list(range(10, 2010))
    assert all(got[k] == "changed" for k in range(10, 20)) and got[20] == "v" * 200
    assert ids(w[parts[-1] + 2]) == [2], res.lines


def test_the_ramp_ends_windows_of_small_transactions_at_commits(pg, drain_probe, pg_url_repl, group):
    """With the ramp, the first windows end at the first commit past a
    sixteenth of the spill size, then an eighth and a quarter; a transaction
    lighter than that is never cut, and a heavier one goes out in parts."""
    t = group.names[0]
    for k in range(40):
        pg.execute(f"INSERT INTO {t} SELECT g, repeat('v', 200) FROM generate_series({k * 500 + 1}, {k * 500 + 500}) g")
    pg.execute(f"INSERT INTO {t} SELECT g, 'big' FROM generate_series(100001, 160000) g")
    wal = lsn(pg)
    spill = 16 << 20
    more = [a for _ in range(12) for a in ("--window", wal, "60", BIG)]
    res = drain_probe(pg_url_repl, "--spill", str(spill), "--ramp", *group.args(*more), env=WORKMEM)
    w = windows(res.lines)
    assert not [x for x in w if "error" in x], res.lines
    heads = [dict(kv.split("=") for kv in line.split(" ")[1:]) for line in res.lines if line.startswith("window ")]
    sizes = [len(x["rows"]) for x in w]
    small = [i for i, x in enumerate(w) if x["rows"] and max(ids(x)) <= 20000]
    # The small transactions end three windows at commits, each past its point by less than a transaction.
    assert small[:3] == [0, 1, 2] and all(heads[i]["partial"] == "0" for i in small), res.lines
    assert all(sizes[i] % 500 == 0 for i in small[:3]), sizes
    assert sizes[0] < sizes[1] < sizes[2], sizes
    # The big one goes out in parts (the window holding the last small ones
    # among them), its commit's window whole.
    parts = [i for i, h in enumerate(heads) if h["partial"] == "1"]
    assert parts, res.lines
    got = sorted(k for x in w for k in ids(x))
    assert got == list(range(1, 20001)) + list(range(100001, 160001))


def test_landing_halves_the_last_windows_at_commits(pg, drain_probe, pg_url_repl, group):
    """Landing, the windows of a backlog of small transactions end at
    commits, the first one past the middle of the log up to the target, each
    later one no bigger than the one before, the last one about 1 MiB or
    less: what is applied after the read has ended is small. Without it the
    same backlog is one window. (Nothing is confirmed: both reads start at
    the slot's start.)"""
    t = group.names[0]
    for k in range(40):
        pg.execute(f"INSERT INTO {t} SELECT g, repeat('v', 200) FROM generate_series({k * 500 + 1}, {k * 500 + 500}) g")
    wal = lsn(pg)
    more = [a for _ in range(12) for a in ("--window", wal, "60", BIG)]
    sizes = {}
    for how in ("--land", None):
        res = drain_probe(pg_url_repl, "--spill", str(64 << 20), *[a for a in (how,) if a],
                          *group.args(*more), env=WORKMEM)
        w = [x for x in windows(res.lines) if x["rows"]]
        assert not [x for x in w if "error" in x], res.lines
        assert sorted(k for x in w for k in ids(x)) == list(range(1, 20001))
        sizes[how] = [len(x["rows"]) for x in w]
    landed = sizes["--land"]
    assert all(n % 500 == 0 for n in landed), landed
    assert len(landed) >= 3 and 18 * 500 <= landed[0] <= 22 * 500, landed
    assert all(b <= a for a, b in zip(landed, landed[1:])), landed
    assert landed[-1] <= 9 * 500, landed
    assert sizes[None] == [20000]


def test_follow_waits_for_new_changes_until_until(pg, drain_probe, pg_url_repl, group):
    t = group.names[0]
    pg.execute(f"INSERT INTO {t} VALUES (1, 'a')")
    wal = lsn(pg)

    def later():
        # The second row goes in once the probe streams and the first window has had time to end caught up;
        # a fixed sleep alone lost that race on a loaded machine (both rows in the first window).
        deadline = time.monotonic() + 60
        while not pg.execute("SELECT active FROM pg_replication_slots WHERE slot_name = %s",
                             (group.slot,))[0][0] and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1.5)
        pg.execute(f"INSERT INTO {t} VALUES (2, 'b')")

    writer = threading.Thread(target=later)
    writer.start()
    # Without following the second window would end at the first caught-up keep-alive, empty.
    res = drain_probe(pg_url_repl, *group.args("--window", wal, "60", BIG,
                                               "--follow", "8388608", "5",
                                               "--window", wal, "60", BIG))
    writer.join()
    w = windows(res.lines)
    assert ids(w[0]) == [1] and ids(w[1]) == [2], res.lines
