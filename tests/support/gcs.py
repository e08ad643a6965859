"""A local Cloud Storage peer on 127.0.0.1 for the engine's Cloud Storage client.

It keeps real state: buckets and their objects live in memory, uploads go
through resumable sessions (support.resumable) or single media requests, and
compose and rewrite make real objects. Answers follow the JSON API v1: object
resources, listings in pages, JSON error documents. Requests must carry a
token that the peer's own token endpoint (an OAuthFake) issued; chunks sent
to a session URL need none, as the session URL authorises them.

Served:
  GET    /storage/v1/b/{b}/o?prefix=&pageToken=     listing, `page_size` names a page
  GET    /storage/v1/b/{b}/o/{name}[?alt=media][&generation=]  the object's resource or
         bytes (also under /download/storage/v1); 404 for another generation
  DELETE /storage/v1/b/{b}/o/{name}[?ifGenerationMatch=]  204, or 404 when missing
  POST   /storage/v1/b/{b}/o/{name}/compose         sources concatenated in order
  POST   /storage/v1/b/{b}/o/{src}/rewriteTo/b/{b2}/o/{dst}[?rewriteToken=]
  POST   /upload/storage/v1/b/{b}/o?uploadType=media&name=[&ifGenerationMatch=]  the body
         is the object; a generation that does not hold (0: the object must
         not exist) is 412
  POST   /upload/storage/v1/b/{b}/o?uploadType=resumable[&name=] (or the name in a
         JSON body): `Location` is the session URL on the peer's own origin
  PUT    the session URL: a chunk; DELETE: the session ends (499)

Fault switches (attributes; `reset()` clears them):
  faults         [{"method", "contains", "when": "before"|"after", "status",
                 "body", "times", "skip", "hold", "echo", "expire", "answer"}]: after
                 `skip` of them pass, the first request whose method matches
                 and whose raw path contains `contains` is answered with
                 `status` (503 by default; a 429 with the service's rate-limit
                 document), or, with "status": None, gets no answer (the
                 connection closes); "after" handles it first, so its effect
                 stays and only the answer is lost; with "hold" it waits,
                 unanswered, until `release()` (`held` counts those waiting).
                 "echo": the error document quotes the request's head, its
                 Authorization header included, as some services and proxies
                 do. "expire": every token issued so far expires as the fault
                 answers, so the next attempt of the same operation meets 401.
                 "answer": a JSON document answered with 200 in its place (a
                 scripted listing page). "deep": "[" or "{": answered with 200
                 and a JSON body nested 100,000 levels deep (support.served.deep_json)
  expire_tokens() every token issued so far is refused from now on with 401
  served.drop_reused   kept-alive connections close under their next
                 request (support.served)
  rewrite_rounds the next rewrites answer "not done" with a rewriteToken that
                 many times before they copy
  no_location    resumable begins are answered without `Location`
  strays         names of stored objects that a listing whose prefix starts
                 with `stray_prefix` ("" by default: every listing) also
                 answers with, outside the prefix it asked for, as a broken
                 or hostile endpoint does
  uploads.chunk_faults / short_range / range_faults: see support.resumable

Every object resource carries `updated`, when it was written; `elapse(n)`
moves the store's clock on n seconds (every object so far is n seconds older).

`log` holds one entry per request: method, raw path, whether an
Authorization header came, its Content-Range, and the body of a compose. `discard` keeps no
uploaded bytes (objects hold only their size), for the benchmark.
"""
from __future__ import annotations

import base64
import hashlib
import json
import secrets
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

import google_crc32c

from support.oauthfake import OAuthFake, ServiceAccount
from support.resumable import ResumableUploads, Session, UploadError
from support.served import QuietHandler, Served, deep_json

API = "/storage/v1"
UPLOAD = "/upload/storage/v1"
DOWNLOAD = "/download/storage/v1"
SCOPE = "https://www.googleapis.com/auth/devstorage.read_write"
BUCKET = "quarry-test"


# The reason and message the service gives with these statuses.
_SERVICE_ERRORS = {
    401: ("authError", "Invalid Credentials"),
    429: ("rateLimitExceeded", "The object exceeded the rate limit for object mutation operations (create, update, "
                               "and delete). Please reduce your request rate. See https://cloud.google.com/storage/"
                               "docs/gcs429."),
}


class GcsError(Exception):
    def __init__(self, status: int, message: str | None = None):
        reason, said = _SERVICE_ERRORS.get(status, ("fault", "fault"))
        self.status, self.message, self.reason = status, message if message is not None else said, reason
        super().__init__(self.message)

    def doc(self) -> dict:
        return {"error": {"code": self.status, "message": self.message,
                          "errors": [{"message": self.message, "domain": "global", "reason": self.reason}]}}


@dataclass
class Obj:
    data: bytes
    size: int
    generation: int
    content_type: str
    # When it was written (Unix seconds), the resource's `updated`.
    updated: float = field(default_factory=time.time)


class GcsPeer:
    def __init__(self, discard: bool = False):
        self.discard = discard
        self.lock = threading.RLock()
        self.buckets: dict[str, dict[str, Obj]] = {BUCKET: {}}
        self.uploads = ResumableUploads(self._take)
        self.log: list[dict] = []
        self.page_size = 1000
        self.generation = 0
        self.oauth = OAuthFake({SCOPE})
        self.account = ServiceAccount.generate("gcs-peer@quarry-test.iam.gserviceaccount.com")
        self.oauth.accounts[self.account.email] = self.account
        self._dir = tempfile.TemporaryDirectory(prefix="gcspeer-")
        self.reset()

    def reset(self):
        """Clears faults and switches, the log, and the token endpoint's mode and count; objects stay."""
        with self.lock:
            self.faults: list[dict] = []
            self.rewrite_rounds = 0
            self.rewrite_tokens: list[str] = []
            self.no_location = False
            self.strays: list[str] = []
            self.stray_prefix = ""
            # A hold still waiting ends; its count goes down as it does.
            if hasattr(self, "released"):
                self.released.set()
            else:
                self.held = 0
            self.released = threading.Event()
            self.expired: set[str] = set()
            if hasattr(self, "served"):
                self.served.drop_reused = False
            self.uploads.reset_faults()
            self.uploads.upload_errors.clear()
            self.log.clear()
            self.oauth.mode = "ok"
            self.oauth.requests = 0

    def elapse(self, seconds: float) -> None:
        """The store's clock moves on: every object so far was written `seconds` earlier."""
        with self.lock:
            for objs in self.buckets.values():
                for o in objs.values():
                    o.updated -= seconds

    # ---- life ----
    def start(self) -> "GcsPeer":
        self.oauth.start()
        self.key_path = self.account.key_file(Path(self._dir.name) / "key.json", self.oauth.token_uri)
        peer = self

        class Handler(QuietHandler):
            def _serve(self):
                length = int(self.headers.get("Content-Length", "0") or 0)
                body = self.rfile.read(length) if length else b""
                out = peer.handle(self.command, self.path, body, self.headers)
                if out is None:
                    self.hang_up()
                    return
                status, data, extra = out
                self.send_response(status)
                if data is not None and not isinstance(data, bytes):
                    data = json.dumps(data).encode()
                    self.send_header("Content-Type", "application/json; charset=UTF-8")
                data = data or b""
                self.send_header("Content-Length", str(len(data)))
                for name, value in extra.items():
                    self.send_header(name, value)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = _serve

        self.served = Served(Handler)
        return self

    def expire_tokens(self) -> None:
        with self.lock:
            self.expired.update(self.oauth.issued)

    def stop(self):
        self.served.stop()
        self.oauth.stop()
        self._dir.cleanup()

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.served.port}"

    def env(self) -> dict[str, str]:
        return {"QUARRY_GCS_URL": self.base}

    def url(self, prefix: str = "", bucket: str = BUCKET, **query) -> str:
        q = {**query, "credentials": str(self.key_path)}
        return (f"gcs://{bucket}/{urllib.parse.quote(prefix, safe='/')}?"
                + urllib.parse.urlencode(q, quote_via=urllib.parse.quote))

    # ---- state, for tests ----
    def objects(self, bucket: str = BUCKET) -> dict[str, bytes]:
        with self.lock:
            return {name: o.data for name, o in self.buckets[bucket].items()}

    def put(self, name: str, data: bytes, bucket: str = BUCKET):
        with self.lock:
            self._store(bucket, name, data, len(data), "application/octet-stream")

    # ---- dispatch ----
    def handle(self, method: str, raw: str, body: bytes, headers):
        auth = headers.get("Authorization")
        entry = {"method": method, "path": raw, "auth": auth is not None, "range": headers.get("Content-Range")}
        with self.lock:
            self.log.append(entry)
            fault = self._take_fault(method, raw)
        if fault and fault.get("when", "before") == "before":
            if fault.get("hold"):
                self._hold()
                return None
            return self._fault_answer(fault, method, raw, headers, fault.get("body"))
        try:
            out = self._route(method, raw, body, headers, auth, entry)
        except GcsError as e:
            out = e.status, e.doc(), {}
        if fault:
            if fault.get("hold"):
                self._hold()
                return None
            return self._fault_answer(fault, method, raw, headers, None)
        return out

    def _fault_answer(self, fault, method, raw, headers, said):
        if fault.get("expire"):
            self.expire_tokens()
        if "answer" in fault:
            return 200, fault["answer"], {}
        if "deep" in fault:
            return 200, deep_json(fault["deep"]).encode(), {"Content-Type": "application/json; charset=UTF-8"}
        status = fault.get("status", 503)
        if status is None:
            return None
        if fault.get("echo"):
            said = f"{method} {raw} " + " ".join(f"{k}: {v}" for k, v in headers.items())
        extra = {"WWW-Authenticate": 'Bearer realm="https://accounts.google.com/"'} if status == 401 else {}
        return status, GcsError(status, said).doc(), extra

    def _take_fault(self, method, raw):
        for f in self.faults:
            if f.get("method", method) == method and f.get("contains", "") in raw and f.get("times", 1) > 0:
                if f.get("skip", 0) > 0:
                    f["skip"] -= 1
                    return None
                f["times"] = f.get("times", 1) - 1
                return f
        return None

    def _hold(self) -> None:
        released = self.released
        with self.lock:
            self.held += 1
        # Bounded, so a test that never releases cannot keep the peer's thread.
        released.wait(300)
        with self.lock:
            self.held -= 1

    def release(self) -> None:
        """Ends every hold, also those to come until the next reset."""
        self.released.set()

    def _authorised(self, auth):
        if auth is None or not auth.startswith("Bearer ") or auth[7:] not in self.oauth.issued:
            raise GcsError(401)
        if auth[7:] in self.expired:
            raise GcsError(401)

    def _bucket(self, name: str) -> dict[str, Obj]:
        if name not in self.buckets:
            raise GcsError(404, f"The specified bucket does not exist: {name}")
        return self.buckets[name]

    def _route(self, method, raw, body, headers, auth, entry):
        parsed = urllib.parse.urlsplit(raw)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        if parsed.path.startswith(UPLOAD + "/"):
            segs = [urllib.parse.unquote(x, errors="strict") for x in parsed.path[len(UPLOAD) + 1:].split("/")]
            if len(segs) != 3 or segs[0] != "b" or segs[2] != "o":
                raise GcsError(404, "Not Found")
            if "upload_id" in query:  # the session URL authorises its chunks
                return self._session(method, segs[1], query["upload_id"], body, headers)
            self._authorised(auth)
            return self._upload_start(method, segs[1], query, body, headers)
        path = parsed.path
        if path.startswith(DOWNLOAD + "/b/") and method == "GET":
            path = API + path[len(DOWNLOAD):]
        if not path.startswith(API + "/b/"):
            raise GcsError(404, "Not Found")
        self._authorised(auth)
        # Names arrive encoded as one segment each: "/" inside a name is %2F.
        segs = [urllib.parse.unquote(x, errors="strict") for x in path[len(API) + 1:].split("/")]
        with self.lock:
            if len(segs) == 3 and segs[0] == "b" and segs[2] == "o" and method == "GET":
                return self._list(segs[1], query)
            if len(segs) == 4 and segs[0] == "b" and segs[2] == "o":
                bucket, name = self._bucket(segs[1]), segs[3]
                if method == "DELETE":
                    if name not in bucket:
                        raise GcsError(404, f"No such object: {segs[1]}/{name}")
                    self._precondition(bucket.get(name), query)
                    del bucket[name]
                    return 204, None, {}
                if method == "GET":
                    if name not in bucket or ("generation" in query and query["generation"] != str(bucket[name].generation)):
                        raise GcsError(404, f"No such object: {segs[1]}/{name}")
                    o = bucket[name]
                    if query.get("alt") == "media":
                        doc = self._resource(segs[1], name, o)
                        hashes = {"X-Goog-Hash": f"crc32c={doc['crc32c']},md5={doc['md5Hash']}"} if "crc32c" in doc else {}
                        return 200, o.data, {"Content-Type": o.content_type, **hashes}
                    return 200, self._resource(segs[1], name, o), {}
            if len(segs) == 5 and segs[0] == "b" and segs[2] == "o" and segs[4] == "compose" and method == "POST":
                entry["body"] = body.decode()
                return self._compose(segs[1], segs[3], json.loads(body))
            if (len(segs) == 9 and segs[0] == "b" and segs[2] == "o" and segs[4] == "rewriteTo"
                    and segs[5] == "b" and segs[7] == "o" and method == "POST"):
                return self._rewrite(segs[1], segs[3], segs[6], segs[8], query)
        raise GcsError(404, "Not Found")

    @staticmethod
    def _precondition(o: Obj | None, query: dict) -> None:
        """`ifGenerationMatch` as the service reads it: the object's generation,
        0 for an object that must not exist; 412 when it does not hold."""
        want = query.get("ifGenerationMatch")
        if want is not None and want != str(o.generation if o is not None else 0):
            raise GcsError(412, "At least one of the pre-conditions you specified did not hold.")

    def _resource(self, bucket: str, name: str, o: Obj) -> dict:
        updated = datetime.fromtimestamp(o.updated, timezone.utc).isoformat(timespec="milliseconds")
        doc = {"kind": "storage#object", "id": f"{bucket}/{name}/{o.generation}", "name": name, "bucket": bucket,
               "generation": str(o.generation), "size": str(o.size), "contentType": o.content_type,
               "updated": updated.replace("+00:00", "Z")}
        if not self.discard:
            # The checksums the service reports, which clients verify after an upload.
            doc["md5Hash"] = base64.b64encode(hashlib.md5(o.data).digest()).decode()
            doc["crc32c"] = base64.b64encode(google_crc32c.value(o.data).to_bytes(4, "big")).decode()
        return doc

    def _store(self, bucket: str, name: str, data: bytes, size: int, content_type: str) -> Obj:
        self.generation += 1
        o = Obj(b"" if self.discard else data, size, self.generation, content_type)
        self._bucket(bucket)[name] = o
        return o

    def _list(self, bucket, query):
        prefix = query.get("prefix", "")
        strays = self.strays if prefix.startswith(self.stray_prefix) else []
        names = sorted(n for n in self._bucket(bucket) if n.startswith(prefix) or n in strays)
        if "pageToken" in query:
            after = base64.b64decode(query["pageToken"].encode(), validate=True).decode()
            names = [n for n in names if n > after]
        page, more = names[:self.page_size], len(names) > self.page_size
        doc = {"kind": "storage#objects"}
        if page:
            doc["items"] = [self._resource(bucket, n, self.buckets[bucket][n]) for n in page]
        if more:
            # Standard base64, so a token holds "+", "/" and "=" that must travel encoded.
            doc["nextPageToken"] = base64.b64encode(page[-1].encode()).decode()
        return 200, doc, {}

    def _compose(self, bucket, dest, doc):
        objs = self._bucket(bucket)
        sources = doc.get("sourceObjects", [])
        if not 1 <= len(sources) <= 32:
            raise GcsError(400, "between 1 and 32 source objects")
        parts = []
        for s in sources:
            if s.get("name") not in objs:
                raise GcsError(404, f"No such object: {bucket}/{s.get('name')}")
            parts.append(objs[s["name"]])
        ctype = doc.get("destination", {}).get("contentType", "application/octet-stream")
        o = self._store(bucket, dest, b"".join(p.data for p in parts), sum(p.size for p in parts), ctype)
        return 200, self._resource(bucket, dest, o), {}

    def _rewrite(self, bucket, src, dst_bucket, dst, query):
        objs = self._bucket(bucket)
        if src not in objs:
            raise GcsError(404, f"No such object: {bucket}/{src}")
        o = objs[src]
        if self.rewrite_rounds > 0:
            self.rewrite_rounds -= 1
            token = "rw+" + secrets.token_urlsafe(6) + "/="
            self.rewrite_tokens.append(token)
            return 200, {"kind": "storage#rewriteResponse", "totalBytesRewritten": "0",
                         "objectSize": str(o.size), "done": False, "rewriteToken": token}, {}
        if "rewriteToken" in query and query["rewriteToken"] not in self.rewrite_tokens:
            raise GcsError(400, "Invalid rewrite token")
        n = self._store(dst_bucket, dst, o.data, o.size, o.content_type)
        return 200, {"kind": "storage#rewriteResponse", "totalBytesRewritten": str(o.size),
                     "objectSize": str(o.size), "done": True, "resource": self._resource(dst_bucket, dst, n)}, {}

    # ---- uploads ----
    def _take(self, session, body):
        if self.discard:
            session.meta["size"] = session.meta.get("size", 0) + len(body)
        else:
            session.data += body

    def _upload_start(self, method, bucket, query, body, headers):
        if method != "POST":
            raise GcsError(405, "method not allowed")
        kind = query.get("uploadType")
        with self.lock:
            self._bucket(bucket)
            if kind == "media":
                if not query.get("name"):
                    raise GcsError(400, "Required parameter: name")
                self._precondition(self.buckets[bucket].get(query["name"]), query)
                o = self._store(bucket, query["name"], body, len(body),
                                headers.get("Content-Type", "application/octet-stream"))
                return 200, self._resource(bucket, query["name"], o), {}
            if kind == "resumable":
                meta = json.loads(body) if body.strip() else {}
                name = query.get("name") or meta.get("name")
                if not name:
                    raise GcsError(400, "Required parameter: name")
                sid = secrets.token_hex(12)
                self.uploads.sessions[sid] = Session(meta={"bucket": bucket, "name": name,
                                                           "type": meta.get("contentType", "application/octet-stream")})
                if self.no_location:
                    return 200, None, {}
                return 200, None, {"Location": f"{self.base}{UPLOAD}/b/{urllib.parse.quote(bucket, safe='')}/o"
                                               f"?uploadType=resumable&upload_id={sid}"}
        raise GcsError(400, "uploadType must be media or resumable")

    def _session(self, method, bucket, sid, body, headers):
        with self.lock:
            session = self.uploads.sessions.get(sid)
            if session is None:
                raise GcsError(404, "No such upload session")
            if method == "DELETE":
                self.uploads.delete(sid)
                return 499, None, {}
            if method != "PUT":
                raise GcsError(405, "method not allowed")
            try:
                status, extra, done = self.uploads.chunk(sid, session, body, headers.get("Content-Range", ""))
            except UploadError as e:
                raise GcsError(e.status, e.message)
            if done is None:
                return status, (GcsError(status, "fault").doc() if status >= 400 else None), extra
            m = done.meta
            size = m.get("size", len(done.data)) if self.discard else len(done.data)
            o = self._store(m["bucket"], m["name"], bytes(done.data), size, m["type"])
            return 200, self._resource(m["bucket"], m["name"], o), {}
