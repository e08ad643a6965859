"""A call's settings: read once, when the call starts, and refused only by a
call that uses them. A setting another Python thread changes while a call
runs does not reach that call; a change-capture setting whose value is
refused fails a log-based call with its own text and leaves a bulk call
alone. Two private PostgreSQL servers of the module's own."""
from __future__ import annotations

import itertools
import os
import threading
import time

import pytest

from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.engine import quarry
from support.fixtures_log_based import drop_slots

_seq = itertools.count()

# A size the decoding-memory setting refuses (above its cap).
BAD_WORKMEM = "1GB"
WORKMEM_REFUSAL = "QUARRY_DECODE_WORKMEM='1GB' exceeds the 256 MiB cap"


def fresh_table(src, prefix: str, rows: int = 3) -> str:
    table = f"{prefix}{next(_seq)}"
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {table} SELECT g, 'v' || g FROM generate_series(1, {rows}) g")
    return table


@pytest.mark.parametrize("mode", ["replace", "log_based"])
def test_a_refused_change_capture_setting_fails_only_the_call_that_uses_it(src, dst, monkeypatch, mode):
    table = fresh_table(src, "workmem")
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    monkeypatch.setenv("QUARRY_DECODE_WORKMEM", BAD_WORKMEM)
    if mode == "replace":
        rows, _ms, _lanes = quarry().transfer(src_url, dst_url, table, mode=mode)
        assert rows == 3
        assert dst.execute(f"SELECT count(*) FROM {table}") == [(3,)]
        return
    with pytest.raises(ValueError) as e:
        quarry().transfer(src_url, dst_url, table, mode=mode)
    assert str(e.value).startswith(WORKMEM_REFUSAL), str(e.value)
    drop_slots(src)


@pytest.mark.parametrize("debug_set", ["before the call", "by another thread during the call"])
def test_a_setting_changed_by_another_thread_during_a_call_does_not_reach_it(src, dst, capfd, monkeypatch,
                                                                            debug_set):
    table = fresh_table(src, "snap", rows=1)
    src_url, dst_url = src.url(sslmode="disable"), dst.url(sslmode="disable")
    quarry().transfer(src_url, dst_url, table, mode="log_based")

    # The follow runs for a few seconds and seals a window about a quarter
    # second after each burst of writes, so the bursts after the change land
    # in windows that begin after it: a call that read its settings late
    # would print its debug lines for them.
    monkeypatch.setenv("QUARRY_FOLLOW_SECS", "4")
    monkeypatch.delenv("QUARRY_DEBUG", raising=False)
    if debug_set == "before the call":
        monkeypatch.setenv("QUARRY_DEBUG", "1")
    changed = threading.Event()

    def meddle():
        time.sleep(0.3)
        src.execute(f"INSERT INTO {table} SELECT g, 'early' FROM generate_series(2, 10) g")
        time.sleep(0.7)
        if debug_set != "before the call":
            os.environ["QUARRY_DEBUG"] = "1"
        changed.set()
        for first in (11, 31):
            time.sleep(0.9)
            src.execute(f"INSERT INTO {table} SELECT g, 'late' FROM generate_series({first}, {first + 19}) g")

    other = threading.Thread(target=meddle)
    capfd.readouterr()
    other.start()
    try:
        rows, _ms, _lanes = quarry().transfer(src_url, dst_url, table, mode="log_based")
    finally:
        other.join()
        os.environ.pop("QUARRY_DEBUG", None)
    err = capfd.readouterr().err
    assert changed.is_set()
    assert rows == 49
    assert dst.execute(f"SELECT count(*) FROM {table}") == [(50,)]
    if debug_set == "before the call":
        assert "[events] decoded=" in err and "[log_based] window=" in err, err
    else:
        assert "[events]" not in err and "[log_based]" not in err, err
    drop_slots(src)
