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
