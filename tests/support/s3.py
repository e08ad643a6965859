"""A local S3 peer on 127.0.0.1: the moto server with signature checking on,
a small fault proxy in front of it, and, for benchmarks, a stub that
discards what it is sent.

moto runs in a process of its own (`python -m support.s3 BASE CONFIG`), never
in the process that loads _quarry; `S3Peer` starts it, with a reaper that
stops it if the test process dies, and reads its ports and keys from
BASE/info.json.

Signatures are checked: INITIAL_NO_AUTH_ACTION_COUNT is set before moto is
imported, the unauthenticated actions are spent on an IAM user with an
inline allow-all policy (moto loads no managed policies) and its access key,
and the buckets are made with that key. From then on a wrong secret gets
SignatureDoesNotMatch and an unknown key InvalidAccessKeyId.

The fault proxy forwards every request to moto unchanged, the Host header
included (it is signed), and shows what moto cannot:
  POST /_proxy/fault  {"mode": "status"|"drop"|"answer"|"hold", "times": n,
                       "skip": k, "status": s, "body": text, "method": m,
                       "contains": t, "when": "before"|"after"}
      after k of them pass, the next n requests whose method is m (any when
      absent) and whose raw path holds t get the fault instead of moto's
      answer: "status" answers s with an S3 error document (or `body`),
      "drop" closes the connection without an answer, "answer" answers s
      (200) with `body` as it is (an <Error> document inside a 200 answer, a
      scripted listing page), "hold" keeps the request waiting until
      released and then closes its connection without an answer: "before"
      (the default) moto never sees it, "after" moto has done it; "extend"
      answers with moto's own answer, `body` put in before the closing tag
      of its root element (entries of a listing that it never asked for, as
      a broken or hostile endpoint sends them)
  GET  /_proxy/held    how many requests a "hold" keeps waiting now
  POST /_proxy/release ends every hold, also those to come until the reset
  GET  /_proxy/log    every request since the last reset: [[method, raw path], …]
  POST /_proxy/reset  clears the log and the faults
  POST /_proxy/elapse {"seconds": n}  the store's clock moves on n seconds:
      every object stored so far was written n seconds earlier than it was
      (its LastModified in listings and heads), as if that time had passed
The control paths are never forwarded, logged or faulted.

The discarding stub (`S3Stub`) answers PutObject, the multipart calls,
CopyObject, UploadPartCopy and DeleteObject as S3 does and keeps none of the
bytes: only the names of the objects it completed, in a log its worker
processes share, so that a listing shows them (each with size 0); it checks
no signature. Its worker processes share one listening
socket, so several client streams are not serialised by one interpreter.
"""
from __future__ import annotations

import functools
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import uuid
from pathlib import Path
from urllib.parse import unquote, urlsplit
from xml.sax.saxutils import escape

from support import procs
from support.served import Holds, QuietHandler, Served

PREFIX = "quarry-s3-"
BUCKET = "quarry-bkt"
REGION = "us-east-1"
# The unauthenticated actions of the set-up: CreateUser, PutUserPolicy, CreateAccessKey.
NO_AUTH_ACTIONS = 3


class S3Peer:
    """moto with signature checking (and the fault proxy), or the stub alone."""

    def __init__(self, stub: bool = False, workers: int = 4):
        self.config = {"stub": stub, "workers": workers}
        self.base: Path | None = None
        self._clients: dict[tuple[str, str, str], object] = {}
        self._clients_lock = threading.Lock()
        self.info: dict = {}
        self.process: subprocess.Popen | None = None
        self.reaper: subprocess.Popen | None = None

    def start(self) -> "S3Peer":
        for old in procs.leftovers(PREFIX):
            stop_leftover(old)
            procs.remove_tree(old)
        self.base = procs.make_base(PREFIX)
        self.reaper = procs.start_reaper("s3", self.base)
        log = open(self.base / "peer.log", "wb")
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "support.s3", str(self.base), json.dumps(self.config)],
                cwd=str(Path(__file__).resolve().parent.parent), stdin=subprocess.DEVNULL,
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        finally:
            log.close()
        (self.base / "peer.pid").write_text(str(self.process.pid))
        info = self.base / "info.json"
        try:
            procs.wait_until(lambda: info.exists() or self.process.poll() is not None, 60, "the S3 peer")
            if not info.exists():
                raise RuntimeError("the S3 peer exited: " + (self.base / "peer.log").read_text()[-4000:])
            self.info = json.loads(info.read_text())
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        if self.base is not None:
            procs.remove_tree(self.base)
            self.base = None

    # ---- addresses ----
    @property
    def endpoint(self) -> str:
        return f"http://127.0.0.1:{self.info['port']}"

    @property
    def proxy(self) -> str:
        return f"http://127.0.0.1:{self.info['proxy_port']}"

    @property
    def key(self) -> str:
        return self.info["key"]

    @property
    def secret(self) -> str:
        return self.info["secret"]

    def env(self) -> dict[str, str]:
        return {
            "QUARRY_TEST_S3_ENDPOINT": self.endpoint,
            "QUARRY_TEST_S3_PROXY": self.proxy,
            "QUARRY_TEST_S3_BUCKET": BUCKET,
            "QUARRY_TEST_S3_KEY": self.key,
            "QUARRY_TEST_S3_SECRET": self.secret,
        }

    def client(self, endpoint: str | None = None):
        """A boto3 client of the peer with its key, one per endpoint: making
        one costs some milliseconds of CPU, and the readers of a table call
        this for every file. boto3's clients may be shared between threads."""
        import boto3
        from botocore.config import Config

        url = endpoint or self.endpoint
        key = (url, self.key, self.secret)
        with self._clients_lock:
            if key not in self._clients:
                self._clients[key] = boto3.client("s3", endpoint_url=url, region_name=REGION,
                                                  aws_access_key_id=self.key, aws_secret_access_key=self.secret,
                                                  config=Config(s3={"addressing_style": "path"}))
            return self._clients[key]

    # ---- the fault proxy ----
    def _control(self, method: str, path: str, body: dict | None = None):
        conn = http.client.HTTPConnection("127.0.0.1", self.info["proxy_port"], timeout=30)
        try:
            conn.request(method, path, body=json.dumps(body).encode() if body is not None else None)
            resp = conn.getresponse()
            data = resp.read()
            if resp.status != 200:
                raise RuntimeError(f"proxy control {path}: {resp.status} {data!r}")
            return json.loads(data) if data else None
        finally:
            conn.close()

    def fault(self, mode: str, times: int = 1, **args) -> None:
        self._control("POST", "/_proxy/fault", {"mode": mode, "times": times, **args})

    def log(self) -> list[list[str]]:
        return self._control("GET", "/_proxy/log")

    def held(self) -> int:
        return self._control("GET", "/_proxy/held")

    def release(self) -> None:
        self._control("POST", "/_proxy/release")

    def reset(self) -> None:
        self._control("POST", "/_proxy/reset")

    def elapse(self, seconds: float) -> None:
        """The store's clock moves on: every object so far is `seconds` older."""
        self._control("POST", "/_proxy/elapse", {"seconds": seconds})


def S3Stub(workers: int = 4) -> S3Peer:  # noqa: N802 - reads as a class at the call site
    """The discarding stub alone, for benchmarks: `.endpoint` is its address."""
    return S3Peer(stub=True, workers=workers)


def stop_leftover(base: Path) -> None:
    try:
        pid = int((base / "peer.pid").read_text())
        os.killpg(pid, signal.SIGKILL)
    except (OSError, ValueError):
        pass


# ---------------------------------------------------------------------------
# The servers, in their own process.

def _error_doc(code: str, message: str) -> bytes:
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f"<Message>{message}</Message><RequestId>{uuid.uuid4().hex}</RequestId></Error>").encode()


class _Proxy:
    def __init__(self, upstream_port: int):
        self.upstream_port = upstream_port
        self.lock = threading.Lock()
        self.log: list[list[str]] = []
        self.faults: list[dict] = []
        self.holds = Holds()

    def take_fault(self, method: str, path: str) -> dict | None:
        with self.lock:
            self.log.append([method, path])
            for f in self.faults:
                if f["times"] > 0 and f.get("method", method) == method and f.get("contains", "") in path:
                    if f.get("skip", 0) > 0:
                        f["skip"] -= 1
                        return None
                    f["times"] -= 1
                    return f
        return None


def _elapse(seconds: float) -> None:
    """Moves every object of the moto server in this process `seconds` into the past."""
    from datetime import timedelta

    from moto.s3.models import s3_backends

    back = timedelta(seconds=seconds)
    for account in list(s3_backends.values()):
        for backend in list(account.values()):
            for bucket in list(backend.buckets.values()):
                for _name, versions in list(bucket.keys.iterlists()):
                    for key in versions:
                        key.last_modified -= back


class _ProxyHandler(QuietHandler):
    # One request per connection: a client never meets a pooled connection
    # that the proxy dropped, so every dropped answer is one attempt.
    protocol_version = "HTTP/1.0"

    def _reply(self, status: int, body: bytes, headers: list[tuple[str, str]] = ()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _control(self) -> None:
        proxy = self.server.proxy
        body = json.loads(self.body() or b"null")
        with proxy.lock:
            if self.path == "/_proxy/fault":
                body.setdefault("times", 1)
                proxy.faults.append(body)
                out = None
            elif self.path == "/_proxy/log":
                out = list(proxy.log)
            elif self.path == "/_proxy/held":
                out = proxy.holds.held
            elif self.path == "/_proxy/release":
                proxy.holds.release()
                out = None
            elif self.path == "/_proxy/elapse":
                _elapse(float(body["seconds"]))
                out = None
            elif self.path == "/_proxy/reset":
                proxy.log.clear()
                proxy.faults.clear()
                proxy.holds.reset()
                out = None
            else:
                self._reply(404, b"no such control path")
                return
        self._reply(200, json.dumps(out).encode() if out is not None else b"")

    def _forward(self, body: bytes) -> tuple[int, bytes, list[tuple[str, str]]]:
        up = http.client.HTTPConnection("127.0.0.1", self.server.proxy.upstream_port, timeout=120)
        try:
            up.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
            for name, value in self.headers.items():
                up.putheader(name, value)
            up.endheaders(body)
            resp = up.getresponse()
            data = resp.read()
            headers = [(k, v) for k, v in resp.getheaders()
                       if k.lower() not in ("content-length", "transfer-encoding", "connection")]
            return resp.status, data, headers
        finally:
            up.close()

    def _any(self):
        if self.path.startswith("/_proxy/"):
            self._control()
            return
        body = self.body()
        fault = self.server.proxy.take_fault(self.command, self.path)
        if fault is not None:
            mode = fault["mode"]
            if mode == "hold":
                if fault.get("when") == "after":
                    self._forward(body)
                self.server.proxy.holds.wait()
                mode = "drop"
            if mode == "drop":
                self.hang_up()
                return
            if mode == "extend":
                status, text, headers = self._forward(body)
                close = text.rstrip().rfind(b"</")
                self._reply(status, text[:close] + fault["body"].encode() + text[close:], headers)
                return
            status = int(fault.get("status", 200 if mode == "answer" else 503))
            if mode == "answer":
                text = fault.get("body", "").encode()
            else:
                text = fault["body"].encode() if "body" in fault else _error_doc(
                    "SlowDown" if status == 503 else "InternalError", f"fault proxy: {status}")
            self._reply(status, text, [("Content-Type", "application/xml")])
            return
        self._reply(*self._forward(body))

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _any


class _StubHandler(QuietHandler):
    """S3's answers to the write calls, the bytes read and dropped."""

    def _reply(self, status: int, body: bytes = b"", headers: list[tuple[str, str]] = ()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def _any(self):
        self.drop_body()
        parts = urlsplit(self.path)
        q = dict(p.partition("=")[::2] for p in parts.query.split("&") if p)
        etag = ('ETag', '"' + uuid.uuid4().hex + '"')
        xml = ("Content-Type", "application/xml")
        key = parts.path.lstrip("/").partition("/")[2]
        copy = self.headers.get("x-amz-copy-source")
        if (self.command == "PUT" and "partNumber" not in q) or (self.command == "POST" and "uploadId" in q):
            self.server.names.note("+", unquote(key))
        elif self.command == "DELETE" and "uploadId" not in q:
            self.server.names.note("-", unquote(key))
        if self.command == "POST" and "uploads" in q:
            body = (f"<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>{key}</Key>"
                    f"<UploadId>{uuid.uuid4().hex}</UploadId></InitiateMultipartUploadResult>")
            self._reply(200, body.encode(), [xml])
        elif self.command == "POST" and "uploadId" in q:
            body = (f"<CompleteMultipartUploadResult><Key>{key}</Key><ETag>{etag[1]}</ETag>"
                    "</CompleteMultipartUploadResult>")
            self._reply(200, body.encode(), [xml])
        elif self.command == "PUT" and copy:
            tag = "CopyPartResult" if "partNumber" in q else "CopyObjectResult"
            body = f"<{tag}><ETag>{etag[1]}</ETag><LastModified>2026-01-01T00:00:00.000Z</LastModified></{tag}>"
            self._reply(200, body.encode(), [xml])
        elif self.command == "GET" and "list-type" in q:
            prefix = unquote(q.get("prefix", ""))
            contents = "".join(f"<Contents><Key>{escape(k)}</Key><Size>0</Size></Contents>"
                               for k in sorted(self.server.names.live()) if k.startswith(prefix))
            self._reply(200, f"<ListBucketResult><IsTruncated>false</IsTruncated>{contents}</ListBucketResult>"
                        .encode(), [xml])
        elif self.command == "GET" and "uploads" in q:
            self._reply(200, b"<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>"
                             b"</ListMultipartUploadsResult>", [xml])
        elif self.command == "PUT":
            self._reply(200, b"", [etag])
        elif self.command == "DELETE":
            self._reply(204)
        else:
            self._reply(404, _error_doc("NoSuchKey", "the discarding stub keeps nothing"), [xml])

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _any


class _Names:
    """The object names the stub's worker processes completed, in a log they share."""

    def __init__(self, log: Path):
        self.log = log

    def note(self, op: str, key: str) -> None:
        """Records a stored ("+") or deleted ("-") object name, one append each."""
        fd = os.open(self.log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, (op + key + "\n").encode())
        finally:
            os.close(fd)

    def live(self) -> set[str]:
        live: set[str] = set()
        try:
            lines = self.log.read_text().splitlines()
        except FileNotFoundError:
            return live
        for line in lines:
            (live.add if line[:1] == "+" else live.discard)(line[1:])
        return live


def _serve_stub(base: Path, workers: int) -> None:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    children = []
    for _ in range(workers):
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            Served(_StubHandler, listener=sock, names=_Names(base / "names.log"))
            threading.Event().wait()
            os._exit(0)
        children.append(pid)
    _publish(base, {"port": sock.getsockname()[1]})
    _wait_for_term()
    for pid in children:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for pid in children:
        os.waitpid(pid, 0)


def _serve_moto(base: Path) -> None:
    os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = str(NO_AUTH_ACTIONS)
    os.environ.setdefault("AWS_DEFAULT_REGION", REGION)
    import boto3  # noqa: E402 - after the variable moto reads at import
    from moto.moto_server.werkzeug_app import DomainDispatcherApplication
    from moto.server import ThreadedMotoServer

    # moto finds each request's service by trying the host its signature
    # names against every service's address patterns (some two thirds of a
    # millisecond of CPU a request); the answer for a host never changes, so
    # it is found once.
    DomainDispatcherApplication.get_backend_for_host = functools.lru_cache(maxsize=None)(
        DomainDispatcherApplication.get_backend_for_host)
    port = procs.free_port()
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    endpoint = f"http://127.0.0.1:{port}"
    iam = boto3.client("iam", endpoint_url=endpoint, region_name=REGION,
                       aws_access_key_id="setup", aws_secret_access_key="setup")
    iam.create_user(UserName="quarry")
    iam.put_user_policy(UserName="quarry", PolicyName="everything", PolicyDocument=json.dumps(
        {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
    key = iam.create_access_key(UserName="quarry")["AccessKey"]
    s3 = boto3.client("s3", endpoint_url=endpoint, region_name=REGION,
                      aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])
    s3.create_bucket(Bucket=BUCKET)

    proxy = Served(_ProxyHandler, proxy=_Proxy(port))
    _publish(base, {"port": port, "proxy_port": proxy.port,
                    "key": key["AccessKeyId"], "secret": key["SecretAccessKey"]})
    _wait_for_term()
    proxy.stop()
    server.stop()


def _publish(base: Path, info: dict) -> None:
    tmp = base / "info.json.tmp"
    tmp.write_text(json.dumps(info))
    os.replace(tmp, base / "info.json")


def _wait_for_term() -> None:
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    while not done.wait(0.5):
        pass


def main() -> None:
    base, config = Path(sys.argv[1]), json.loads(sys.argv[2])
    if config.get("stub"):
        _serve_stub(base, int(config.get("workers", 4)))
    else:
        _serve_moto(base)


if __name__ == "__main__":
    main()
