"""Fixtures of the S3 tests: one local S3 peer (support.s3: moto with
signature checking and the fault proxy in front of it) for the session."""
from __future__ import annotations

import pytest


@pytest.fixture(scope="session")
def s3_peer():
    """The peer (support.s3.S3Peer), in a process of its own."""
    from support.s3 import S3Peer

    peer = S3Peer().start()
    yield peer
    peer.stop()



def s3_url(peer, prefix: str = "", endpoint: str | None = None, **params: str) -> str:
    """The destination URL of `prefix` in the peer's bucket, with its key and endpoint."""
    from urllib.parse import quote, urlencode

    from support.s3 import BUCKET

    query = {"endpoint": endpoint or peer.endpoint, "access_key_id": peer.key,
             "secret_access_key": peer.secret, **params}
    path = "/" + quote(prefix) if prefix else ""
    return f"s3://{BUCKET}{path}?{urlencode(query, quote_via=quote)}"


def s3_fs(peer):
    """pyarrow's own S3 client of the peer."""
    from pyarrow import fs

    host = peer.endpoint.split("://", 1)[1]
    return fs.S3FileSystem(access_key=peer.key, secret_key=peer.secret, endpoint_override=host, scheme="http",
                           region="us-east-1")


def keys(peer, prefix: str) -> list[str]:
    """Every key under `prefix`, sorted."""
    from support.s3 import BUCKET

    client = peer.client()
    out = []
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=prefix):
        out += [o["Key"] for o in page.get("Contents", [])]
    return sorted(out)


def clear(peer, prefix: str = "") -> None:
    """Deletes every object and open multipart upload under `prefix`."""
    from support.s3 import BUCKET

    client = peer.client()
    for key in keys(peer, prefix):
        client.delete_object(Bucket=BUCKET, Key=key)
    for up in client.list_multipart_uploads(Bucket=BUCKET, Prefix=prefix).get("Uploads", []):
        client.abort_multipart_upload(Bucket=BUCKET, Key=up["Key"], UploadId=up["UploadId"])


def manifest_parts(peer, folder: str) -> list[str] | None:
    """The keys of the parts that the manifest of the table folder `folder`
    ("…/") names, in its order; None without a manifest."""
    import json

    from support.s3 import BUCKET

    client = peer.client()
    try:
        body = client.get_object(Bucket=BUCKET, Key=folder + "_quarry_manifest.json")["Body"].read()
    except client.exceptions.NoSuchKey:
        return None
    return [folder + name for name in json.loads(body)["files"]]


def read_parts(peer, folder: str):
    """The table in `folder` ("…/") as the README tells a reader to read it:
    the parts its manifest names, read by pyarrow straight from the peer;
    None without a manifest."""
    import pyarrow.dataset as ds

    from support.s3 import BUCKET

    parts = manifest_parts(peer, folder)
    if parts is None:
        return None
    return ds.dataset([f"{BUCKET}/{k}" for k in parts], format="parquet", filesystem=s3_fs(peer)).to_table()


class S3Endpoint:
    """The "s3" endpoint of the route matrix (destination only): the prefix
    "route/" of the peer's bucket; a table's rows are those of its parts."""

    def __init__(self, peer):
        self.peer = peer

    def url(self) -> str:
        return s3_url(self.peer, "route")

    def rows(self, name: str) -> list[tuple]:
        table = read_parts(self.peer, f"route/{name}/")
        if table is None:
            return []
        return sorted(zip(*(c.to_pylist() for c in table.columns)), key=repr)


@pytest.fixture
def s3_endpoint(s3_peer):
    clear(s3_peer, "route/")
    return S3Endpoint(s3_peer)
