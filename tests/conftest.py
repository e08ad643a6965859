"""Shared pytest set-up: the freshly built module on the path, and the private
servers (started once per session, stopped afterwards)."""
from __future__ import annotations

import os
import signal
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD_DIR = Path(os.environ.get("QUARRY_BUILD_DIR", ROOT / "build" / "release"))
if BUILD_DIR.is_dir():
    sys.path.insert(0, str(BUILD_DIR))

# Fixture modules of the individual areas live in tests/support/fixtures_*.py.
pytest_plugins = sorted(
    f"support.{p.stem}" for p in (Path(__file__).parent / "support").glob("fixtures_*.py"))

# A TERM sent to pytest runs the fixtures' finalizers like Ctrl-C does.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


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


# Splitting the integration files between processes: `--shard I/N` keeps the
# files of shard I of N. Each file stays whole in one process (its module
# fixtures with it); every process starts its own servers in folders of its
# own. Files are dealt out longest first, each to the shard with the least
# time so far, by the seconds in SHARD_SECONDS (measured in one process; a
# file not listed counts as a short one).
SHARD_SECONDS: dict[str, int] = {
    "test_followed_equals_bulk.py": 200, "test_cpp_live.py": 87, "test_log_based_pg.py": 55, "test_log_based_my_faults.py": 49,
    "test_binlog_drain.py": 47, "test_pgrepl_peer.py": 35, "test_log_based_my.py": 33, "test_read_mysql.py": 32,
    "test_my_cancel.py": 32, "test_pg_replace_keeps.py": 31, "test_log_based_slots.py": 30,
    "test_route_matrix.py": 26, "test_drain_live.py": 26, "test_bq_dest.py": 24, "test_my_dest.py": 23,
    "test_log_based_pg_follow.py": 23, "test_log_based_pg_schema.py": 23, "test_http_client.py": 22,
    "test_my_sizing.py": 22, "test_pg_road.py": 21, "test_log_based_pg_to_my.py": 20, "test_pg_many.py": 19,
    "test_github_files.py": 17, "test_my_source.py": 15, "test_cancel.py": 14, "test_my_replace_guards.py": 14,
    "test_csv_pump_reference.py": 13, "test_my_tls.py": 12, "test_mywire_peer.py": 11, "test_github_csv.py": 11,
    "test_read_arrow.py": 11, "test_bq_faults.py": 10, "test_follow_peer.py": 9, "test_parquet_lane.py": 9,
    "test_log_based_pg_group.py": 8, "test_pgwire_live.py": 8, "test_drain_peer.py": 8, "test_avro_roundtrip.py": 7,
    "test_my_faithful.py": 7, "test_chpeer.py": 5, "test_pg_sizing.py": 5, "test_pg_group_prep.py": 5,
    "test_pg_incremental.py": 4, "test_my_to_pg.py": 4, "test_sigv4_golden.py": 4,
    "test_pg_type_and_table_names.py": 4, "test_pgwire_peer.py": 4, "test_read_consumers.py": 4,
    "test_gcs_client.py": 4, "test_gcp_token.py": 3, "test_github_api_source.py": 3,
}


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
