"""The module's own PostgreSQL source and destination (cdc_src and cdc_dst of
support.fixtures_log_based) under the names the change-capture tests use:

    from support.cdc_pair import dst, src  # noqa: F401 (fixtures)

An imported fixture serves only the module that imports it, so a module
without the import keeps its own `src` and `dst`."""
from __future__ import annotations

import pytest


@pytest.fixture(scope="module")
def src(cdc_src):
    return cdc_src


@pytest.fixture(scope="module")
def dst(cdc_dst):
    return cdc_dst
