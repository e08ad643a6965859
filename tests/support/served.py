"""The HTTP server the local web-API peers run their handlers in."""
from __future__ import annotations

import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietHandler(BaseHTTPRequestHandler):
    """HTTP/1.1 with kept-alive connections, no request log on stderr."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Head and body go out in separate writes: without this each answer
        # waits for the client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


class Served:
    """`handler` served on a free port of 127.0.0.1 until stop()."""

    def __init__(self, handler: type[BaseHTTPRequestHandler]):
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1})
        self._thread.start()

    @property
    def port(self) -> int:
        return self._server.server_address[1]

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
