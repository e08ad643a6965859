"""Runs the C++ live suites (Live*) against the private servers."""
import json
import os
import subprocess

import pytest

from support.bqpeer import BqPeer


def _live_tests(binary) -> bool:
    out = subprocess.run([str(binary), "--gtest_list_tests", "--gtest_filter=Live*"],
                         capture_output=True, text=True, check=True).stdout
    return any(line and not line.startswith(" ") for line in out.splitlines())


def _skipped(report) -> list[str]:
    """The live tests that skipped themselves (GTEST_SKIP), as Suite.Name."""
    out = []
    for suite in json.loads(report.read_text()).get("testsuites", []):
        for case in suite.get("testsuite", []):
            if case.get("result") == "SKIPPED":
                out.append(f"{suite['name']}.{case['name']}")
    return out


def test_cpp_live_suites(quarry_tests_binary, pg, mariadb, clickhouse, s3_peer, iceberg_catalog, github_peer, tmp_path):
    binary = quarry_tests_binary
    if not binary.exists():
        pytest.skip("quarry_tests not built")
    if not _live_tests(binary):
        pytest.skip("no live C++ suites yet")
    bq = BqPeer().start()
    try:
        env = {**os.environ, **pg.env(), **mariadb.env(), **bq.env(), **clickhouse.env(), **s3_peer.env(),
               **iceberg_catalog.env(), **github_peer.env(),
               # Poll and retry waits of the BigQuery client, a thousandth of their length.
               "QUARRY_TEST_SLEEP_SCALE": "1000"}
        report = tmp_path / "live.json"
        # LiveBinlogDrain* purges binary logs: test_binlog_drain.py runs it on a server of its own.
        res = subprocess.run([str(binary), "--gtest_filter=Live*:-LiveBinlogDrain*", "--gtest_brief=1",
                              f"--gtest_output=json:{report}"],
                             env=env, capture_output=True, text=True, timeout=1800)
    finally:
        bq.stop()
    assert res.returncode == 0, res.stdout[-20000:] + res.stderr[-5000:]
    # Every server a live suite needs runs here: a suite that skips has lost
    # its server or its setting, and would otherwise pass unseen.
    skipped = _skipped(report)
    assert not skipped, f"live tests skipped: {skipped}\n" + res.stdout[-5000:]


# The ClickHouse change store's suites, whose units share one store across
# threads, in the ThreadSanitizer build (scripts/run-tests runs this file
# with QUARRY_TESTS_DIR=build/tsan): only the test binary is instrumented,
# the peer is a process of its own, so its races are the engine's.
TSAN_CH_SUITES = "LiveChStore.*:LiveChChangeDest.*"


def _tsan_build(build_dir) -> bool:
    cache = build_dir / "CMakeCache.txt"
    return cache.exists() and "QUARRY_TSAN:BOOL=ON" in cache.read_text()


def test_cpp_ch_store_suites_under_tsan(quarry_tests_binary, clickhouse, tmp_path):
    if not _tsan_build(quarry_tests_binary.parent):
        pytest.skip("runs in the ThreadSanitizer build; test_cpp_live_suites runs these suites in this one")
    binary = quarry_tests_binary
    report = tmp_path / "tsan.json"
    res = subprocess.run([str(binary), f"--gtest_filter={TSAN_CH_SUITES}", "--gtest_brief=1",
                          f"--gtest_output=json:{report}"],
                         env={**os.environ, **clickhouse.env(), "TSAN_OPTIONS": "halt_on_error=1 exitcode=66"},
                         capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, res.stdout[-20000:] + res.stderr[-20000:]
    assert "ThreadSanitizer" not in res.stderr, res.stderr[-20000:]
    skipped = _skipped(report)
    assert not skipped, f"live tests skipped: {skipped}\n" + res.stdout[-5000:]
