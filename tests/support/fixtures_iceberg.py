"""Fixtures of the Iceberg tests: one local REST catalog (support.iceberg_catalog:
pyiceberg's SqlCatalog on sqlite, its files in the S3 peer) for the session."""
from __future__ import annotations

import pytest


@pytest.fixture(scope="session")
def iceberg_catalog(s3_peer):
    """The catalog peer (support.iceberg_catalog.IcebergCatalogPeer), in a thread."""
    from support.iceberg_catalog import IcebergCatalogPeer

    peer = IcebergCatalogPeer(s3_peer).start()
    yield peer
    peer.stop()


@pytest.fixture
def catalog(iceberg_catalog):
    """The session's catalog peer with its faults, log and settings cleared."""
    iceberg_catalog.reset()
    yield iceberg_catalog
    iceberg_catalog.reset()
