"""The local Iceberg REST catalog peer (support.iceberg_catalog) is a real
catalog: pyiceberg's own REST client creates, appends to and reads back a
table through it, its requirements are enforced, and its faults do what
they say. The engine's client is tested against it in iceberg_live_test.cpp
(run by test_cpp_live.py)."""
from __future__ import annotations

import http.client
import json

import pyarrow as pa
import pytest

from support.s3 import REGION


def _request(peer, method: str, path: str, doc=None, token: str | None = None):
    conn = http.client.HTTPConnection("127.0.0.1", peer.port, timeout=30)
    try:
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        conn.request(method, path, body=json.dumps(doc).encode() if doc is not None else None, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, json.loads(data) if data else None
    finally:
        conn.close()


def _rest_catalog(peer, **props):
    from pyiceberg.catalog.rest import RestCatalog

    return RestCatalog("peer", uri=peer.base, **{
        "s3.endpoint": peer.s3.endpoint, "s3.access-key-id": peer.s3.key,
        "s3.secret-access-key": peer.s3.secret, "s3.region": REGION, **props})


def _table(peer, ns: str, name: str):
    from pyiceberg.schema import Schema
    from pyiceberg.types import LongType, NestedField, StringType

    try:
        peer.catalog.create_namespace(ns)
    except Exception:  # noqa: BLE001 - exists already
        pass
    schema = Schema(NestedField(1, "id", LongType(), required=False), NestedField(2, "s", StringType(), required=False))
    return peer.catalog.create_table((ns, name), schema)


def test_pyiceberg_rest_client_writes_and_reads_through_the_peer(catalog):
    from pyiceberg.schema import Schema
    from pyiceberg.types import LongType, NestedField, StringType

    rest = _rest_catalog(catalog)
    rest.create_namespace("py_rest")
    schema = Schema(NestedField(1, "id", LongType(), required=False), NestedField(2, "s", StringType(), required=False))
    table = rest.create_table(("py_rest", "t a/b"), schema)
    rows = pa.Table.from_pylist([{"id": 1, "s": "x"}, {"id": 2, "s": None}], schema=table.schema().as_arrow())
    table.append(rows)
    table.append(rows)
    back = rest.load_table(("py_rest", "t a/b")).scan().to_arrow().sort_by("id")
    assert back.column("id").to_pylist() == [1, 1, 2, 2]
    # The catalog's own view agrees: two snapshots, the table's name with its "/".
    assert len(catalog.catalog.load_table(("py_rest", "t a/b")).snapshots()) == 2
    paths = [p for m, p, *_ in catalog.log if m == "POST" and "/tables/" in p]
    assert paths and all(p.endswith("/tables/t%20a%2Fb") for p in paths), paths


def test_requirements_are_enforced_and_faults_applied_after_stay(catalog):
    table = _table(catalog, "py_req", "t")
    uuid = str(table.metadata.table_uuid)
    path = "/v1/namespaces/py_req/tables/t"

    def commit(requirements, key):
        doc = {"identifier": {"namespace": ["py_req"], "name": "t"}, "requirements": requirements,
               "updates": [{"action": "set-properties", "updates": {key: "1"}}]}
        return _request(catalog, "POST", path, doc)[0]

    assert commit([{"type": "assert-table-uuid", "uuid": uuid}], "a") == 200
    assert commit([{"type": "assert-table-uuid", "uuid": "00000000-0000-4000-8000-000000000000"}], "b") == 409
    assert commit([{"type": "assert-ref-snapshot-id", "ref": "main", "snapshot-id": 42}], "c") == 409
    assert commit([{"type": "assert-ref-snapshot-id", "ref": "main", "snapshot-id": None}], "d") == 200
    catalog.fault(method="POST", contains="/tables/t", when="after", status=503)
    assert commit([], "e") == 503
    catalog.fault(method="POST", contains="/tables/t", when="before", status=503)
    assert commit([], "f") == 503
    props = catalog.catalog.load_table(("py_req", "t")).properties
    assert {k for k in props if len(k) == 1} == {"a", "d", "e"}


@pytest.mark.parametrize("presented,status", [(None, 401), ("wrong", 401), ("s3cr3t", 200)])
def test_token_is_checked_when_set(catalog, presented, status):
    catalog.token = "s3cr3t"
    got, doc = _request(catalog, "GET", "/v1/config", token=presented)
    assert got == status, doc
