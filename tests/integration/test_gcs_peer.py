"""The local Cloud Storage peer answers Google's own client library as the
service does: a resumable upload in 8 MiB chunks, a listing over pages, a
download, compose and rewrite, deletion."""
from __future__ import annotations

import io
import os

import pytest

storage = pytest.importorskip("google.cloud.storage")
from google.oauth2.credentials import Credentials  # noqa: E402


@pytest.fixture
def client(gcs):
    # A token the peer's token endpoint counts as issued, so the peer's
    # authorisation check stays on.
    gcs.oauth.issued.append("ya29.fidelity-check")
    return storage.Client(project="quarry-test", credentials=Credentials(token="ya29.fidelity-check"),
                          client_options={"api_endpoint": gcs.base})


def test_official_client_round_trip(gcs, client):
    bucket = client.bucket("quarry-test")
    data = os.urandom(20 * (1 << 20) + 7)
    blob = bucket.blob("dir/a b/\u00e9.bin", chunk_size=8 * (1 << 20))
    blob.upload_from_file(io.BytesIO(data), size=len(data))
    assert gcs.objects()["dir/a b/\u00e9.bin"] == data
    puts = [e for e in gcs.log if e["method"] == "PUT"]
    # Knowing the size, the client states the total on every chunk.
    assert [e["range"] for e in puts] == [f"bytes 0-8388607/{len(data)}", f"bytes 8388608-16777215/{len(data)}",
                                          f"bytes 16777216-{len(data) - 1}/{len(data)}"]
    assert bucket.blob("dir/a b/\u00e9.bin").download_as_bytes() == data

    for i in range(5):
        gcs.put(f"dir/part-{i:05}.parquet", b"p%d" % i)
    gcs.page_size = 2
    names = [b.name for b in client.list_blobs("quarry-test", prefix="dir/part-")]
    assert names == [f"dir/part-{i:05}.parquet" for i in range(5)]

    out = bucket.blob("dir/all")
    out.content_type = "application/gzip"
    out.compose([bucket.blob("dir/part-00000.parquet"), bucket.blob("dir/part-00001.parquet")])
    assert gcs.objects()["dir/all"] == b"p0p1"

    gcs.rewrite_rounds = 1
    token, _, _ = bucket.blob("dir/copy").rewrite(bucket.blob("dir/all"))
    assert token is not None
    token, _, _ = bucket.blob("dir/copy").rewrite(bucket.blob("dir/all"), token=token)
    assert token is None and gcs.objects()["dir/copy"] == b"p0p1"

    bucket.blob("dir/copy").delete()
    assert "dir/copy" not in gcs.objects()
    with pytest.raises(Exception) as missing:
        bucket.blob("dir/copy").delete()
    assert getattr(missing.value, "code", None) == 404
