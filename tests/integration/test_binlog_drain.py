"""The binlog follow phase and window drain against a MariaDB of their own.

The C++ live suite LiveBinlogDrain* resets, flushes and purges the binary log
and switches its checksum at run time, which the session's shared server must
not see; this module starts a private server for it and runs the suite with
that server's URL in QUARRY_TEST_BINLOG_MY_URL.
"""
import os
import subprocess

import pytest

from support import mariadb as mymod


@pytest.fixture(scope="module")
def own_mariadb(test_ca):
    srv = mymod.start(test_ca)
    yield srv
    srv.stop()


def test_binlog_drain_live_suite(quarry_tests_binary, own_mariadb):
    binary = quarry_tests_binary
    if not binary.exists():
        pytest.skip("quarry_tests not built")
    env = {**os.environ, "QUARRY_TEST_BINLOG_MY_URL": own_mariadb.url()}
    res = subprocess.run([str(binary), "--gtest_filter=LiveBinlogDrain*", "--gtest_brief=1"],
                         env=env, capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, res.stdout[-20000:] + res.stderr[-5000:]
    assert "[  PASSED  ]" in res.stdout
