"""The MySQL change source's live C++ suites (MySourceLive*) against two
private MariaDB servers of this module: the suites change global settings
(binlog format, row image, compression, message language) and compare the
identities of two servers, so they get servers nobody else uses."""
import os
import subprocess

import pytest

from support import mariadb as mymod


@pytest.fixture(scope="module")
def two_servers(test_ca):
    first = mymod.start(test_ca)
    try:
        second = mymod.start(test_ca)
    except BaseException:
        first.stop()
        raise
    yield first, second
    second.stop()
    first.stop()


def test_my_source_live_suites(quarry_tests_binary, two_servers):
    binary = quarry_tests_binary
    if not binary.exists():
        pytest.skip("quarry_tests not built")
    first, second = two_servers
    assert first.server_id != second.server_id
    env = {**os.environ, "QUARRY_TEST_MYSRC_URL": first.url(), "QUARRY_TEST_MYSRC_URL2": second.url()}
    res = subprocess.run([str(binary), "--gtest_filter=MySourceLive*", "--gtest_brief=1"],
                         env=env, capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, res.stdout[-20000:] + res.stderr[-5000:]
    assert "[  PASSED  ]" in res.stdout and "SKIPPED" not in res.stdout, res.stdout[-5000:]
