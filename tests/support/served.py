"""The HTTP server the local web-API peers run their handlers in."""
from __future__ import annotations

import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Where bodies read only to be dropped go; its bytes are never looked at, so
# every connection may write over it at once.
_SCRATCH = memoryview(bytearray(1 << 20))


def deep_json(form: str, levels: int = 100_000) -> str:
    """JSON nested `levels` deep, as a broken or hostile endpoint may answer:
    arrays ("[": [[[…]]]) or objects ("{": {"a":{"a":…1…}})."""
    if form == "[":
        return "[" * levels + "]" * levels
    if form == "{":
        return '{"a":' * levels + "1" + "}" * levels
    raise ValueError(f"no nesting form {form!r}")


class BodyBroken(ConnectionError):
    """The request body ended before its end (the client went away)."""


class QuietHandler(BaseHTTPRequestHandler):
    """HTTP/1.1 with kept-alive connections, no request log on stderr.

    On a TLS server the handshake runs here, on the connection's own thread,
    so a client that never finishes it does not hold up the others.

    Switch (on the server, through `Served.drop_reused`): a connection that
    has answered a request is closed under the next request that comes on
    it, which is read and left unanswered, as a server closes an idle
    connection at the moment a client reuses it. The server's `dropped`
    counts those requests."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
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
            self.drop_body()
            with self.server.drop_lock:
                self.server.dropped += 1
            self.close_connection = True
            return False
        return True

    def hang_up(self) -> None:
        """Closes the connection at once, without an answer or the rest of one."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def body_blocks(self, pause=None, into: memoryview | None = None):
        """The request body (sized or chunked) a block at a time as it
        arrives; BodyBroken when it ends early. `pause` is called before each
        chunk of a chunked body and before each read of a sized one; with
        `into`, each block is read into it and is a view of it."""
        def read(n: int):
            if into is None:
                return self.rfile.read1(n)
            return into[:self.rfile.readinto1(into[:n])]

        def whole_line(limit: int) -> bytes:
            line = self.rfile.readline(limit)
            if not line.endswith(b"\n"):
                raise BodyBroken()
            return line

        size_limit = 1 << 20 if into is None else len(into)
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                if pause is not None:
                    pause()
                try:
                    size = int(whole_line(1024).split(b";")[0].strip(), 16)
                except ValueError:
                    raise BodyBroken() from None
                if size == 0:
                    while whole_line(1024) not in (b"\r\n", b"\n"):
                        pass
                    return
                left = size
                while left:
                    block = read(min(left, size_limit))
                    if not block:
                        raise BodyBroken()
                    left -= len(block)
                    yield block
                if whole_line(16) not in (b"\r\n", b"\n"):
                    raise BodyBroken()
        left = int(self.headers.get("Content-Length", "0") or 0)
        while left:
            if pause is not None:
                pause()
            block = read(min(left, size_limit))
            if not block:
                raise BodyBroken()
            left -= len(block)
            yield block

    def read_body(self, sink) -> None:
        """Hands the request body (sized or chunked) to `sink` a block at a time."""
        for block in self.body_blocks():
            sink(block)

    def body(self) -> bytes:
        """The whole request body."""
        return b"".join(self.body_blocks())

    def drop_body(self) -> None:
        """Reads the request body and keeps none of it."""
        for _ in self.body_blocks(into=_SCRATCH):
            pass


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, handler: type[BaseHTTPRequestHandler], tls: ssl.SSLContext | None,
                 listener: socket.socket | None):
        self.tls = tls
        super().__init__(("127.0.0.1", 0), handler, bind_and_activate=listener is None)
        if listener is not None:
            self.socket.close()
            self.socket = listener
            self.server_address = listener.getsockname()

    @property
    def port(self) -> int:
        return self.server_address[1]

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls is not None:
            # The handshake waits for the handler's setup, on its own thread.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        # A client that went away or a refused certificate is nothing to report.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError, ssl.SSLError)):
            super().handle_error(request, client_address)


class Served:
    """`handler` served on a free port of 127.0.0.1 until stop(); `attrs`
    become attributes of the server, for the handler to reach. With `tls`
    the port speaks HTTPS; with `listener` (a bound, listening socket) the
    server accepts on it instead of a port of its own, as processes that
    share one socket do."""

    def __init__(self, handler: type[BaseHTTPRequestHandler], *, tls: ssl.SSLContext | None = None,
                 listener: socket.socket | None = None, **attrs):
        self._server = _Server(handler, tls, listener)
        for name, value in attrs.items():
            setattr(self._server, name, value)
        self._server.drop_reused = False
        self._server.drop_lock = threading.Lock()
        self._server.dropped = 0
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                                        daemon=True)
        self._thread.start()

    @property
    def port(self) -> int:
        return self._server.port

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
