"""The HTTP server the local web-API peers run their handlers in."""
from __future__ import annotations

import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietHandler(BaseHTTPRequestHandler):
    """HTTP/1.1 with kept-alive connections, no request log on stderr.

    Switch (on the server, through `Served.drop_reused`): a connection that
    has answered a request is closed under the next request that comes on
    it, which is read and left unanswered, as a server closes an idle
    connection at the moment a client reuses it. The server's `dropped`
    counts those requests."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self._answered = 0
        # Head and body go out in separate writes: without this each answer
        # waits for the client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def handle_one_request(self):
        super().handle_one_request()
        self._answered += 1

    def parse_request(self) -> bool:
        if not super().parse_request():
            return False
        if self._answered and getattr(self.server, "drop_reused", False):
            self.read_body(lambda block: None)
            with self.server.drop_lock:
                self.server.dropped += 1
            self.close_connection = True
            return False
        return True

    def read_body(self, sink) -> None:
        """Hands the request body (sized or chunked) to `sink` a block at a time."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                left = size
                while left:
                    block = self.rfile.read(min(left, 1 << 20))
                    sink(block)
                    left -= len(block)
                self.rfile.readline()
        left = int(self.headers.get("Content-Length", "0") or 0)
        while left:
            block = self.rfile.read(min(left, 1 << 20))
            if not block:
                raise ConnectionError("body ended early")
            sink(block)
            left -= len(block)


class Served:
    """`handler` served on a free port of 127.0.0.1 until stop(); `attrs`
    become attributes of the server, for the handler to reach."""

    def __init__(self, handler: type[BaseHTTPRequestHandler], **attrs):
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._server.daemon_threads = True
        for name, value in attrs.items():
            setattr(self._server, name, value)
        self._server.drop_reused = False
        self._server.drop_lock = threading.Lock()
        self._server.dropped = 0
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1})
        self._thread.start()

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def drop_reused(self) -> bool:
        return self._server.drop_reused

    @drop_reused.setter
    def drop_reused(self, on: bool) -> None:
        self._server.drop_reused = on

    @property
    def dropped(self) -> int:
        return self._server.dropped

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


class Holds:
    """Requests a peer keeps waiting unanswered, so that a test kills their
    client at that moment: `wait()` counts itself in `held` while it waits;
    `release()` ends every wait, also those to come until `reset()`, which
    ends the waits under way too."""

    def __init__(self):
        self._lock = threading.Lock()
        self.held = 0
        self._released = threading.Event()

    def wait(self) -> None:
        with self._lock:
            self.held += 1
            released = self._released
        # Bounded, so a test that never releases cannot keep the peer's thread.
        released.wait(300)
        with self._lock:
            self.held -= 1

    def release(self) -> None:
        self._released.set()

    def reset(self) -> None:
        with self._lock:
            self._released.set()
            self._released = threading.Event()
