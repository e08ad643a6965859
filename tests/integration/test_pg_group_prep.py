"""Group preparation, slot health and the bootstrap's slot and snapshot steps
against a private PostgreSQL server of their own: the C++ suite PgGroupLive
changes server settings (max_slot_wal_keep_size) and holds slots, so it does
not share the session's server. A slot held by a running pg_recvlogical shows
the ACTIVE refusals."""
from __future__ import annotations

import os
import subprocess
import time

import pytest

from support import pg as pgmod


@pytest.fixture(scope="module")
def srv(test_ca):
    s = pgmod.start(test_ca)
    s.create_database("dst")
    yield s
    s.stop()


def _run(binary, srv, test: str, **extra: str) -> None:
    if not binary.exists():
        pytest.skip("quarry_tests not built")
    env = {**os.environ,
           "QUARRY_TEST_PGGROUP_URL": srv.url(),
           "QUARRY_TEST_PGGROUP_DST_URL": srv.url(db="dst"),
           "QUARRY_TEST_PGGROUP_HOSTPORT": f"{srv.host}:{srv.port}",
           **extra}
    res = subprocess.run([str(binary), f"--gtest_filter=PgGroupLive.{test}", "--gtest_brief=1"],
                         env=env, capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, res.stdout[-20000:] + res.stderr[-5000:]
    assert "[  PASSED  ] 1 test" in res.stdout, res.stdout[-5000:]


@pytest.mark.parametrize("test", [
    "ProbesNamesKeysAndRefusals",
    "GroupMembersAndDestinations",
    "PublicationCreatedRepairedAndQuoted",
    "SlotLookupAndChoice",
    "SlotChecksGoneBehindAndHealthy",
    "SlotLostWhenItsWalIsRemoved",
    "WalReportEventNoteAndWarning",
    "LeftoverSlotIsDroppedAndCreatedAnew",
    "LoadsAtTheSnapshotSeeExactlyTheCommitsBeforeTheConsistentPoint",
    "FailingBootstrapShowsNoPassword",
    "BootstrapGroupStoresTheConsistentPointOrRollsBack",
    "HostileNamesBootstrapAndPublish",
])
def test_pg_group_live(quarry_tests_binary, srv, test):
    _run(quarry_tests_binary, srv, test)


def test_slot_held_by_pg_recvlogical(quarry_tests_binary, srv):
    slot = "quarry_9999999999a1"
    srv.execute("SELECT pg_create_logical_replication_slot(%s, 'test_decoding')", (slot,))
    env = {**os.environ, "PGPASSWORD": srv.passwords[pgmod.SUPERUSER]}
    recv = subprocess.Popen(
        [str(pgmod.bindir() / "pg_recvlogical"), "-h", srv.host, "-p", str(srv.port), "-U", pgmod.SUPERUSER,
         "-d", pgmod.DATABASE, "--slot", slot, "--start", "-f", os.devnull],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        while srv.execute("SELECT active FROM pg_replication_slots WHERE slot_name = %s", (slot,)) != [(True,)]:
            assert recv.poll() is None, recv.stderr.read()
            assert time.monotonic() < deadline, "pg_recvlogical never took the slot"
            time.sleep(0.05)
        _run(quarry_tests_binary, srv, "HeldSlotIsRefused", QUARRY_TEST_PGGROUP_HELD_SLOT=slot)
    finally:
        recv.terminate()
        recv.wait(timeout=10)
    deadline = time.monotonic() + 20
    while srv.execute("SELECT active FROM pg_replication_slots WHERE slot_name = %s", (slot,)) != [(False,)]:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    srv.execute("SELECT pg_drop_replication_slot(%s)", (slot,))
