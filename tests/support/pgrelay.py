"""A relay of PostgreSQL connections on 127.0.0.1, for the tests that hold
what a follow tells its slot.

Every connection is passed through to the server as it is, both ways. Once
`hold()` is called, what the client of a replication connection (its
start-up names `replication`) sends from then on never reaches the server:
its status messages, which tell the server how far the slot may move on, are
lost on the way, as a killed client's unsent bytes are, while the server's
stream and its keep-alives still reach the client. Only plain connections
(sslmode=disable) can be told apart.
"""
from __future__ import annotations

import socket
import struct
import threading


class PgRelay:
    def __init__(self, upstream_port: int, host: str = "127.0.0.1"):
        self.upstream = (host, upstream_port)
        self._holding = threading.Event()
        self._lock = threading.Lock()
        self._socks: list[socket.socket] = []
        self._threads: list[threading.Thread] = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.held_bytes = 0
        self._closed = False
        accept = threading.Thread(target=self._accept, daemon=True)
        accept.start()
        self._threads.append(accept)

    def url(self, server_url: str, server_port: int) -> str:
        """`server_url` (a URL of the server behind) pointed at the relay."""
        return server_url.replace(f":{server_port}/", f":{self.port}/", 1)

    def hold(self) -> None:
        self._holding.set()

    def release(self) -> None:
        """What clients send from now on reaches the server again (what was held stays lost)."""
        self._holding.clear()

    def stop(self) -> None:
        self._closed = True
        self._listener.close()
        with self._lock:
            socks = list(self._socks)
        for s in socks:
            _close(s)

    def _accept(self) -> None:
        while not self._closed:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.upstream)
            except OSError:
                _close(client)
                continue
            with self._lock:
                self._socks += [client, server]
            for target in (lambda: self._up(client, server), lambda: _copy(server, client)):
                t = threading.Thread(target=target, daemon=True)
                t.start()
                self._threads.append(t)

    def _up(self, client: socket.socket, server: socket.socket) -> None:
        """Client to server: the start-up whole, then the rest, held when asked."""
        try:
            head = _read_exactly(client, 4)
            (length,) = struct.unpack("!I", head)
            startup = head + _read_exactly(client, length - 4)
            server.sendall(startup)
            replication = b"\x00replication\x00" in startup
            while True:
                data = client.recv(65536)
                if not data:
                    break
                if replication and self._holding.is_set():
                    with self._lock:
                        self.held_bytes += len(data)
                    continue
                server.sendall(data)
        except OSError:
            pass
        finally:
            _close(client)
            _close(server)


def _read_exactly(s: socket.socket, n: int) -> bytes:
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise OSError("closed")
        out += chunk
    return out


def _copy(src: socket.socket, dst: socket.socket) -> None:
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        _close(src)
        _close(dst)


def _close(s: socket.socket) -> None:
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    s.close()
