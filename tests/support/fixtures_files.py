"""The file destinations (S3 on the moto peer, Cloud Storage on the local
peer) behind one face, so that a test runs on both: `files` is each in turn.

A table is read as the README tells a reader to: the parts its folder's
manifest names. `hold` makes the peer keep requests of one step of a run
(its lanes' uploads, its publication) waiting, unanswered, so that a test
can kill the run at that moment; `elapse` moves the store's clock on."""
from __future__ import annotations

import time
import urllib.parse

import pytest

MANIFEST = "_quarry_manifest.json"


class S3Files:
    name = "s3"

    def __init__(self, peer):
        self.peer = peer

    def url(self, prefix: str, held: bool = False) -> str:
        """The destination `prefix` ("…/"); through the fault proxy when a
        test holds its requests."""
        from support.fixtures_s3 import s3_url

        return s3_url(self.peer, prefix.rstrip("/"), endpoint=self.peer.proxy if held else None)

    def keys(self, prefix: str = "") -> list[str]:
        from support.fixtures_s3 import keys

        return keys(self.peer, prefix)

    def table(self, folder: str):
        from support.fixtures_s3 import read_parts

        return read_parts(self.peer, folder)

    def manifest_parts(self, folder: str) -> list[str] | None:
        from support.fixtures_s3 import manifest_parts

        return manifest_parts(self.peer, folder)

    def put(self, key: str, data: bytes) -> None:
        from support.s3 import BUCKET

        self.peer.client().put_object(Bucket=BUCKET, Key=key, Body=data)

    def remove(self, keys: list[str]) -> None:
        from support.s3 import BUCKET

        for k in keys:
            self.peer.client().delete_object(Bucket=BUCKET, Key=k)

    def open_uploads(self) -> list[str]:
        from support.s3 import BUCKET

        return [u["Key"] for u in self.peer.client().list_multipart_uploads(Bucket=BUCKET).get("Uploads", [])]

    def requests(self) -> list[tuple[str, str]]:
        return [tuple(e) for e in self.peer.log()]

    # ---- holding a step of a run into the table folder `folder`: the start
    # of each lane's upload, a lane's object completed, or a publication's ----
    def hold(self, step: str, folder: str, skip: int, when: str, times: int = 1) -> None:
        from support.s3 import BUCKET

        path = f"/{BUCKET}/" + urllib.parse.quote(folder)
        method, contains = {
            "upload": ("POST", path.rstrip("/") + "__quarry_staging/"),
            "stored": ("POST", "?uploadId="),
            "copy": ("PUT", path + "part-"),
            "manifest": ("PUT", path + MANIFEST),
            "stale": ("DELETE", path + "part-"),
        }[step]
        self.peer.fault("hold", times=times, method=method, contains=contains, skip=skip, when=when)

    def held(self) -> int:
        return self.peer.held()

    def release(self) -> None:
        self.peer.release()

    def reset(self) -> None:
        """Ends the holds and clears the faults and the log."""
        self.peer.reset()

    def elapse(self, seconds: float) -> None:
        self.peer.elapse(seconds)


class GcsFiles:
    name = "gcs"

    def __init__(self, peer):
        self.peer = peer

    def url(self, prefix: str, held: bool = False, fmt: str = "parquet") -> str:
        return self.peer.url(prefix, format=fmt)

    def keys(self, prefix: str = "") -> list[str]:
        return sorted(k for k in self.peer.objects() if k.startswith(prefix))

    def table(self, folder: str):
        from support.fixtures_gcs import read_parts

        return read_parts(self.peer, folder)

    def manifest_parts(self, folder: str) -> list[str] | None:
        from support.fixtures_gcs import manifest_parts

        return manifest_parts(self.peer, folder)

    def put(self, key: str, data: bytes) -> None:
        self.peer.put(key, data)

    def remove(self, keys: list[str]) -> None:
        with self.peer.lock:
            for k in keys:
                del self.peer.buckets["quarry-test"][k]

    def open_uploads(self) -> list[str]:
        return []

    def requests(self) -> list[tuple[str, str]]:
        return [(e["method"], e["path"]) for e in self.peer.log]

    def hold(self, step: str, folder: str, skip: int, when: str, times: int = 1) -> None:
        def enc(name: str) -> str:
            return urllib.parse.quote(name, safe="")

        method, contains = {
            "upload": ("POST", "uploadType=resumable"),
            "stored": ("PUT", "upload_id="),
            "copy": ("POST", "/rewriteTo/b/quarry-test/o/" + enc(folder + "part-")),
            "manifest": ("POST", "name=" + enc(folder + MANIFEST)),
            "stale": ("DELETE", "/o/" + enc(folder + "part-")),
            "compose": ("POST", "/o/" + enc(folder.rstrip("/") + ".csv.gz") + "/compose"),
        }[step]
        with self.peer.lock:
            self.peer.faults.append({"method": method, "contains": contains, "skip": skip, "when": when,
                                     "hold": True, "times": times})

    def held(self) -> int:
        with self.peer.lock:
            return self.peer.held

    def release(self) -> None:
        self.peer.release()

    def reset(self) -> None:
        """Ends the holds and clears the faults and the log."""
        self.peer.reset()

    def elapse(self, seconds: float) -> None:
        self.peer.elapse(seconds)


@pytest.fixture(params=["s3", "gcs"])
def files(request):
    """Each file destination in turn, its bucket empty and its faults cleared."""
    if request.param == "s3":
        from support.fixtures_s3 import clear

        peer = request.getfixturevalue("s3_peer")
        clear(peer)
        peer.reset()
        yield S3Files(peer)
        peer.reset()
    else:
        peer = request.getfixturevalue("gcs")
        yield GcsFiles(peer)
        peer.release()


def wait_held(files, proc, timeout: float = 120) -> None:
    """Until the peer holds the request a test waits for; fails at once when
    the run ends first."""
    deadline = time.monotonic() + timeout
    while files.held() == 0:
        if proc.poll() is not None:
            raise AssertionError(f"the run ended (status {proc.returncode}) before the peer held its request")
        if time.monotonic() > deadline:
            raise TimeoutError(f"the peer held no request within {timeout}s")
        time.sleep(0.01)
