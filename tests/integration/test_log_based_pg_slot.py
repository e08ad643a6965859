"""A PostgreSQL-to-PostgreSQL follow whose replication slot cannot deliver
(lost, gone, behind the destination's watermark, or in use by another
reader) refuses and leaves the destination alone; a slot over the warning
size is reported. Two private servers of their own, since the tests make,
hold and lose slots."""
from __future__ import annotations

import os
import subprocess
import time

import pytest

from support import pg as pgmod
from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.fixtures_log_based import bootstrapped, checksum, drop_slots, quarry, same, watermark


def slot_name(srv) -> str:
    rows = srv.execute("SELECT slot_name FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%'")
    assert len(rows) == 1
    return rows[0][0]


def state_rows(dst) -> list[tuple]:
    return dst.execute("SELECT dest_table, source_id, watermark, last_rows FROM _quarry_state ORDER BY 1, 2")


def hold_slot(srv, slot: str):
    """pg_recvlogical streaming from the slot until stopped."""
    env = {**os.environ, "PGPASSWORD": srv.passwords[pgmod.SUPERUSER]}
    recv = subprocess.Popen(
        [str(pgmod.bindir() / "pg_recvlogical"), "-h", srv.host, "-p", str(srv.port), "-U", pgmod.SUPERUSER,
         "-d", pgmod.DATABASE, "--slot", slot, "--start", "-f", os.devnull, "-o", "proto_version=1",
         "-o", f"publication_names={slot}_pub"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while srv.execute("SELECT active FROM pg_replication_slots WHERE slot_name = %s", (slot,)) != [(True,)]:
        assert recv.poll() is None, recv.stderr.read()
        assert time.monotonic() < deadline, "pg_recvlogical never took the slot"
        time.sleep(0.05)
    return recv


def release_slot(srv, recv) -> None:
    recv.terminate()
    recv.wait(timeout=10)
    deadline = time.monotonic() + 20
    while srv.execute("SELECT count(*) FROM pg_replication_slots WHERE active")[0][0]:
        assert time.monotonic() < deadline
        time.sleep(0.05)


def lose_slot(srv, slot: str) -> None:
    """Makes the server remove WAL the slot still needs; the server's cap is put back after."""
    srv.execute("CREATE TABLE IF NOT EXISTS wal_filler (v text)")
    srv.execute("ALTER SYSTEM SET max_slot_wal_keep_size = '1MB'")
    srv.execute("SELECT pg_reload_conf()")
    try:
        for _ in range(12):
            if srv.execute("SELECT wal_status FROM pg_replication_slots WHERE slot_name = %s", (slot,)) == [("lost",)]:
                break
            srv.execute("INSERT INTO wal_filler SELECT repeat('x', 1000) FROM generate_series(1, 2000)")
            srv.execute("SELECT pg_switch_wal()")
            srv.execute("CHECKPOINT")
    finally:
        srv.execute("ALTER SYSTEM RESET max_slot_wal_keep_size")
        srv.execute("SELECT pg_reload_conf()")
        srv.execute("TRUNCATE wal_filler")
    assert srv.execute("SELECT wal_status FROM pg_replication_slots WHERE slot_name = %s", (slot,)) == [("lost",)]


@pytest.mark.parametrize("condition, text", [
    ("lost", "log_based: slot {slot} is LOST on the source — Postgres removed the WAL its drain had not confirmed "
             "(max_slot_wal_keep_size), so the changes since the watermark no longer exist. Drop the slot"),
    ("gone", "log_based: destination has a watermark but slot {slot} is GONE on the source"),
    ("behind", "log_based: destination watermark {mark} is BEHIND the slot's confirmed LSN "),
    ("active", "log_based: slot {slot} is already active — another drain is running"),
])
def test_a_slot_that_cannot_deliver_refuses_and_leaves_the_destination_alone(src, dst, condition, text):
    table, src_url, dst_url = bootstrapped(src, dst, f"slot{condition}")
    slot, mark = slot_name(src), watermark(dst, table)
    src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
    recv = None
    if condition == "gone":
        drop_slots(src)
    elif condition == "lost":
        lose_slot(src, slot)
    elif condition == "behind":
        src.execute("SELECT pg_replication_slot_advance(%s, pg_current_wal_lsn())", (slot,))
    else:
        recv = hold_slot(src, slot)
    before, states = checksum(dst, table, "id"), state_rows(dst)
    try:
        with pytest.raises(RuntimeError) as e:
            quarry().transfer(src_url, dst_url, table, mode="log_based")
    finally:
        if recv is not None:
            release_slot(src, recv)
    assert str(e.value).startswith("transfer: " + text.format(slot=slot, mark=mark)), str(e.value)
    assert checksum(dst, table, "id") == before
    assert state_rows(dst) == states
    drop_slots(src)


def test_a_slot_over_the_warning_size_is_reported(src, dst, capfd, monkeypatch):
    table, src_url, dst_url = bootstrapped(src, dst, "warn")
    src.execute(f"INSERT INTO {table} SELECT g, repeat('w', 100) FROM generate_series(2, 200) g")
    monkeypatch.setenv("QUARRY_SLOT_WAL_WARN", "1K")
    monkeypatch.setenv("QUARRY_DEBUG", "1")
    capfd.readouterr()
    rows, _ms, _lanes = quarry().transfer(src_url, dst_url, table, mode="log_based")
    err = capfd.readouterr().err
    assert rows == 199
    assert "slot.wal" in err and "over_threshold=true" in err, err
    assert "[log_based] window=1 tables=1 drain=" in err and "events=199 budget_hit=false" in err, err
    same(dst, table, src, table, "id")
    drop_slots(src)
