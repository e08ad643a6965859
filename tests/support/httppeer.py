"""A scripted HTTP/1.1 server on 127.0.0.1 for the engine's HTTP client.

The path chooses the behaviour:
  /bytes/N              N bytes of a fixed pattern
  /stall-head           reads the request and never answers
  /stall-body           sends the head and 10 bytes of a longer body, then stalls
  /slow-body/N/MS       N pieces of 1000 bytes, MS milliseconds apart
  /close                closes the connection without an answer
  /cut-body/S           answers status S with a head promising 1000 bytes, sends
                        10 and closes the connection
  /status/S             answers status S with the body "status S"
  /sink  (PUT, POST)    reads the body (sized or chunked) and answers
                        {"bytes": n, "sha256": hex}
  /stall-head (POST)    reads the body and never answers (a token service
                        that took the assertion and went silent)

It counts the connections it accepted. Stalls end when the server stops.
`served.drop_reused` closes each kept-alive connection under the next request
that comes on it (support.served).
"""
from __future__ import annotations

import hashlib
import json
import socket
import threading

from support.served import QuietHandler, Served

PATTERN = bytes(range(256)) * 4


def pattern(n: int) -> bytes:
    reps = n // len(PATTERN) + 1
    return (PATTERN * reps)[:n]


class _Handler(QuietHandler):
    def setup(self):
        super().setup()
        with self.server.peer.lock:
            self.server.peer.connections += 1

    def handle(self):
        # A client that gave up mid-answer (a time-out, a cancel) is expected here.
        try:
            super().handle()
        except (ConnectionError, TimeoutError):
            pass

    def _stall(self):
        self.server.peer.stop.wait(120)

    def _answer(self, status: int, body: bytes, ctype: str = "application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if parts[0] == "bytes":
            self._answer(200, pattern(int(parts[1])))

        elif parts[0] == "stall-head":
            self._stall()
            self.close_connection = True
        elif parts[0] == "stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(pattern(10))
            self.wfile.flush()
            self._stall()
            self.close_connection = True
        elif parts[0] == "slow-body":
            n, ms = int(parts[1]), int(parts[2])
            self.send_response(200)
            self.send_header("Content-Length", str(n * 1000))
            self.end_headers()
            for i in range(n):
                if i:
                    self.server.peer.stop.wait(ms / 1000)
                self.wfile.write(pattern(1000))
                self.wfile.flush()
        elif parts[0] == "close":
            self.hang_up()
        elif parts[0] == "cut-body":
            self.send_response(int(parts[1]))
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(pattern(10))
            self.wfile.flush()
            self.hang_up()
        elif parts[0] == "status":
            self._answer(int(parts[1]), f"status {parts[1]}".encode(), "text/plain")
        else:
            self._answer(404, b"no such path")

    def _sink(self):
        h = hashlib.sha256()
        count = [0]

        def take(block):
            h.update(block)
            count[0] += len(block)

        self.read_body(take)
        self._answer(200, json.dumps({"bytes": count[0], "sha256": h.hexdigest(),
                                      "chunked": "Transfer-Encoding" in self.headers}).encode(),
                     "application/json")

    def do_POST(self):
        if self.path.strip("/").split("/")[0] == "stall-head":
            self.read_body(lambda block: None)
            with self.server.peer.lock:
                self.server.peer.stalled += 1
            self._stall()
            self.close_connection = True
            return
        self._sink()

    do_PUT = _sink


class HttpPeer:
    def __init__(self):
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.connections = 0
        self.stalled = 0  # requests held without an answer
        self.served = Served(_Handler, peer=self)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.served.port}"

    def close(self):
        self.stop.set()
        self.served.stop()


class SilentPort:
    """A port on 127.0.0.1 whose connects never complete: a listener whose
    one-slot accept queue is kept full, so the kernel drops further SYNs."""

    def __init__(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(0)
        self.port = self._listener.getsockname()[1]
        self._fillers = []
        for _ in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.port))
            self._fillers.append(s)

    def close(self):
        for s in self._fillers:
            s.close()
        self._listener.close()


class MutePort:
    """A port on 127.0.0.1 that completes TCP connects and never says a word,
    so a TLS handshake with it never ends."""

    def __init__(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]

    def close(self):
        self._listener.close()
