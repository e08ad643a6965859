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


def _split(uri: str) -> tuple[str, str]:
    rest = uri.split("://", 1)[1]
    bucket, _, key = rest.partition("/")
    return bucket, key


def read_parquet(s3_peer, uri: str):
    """A data or delete file of a table, read by pyarrow from the S3 peer."""
    import io

    import pyarrow.parquet as pq

    bucket, key = _split(uri)
    return pq.read_table(io.BytesIO(s3_peer.client().get_object(Bucket=bucket, Key=key)["Body"].read()))


def live_files(table) -> list[dict]:
    """The live entries of the table's current snapshot: (content, path,
    sequence number, equality ids), from pyiceberg's inspect.entries()."""
    if table.current_snapshot() is None:
        return []
    out = []
    for e in table.inspect.entries().to_pylist():
        if e["status"] == 2:
            continue
        f = e["data_file"]
        out.append({"content": f["content"], "path": f["file_path"], "seq": e["sequence_number"],
                    "equality_ids": f.get("equality_ids") or []})
    return out


def merged_rows(s3_peer, table) -> list[dict]:
    """The table's rows with its equality deletes applied, as a reader of the
    format does it (pyiceberg refuses them): a delete file removes the rows of
    data files of a lower sequence number whose key equals one of its keys."""
    schema = table.schema()
    files = live_files(table)
    # For the columns each delete file names, every key deleted and the
    # highest sequence number of a delete file holding it: a row goes when
    # that number is above its data file's.
    deleted: dict[tuple[str, ...], dict[tuple, int]] = {}
    for f in files:
        if f["content"] == 2:
            names = tuple(schema.find_field(i).name for i in f["equality_ids"])
            latest = deleted.setdefault(names, {})
            for k in read_parquet(s3_peer, f["path"]).select(list(names)).to_pylist():
                key = tuple(k[n] for n in names)
                latest[key] = max(latest.get(key, f["seq"]), f["seq"])
    rows = []
    for f in files:
        if f["content"] != 0:
            continue
        for row in read_parquet(s3_peer, f["path"]).to_pylist():
            if any(latest.get(tuple(row[n] for n in names), -1) > f["seq"] for names, latest in deleted.items()):
                continue
            rows.append(row)
    return rows


class IcebergEndpoint:
    """The "iceberg" endpoint of the route matrix: a namespace of the catalog
    peer; a table's rows read back with its deletes applied."""

    def __init__(self, peer, namespace: str):
        self.peer, self.namespace = peer, namespace

    def url(self) -> str:
        return self.peer.url(self.namespace)

    def rows(self, name: str) -> list[tuple]:
        table = self.peer.catalog.load_table((self.namespace, name))
        names = [f.name for f in table.schema().fields]
        return sorted((tuple(r[n] for n in names) for r in merged_rows(self.peer.s3, table)), key=repr)


def stored_position(properties: dict) -> int:
    """The log position a followed table's properties hold; beside it a
    quarry.watermark.replication-slot:… property names the slot it follows."""
    [mark] = [int(v) for k, v in properties.items()
              if k.startswith("quarry.watermark.") and not k.startswith("quarry.watermark.replication-slot:")]
    return mark


def drop_namespace(peer, namespace: str) -> None:
    """Drops the namespace's tables (their files stay in the peer) and the namespace."""
    drop_catalog_namespace(peer.catalog, namespace)


def drop_catalog_namespace(catalog, namespace: str) -> None:
    """drop_namespace, in one catalog (a warehouse) of the peer's."""
    from pyiceberg.exceptions import NoSuchNamespaceError

    try:
        for ident in catalog.list_tables(namespace):
            catalog.drop_table(ident)
        catalog.drop_namespace(namespace)
    except NoSuchNamespaceError:
        pass


BIG = "repeat(md5(g::text), 100)"


def big_table(src, catalog, ns: str, table: str) -> tuple[str, str]:
    """A source table of 200 rows with out-of-line values, followed into the
    namespace `ns` (the first log_based call loads it); its name and the
    source's URL."""
    import _quarry

    # The slots earlier tests left would use up the server's.
    src.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                "WHERE slot_name LIKE 'quarry_%' AND NOT active")
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text, n int, big text)")
    src.execute(f"ALTER TABLE {table} ALTER COLUMN big SET STORAGE EXTERNAL")
    src.execute(f"INSERT INTO {table} SELECT g, 'seed', g, {BIG} FROM generate_series(1, 200) g")
    src_url = src.url(sslmode="disable")
    _quarry.transfer(src_url, catalog.url(ns), table, mode="log_based")
    return table, src_url


def big_transaction(src, table: str, shape: str = "every change") -> None:
    """One transaction of some 30,000 changes of every kind (and a TRUNCATE
    first, for that shape): rows an earlier part of it inserted are changed
    again later, and updates leave out-of-line values unchanged."""
    with src.connect() as c, c.transaction():
        if shape == "truncate":
            c.execute(f"TRUNCATE {table}")
        c.execute(f"UPDATE {table} SET n = -n WHERE id % 2 = 0")
        c.execute(f"INSERT INTO {table} SELECT g, repeat('x', 150), g, CASE WHEN g % 1000 = 0 THEN {BIG} END "
                  "FROM generate_series(1000, 30999) g")
        c.execute(f"UPDATE {table} SET n = -n, v = 'u' || id WHERE id % 3 = 0")
        c.execute(f"DELETE FROM {table} WHERE id % 5 = 0")
        c.execute(f"UPDATE {table} SET id = id + 100000 WHERE id % 7 = 0")
        c.execute(f"INSERT INTO {table} SELECT 31000, 'last', 2, {BIG} FROM generate_series(1, 1) g")


@pytest.fixture
def iceberg_endpoint(catalog):
    drop_namespace(catalog, "route")
    return IcebergEndpoint(catalog, "route")
