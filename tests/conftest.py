"""Shared pytest set-up: the freshly built module on the path, and the private
servers (started once per session, stopped afterwards)."""
from __future__ import annotations

import os
import signal
import sys
from pathlib import Path

import pytest

from support import shard_times

ROOT = Path(__file__).resolve().parent.parent
BUILD_DIR = Path(os.environ.get("QUARRY_BUILD_DIR", ROOT / "build" / "release"))
if BUILD_DIR.is_dir():
    sys.path.insert(0, str(BUILD_DIR))

# Fixture modules of the individual areas live in tests/support/fixtures_*.py.
pytest_plugins = sorted(
    f"support.{p.stem}" for p in (Path(__file__).parent / "support").glob("fixtures_*.py"))

# A TERM sent to pytest runs the fixtures' finalizers like Ctrl-C does.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
# A shell without job control starts its background commands (the shards of
# scripts/run-tests but the first) with SIGINT ignored, and every process they
# start inherits that: the tests that stop a call with SIGINT would find it
# ignored. pytest and what it starts take Ctrl-C as usual.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    from support.certs import make_test_ca

    return make_test_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture(scope="session")
def pg(test_ca):
    """The private PostgreSQL server (support.pg.PgServer)."""
    from support import pg as pgmod

    srv = pgmod.start(test_ca)
    yield srv
    srv.stop()


@pytest.fixture(scope="session")
def mariadb(test_ca):
    """The private MariaDB server (support.mariadb.MariaDbServer)."""
    from support import mariadb as mymod

    srv = mymod.start(test_ca)
    yield srv
    srv.stop()


@pytest.fixture(scope="session")
def quarry_build_dir() -> Path:
    return BUILD_DIR


# The C++ test binary some integration tests drive: QUARRY_TESTS_DIR's (a
# sanitizer tree's, say) or the build's own.
TESTS_DIR = Path(os.environ.get("QUARRY_TESTS_DIR", BUILD_DIR))


@pytest.fixture(scope="session")
def quarry_tests_binary() -> Path:
    return TESTS_DIR / "quarry_tests"


def pytest_configure(config):
    config.addinivalue_line("markers", "cpp_binary: drives the C++ test binary (quarry_tests_binary)")


def pytest_itemcollected(item):
    # `-m cpp_binary` (or `-m "not cpp_binary"`) picks the tests that drive the
    # C++ test binary: CI runs them against the sanitizer tree.
    if "quarry_tests_binary" in getattr(item, "fixturenames", ()):
        item.add_marker(pytest.mark.cpp_binary)


# Splitting the integration files between processes: `--shard I/N` keeps the
# files of shard I of N. Each file stays whole in one process (its module
# fixtures with it); every process starts its own servers in folders of its
# own. Files are dealt out longest first, each to the shard with the least
# time so far, by the seconds in integration/shard_seconds.json (a file not
# listed counts as a short one). A whole sharded run writes back the seconds
# it measured for its files, so the table follows the suite by itself;
# commit it with the change that moved it.
SHARD_TIMES = Path(__file__).parent / "integration" / "shard_seconds.json"
SHARD_SECONDS: dict[str, int] = shard_times.load(SHARD_TIMES)


def pytest_addoption(parser):
    parser.addoption("--shard", default=None, metavar="I/N",
                     help="run only the test files of shard I of N (0 <= I < N)")


def shard_files(files: list[str], shards: int) -> list[list[str]]:
    """The files of each shard, dealt longest first to the least loaded."""
    load = [0] * shards
    out: list[list[str]] = [[] for _ in range(shards)]
    for f in sorted(files, key=lambda f: (-SHARD_SECONDS.get(f, 2), f)):
        at = load.index(min(load))
        out[at].append(f)
        load[at] += SHARD_SECONDS.get(f, 2)
    return out


def pytest_collection_modifyitems(config, items):
    spec = config.getoption("--shard")
    if spec is None:
        return
    try:
        index, shards = (int(p) for p in spec.split("/"))
    except ValueError:
        raise pytest.UsageError(f"--shard takes I/N, not {spec!r}") from None
    if not 0 <= index < shards:
        raise pytest.UsageError(f"--shard {spec}: I must be at least 0 and below N")
    files = sorted({Path(item.fspath).name for item in items})
    mine = set(shard_files(files, shards)[index])
    keep = [item for item in items if Path(item.fspath).name in mine]
    config.hook.pytest_deselected(items=[item for item in items if Path(item.fspath).name not in mine])
    items[:] = keep


# In CI (CI=true) a skip fails the run unless it is listed here: CI builds
# every test tool, installs every Python requirement and starts every server,
# so any other skip is a test that stopped testing (a dropped build target, a
# missing package). Each entry: (test file::name, a part of the skip's
# reason) and why CI may see it. The C++ tests keep the same rule in
# tests/unit/ci_skips.cpp.
CI_ALLOWED_SKIPS = {
    ("test_cpp_live.py::test_cpp_ch_store_suites_under_tsan", "runs in the ThreadSanitizer build"):
        "scripts/run-tests collects it in the AddressSanitizer tree's run as well, and runs it in the "
        "ThreadSanitizer tree's",
}
CI_SKIPS: list[tuple[str, str]] = []


def _skip_reason(report) -> str:
    longrepr = report.longrepr
    reason = longrepr[2] if isinstance(longrepr, tuple) and len(longrepr) == 3 else str(longrepr)
    return reason.removeprefix("Skipped: ")


def _ci_skip_allowed(nodeid: str, reason: str) -> bool:
    test = Path(nodeid.split("::", 1)[0]).name + "::" + nodeid.split("::", 1)[-1].split("[", 1)[0]
    return any(test == name and part in reason for name, part in CI_ALLOWED_SKIPS)


def _note_skip(report) -> None:
    if report.skipped and not hasattr(report, "wasxfail"):
        reason = _skip_reason(report)
        if not _ci_skip_allowed(report.nodeid, reason):
            CI_SKIPS.append((report.nodeid, reason))


def pytest_collectreport(report):
    _note_skip(report)


def pytest_runtest_logreport(report):
    shard_times.note(report)
    _note_skip(report)


def pytest_sessionfinish(session, exitstatus):
    config = session.config
    if os.environ.get("CI") == "true" and CI_SKIPS:
        lines = [f"{nodeid}: {reason}" for nodeid, reason in CI_SKIPS]
        sys.stderr.write("\nIn CI a test may skip only for a reason listed in CI_ALLOWED_SKIPS (tests/conftest.py); "
                         "skipped:\n  " + "\n  ".join(lines) + "\n")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
    # Only a whole run of the integration files measures every file it was dealt.
    whole = not config.option.keyword and not config.option.markexpr and not config.option.lf and all(
        Path(a).resolve() == Path(__file__).parent / "integration" for a in config.args)
    if config.getoption("--shard") is not None and whole:
        shard_times.save(SHARD_TIMES)
