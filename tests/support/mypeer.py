"""A scripted MySQL peer for the wire-client tests.

It listens on 127.0.0.1, accepts connections and plays a given dialogue on
each: a Python function that receives a `MyPeerConn` and drives the server
side of the client/server protocol (greeting, TLS upgrade with the test CA,
the password plugins, statements, prepared statements, the binlog stream),
deviating wherever a test needs what a real server will not show: the
caching_sha2_password fast and full paths, a public-key packet, an
authentication switch, a server without DEPRECATE_EOF, cut-short greetings,
stalls, skipped sequence ids. Every payload the client sent is recorded
(after TLS decryption), so that tests can tell what left the client.
"""
from __future__ import annotations

import hashlib
import socket
import ssl
import struct
import threading
from typing import Callable

LONG_PASSWORD = 0x00000001
CONNECT_WITH_DB = 0x00000008
COMPRESS = 0x00000020
PROTOCOL_41 = 0x00000200
SSL = 0x00000800
SECURE_CONNECTION = 0x00008000
MULTI_STATEMENTS = 0x00010000
PLUGIN_AUTH = 0x00080000
CONNECT_ATTRS = 0x00100000
PLUGIN_AUTH_LENENC = 0x00200000
DEPRECATE_EOF = 0x01000000

# What a modern server offers, TLS aside.
SERVER_CAPS = (LONG_PASSWORD | CONNECT_WITH_DB | COMPRESS | PROTOCOL_41 | SECURE_CONNECTION |
               MULTI_STATEMENTS | PLUGIN_AUTH | CONNECT_ATTRS | PLUGIN_AUTH_LENENC | DEPRECATE_EOF)
NONCE = bytes(range(0x21, 0x21 + 20))
OK = b"\x00\x00\x00\x02\x00\x00\x00"


def native_scramble(password: str, nonce: bytes) -> bytes:
    if not password:
        return b""
    s1 = hashlib.sha1(password.encode()).digest()
    s2 = hashlib.sha1(s1).digest()
    s3 = hashlib.sha1(nonce + s2).digest()
    return bytes(a ^ b for a, b in zip(s1, s3))


def sha2_scramble(password: str, nonce: bytes) -> bytes:
    if not password:
        return b""
    h1 = hashlib.sha256(password.encode()).digest()
    h2 = hashlib.sha256(h1).digest()
    h3 = hashlib.sha256(h2 + nonce).digest()
    return bytes(a ^ b for a, b in zip(h1, h3))


def greeting(caps: int = SERVER_CAPS, plugin: str = "caching_sha2_password", nonce: bytes = NONCE,
             auth_len: int = 21, cut: int | None = None) -> bytes:
    """A protocol-10 greeting; `cut` keeps only its first bytes."""
    p = b"\x0a8.0.36-peer\x00" + struct.pack("<I", 7) + nonce[:8] + b"\x00"
    p += struct.pack("<H", caps & 0xFFFF) + b"\x2d" + struct.pack("<H", 2)
    p += struct.pack("<H", caps >> 16) + bytes([auth_len]) + b"\x00" * 10
    if caps & SECURE_CONNECTION:
        p += nonce[8:] + b"\x00"
    if caps & PLUGIN_AUTH:
        p += plugin.encode() + b"\x00"
    return p if cut is None else p[:cut]


def err(code: int, message: str, state: str = "HY000") -> bytes:
    return b"\xff" + struct.pack("<H", code) + b"#" + state.encode() + message.encode()


def lenenc(n: int) -> bytes:
    if n < 0xFB:
        return bytes([n])
    if n < 1 << 16:
        return b"\xfc" + struct.pack("<H", n)
    if n < 1 << 24:
        return b"\xfd" + struct.pack("<I", n)[:3]
    return b"\xfe" + struct.pack("<Q", n)


class MyPeerConn:
    def __init__(self, sock: socket.socket, tls: ssl.SSLContext | None):
        self.sock = sock
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(30)
        self.tls_context = tls
        self.seq = 0
        self.deprecate_eof = False
        self.received: list[bytes] = []  # every payload from the client, in order
        self.chunks: list[int] = []       # the length of every packet from the client
        self.response: dict | None = None

    # -- packets ---------------------------------------------------------------
    def recv_exact(self, n: int) -> bytes:
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError(f"client closed after {len(out)} of {n} bytes")
            out += chunk
        return out

    def read_packet(self) -> bytes:
        payload = b""
        while True:
            head = self.recv_exact(4)
            length = int.from_bytes(head[:3], "little")
            assert head[3] == self.seq & 0xFF, f"client sequence {head[3]}, expected {self.seq}"
            self.seq += 1
            self.chunks.append(length)
            payload += self.recv_exact(length)
            if length < 0xFFFFFF:
                break
        self.received.append(payload)
        return payload

    def write_packet(self, payload: bytes, seq: int | None = None) -> None:
        if seq is not None:
            self.seq = seq
        data = b""
        while True:
            chunk, payload = payload[:0xFFFFFF], payload[0xFFFFFF:]
            data += len(chunk).to_bytes(3, "little") + bytes([self.seq & 0xFF]) + chunk
            self.seq += 1
            if len(chunk) < 0xFFFFFF:
                break
        self.sock.sendall(data)

    def wait_closed(self, limit: float = 30) -> None:
        """Says nothing until the client closes the connection."""
        self.sock.settimeout(limit)
        while self.sock.recv(65536):
            pass

    # -- start-up --------------------------------------------------------------
    def send_greeting(self, **kw) -> None:
        self.write_packet(greeting(**kw), seq=0)

    def read_response(self) -> dict:
        """The handshake response; upgrades to TLS first when the client asks."""
        p = self.read_packet()
        if len(p) == 32:
            flags = struct.unpack("<I", p[:4])[0]
            assert flags & SSL, hex(flags)
            assert self.tls_context is not None, "TLS request to a peer without TLS"
            self.sock = self.tls_context.wrap_socket(self.sock, server_side=True)
            p = self.read_packet()
        flags, max_packet, charset = struct.unpack("<IIB", p[:9])
        assert p[9:32] == b"\x00" * 23
        user_end = p.index(b"\x00", 32)
        user = p[32:user_end].decode()
        n = p[user_end + 1]
        auth = p[user_end + 2:user_end + 2 + n]
        rest = p[user_end + 2 + n:]
        db_end = rest.index(b"\x00")
        plugin_end = rest.index(b"\x00", db_end + 1)
        assert plugin_end == len(rest) - 1, rest
        self.response = dict(flags=flags, max_packet=max_packet, charset=charset, user=user, auth=auth,
                             database=rest[:db_end].decode(), plugin=rest[db_end + 1:plugin_end].decode(),
                             tls=isinstance(self.sock, ssl.SSLSocket))
        self.deprecate_eof = bool(flags & DEPRECATE_EOF)
        return self.response

    def expect_command(self) -> bytes:
        self.seq = 0
        return self.read_packet()

    def answer_exec(self, expect: bytes | None = None) -> bytes:
        cmd = self.expect_command()
        assert cmd[:1] == b"\x03", cmd
        if expect is not None:
            assert cmd[1:] == expect, cmd
        self.write_packet(OK)
        return cmd[1:]

    def login(self, password: str = "pw", **greet) -> dict:
        """A caching_sha2_password fast-path login (or native, by `plugin`),
        then the time-zone statement."""
        self.send_greeting(**greet)
        r = self.read_response()
        plugin = greet.get("plugin", "caching_sha2_password")
        want = native_scramble if plugin == "mysql_native_password" else sha2_scramble
        assert r["auth"] == want(password, greet.get("nonce", NONCE)), "wrong scramble"
        if plugin == "caching_sha2_password":
            self.write_packet(b"\x01\x03")
        self.write_packet(OK)
        self.answer_exec(b"SET time_zone = '+00:00'")
        return r

    # -- prepared statements ----------------------------------------------------
    def column_def(self, name: bytes) -> bytes:
        return b"\x03def\x00\x00\x00" + lenenc(len(name)) + name + b"\x00\x0c\x2d\x00" + b"\x0b\x00\x00\x00\x03\x00\x00\x00\x00\x00"

    def answer_prepare(self, columns: int, stmt_id: int = 5) -> bytes:
        cmd = self.expect_command()
        assert cmd[:1] == b"\x16", cmd
        self.write_packet(b"\x00" + struct.pack("<IHHBH", stmt_id, columns, 0, 0, 0))
        for i in range(columns):
            self.write_packet(self.column_def(f"c{i}".encode()))
        if columns and not self.deprecate_eof:
            self.write_packet(b"\xfe\x00\x00\x02\x00")
        return cmd[1:]

    def answer_execute(self, columns: int, rows: list[bytes], end: bytes | None = None) -> bytes:
        cmd = self.expect_command()
        assert cmd[:1] == b"\x17" and len(cmd) == 10, cmd
        self.write_packet(lenenc(columns))
        for i in range(columns):
            self.write_packet(self.column_def(f"c{i}".encode()))
        if not self.deprecate_eof:
            self.write_packet(b"\xfe\x00\x00\x02\x00")
        for row in rows:
            self.write_packet(row)
        if end is None:
            end = b"\xfe\x00\x00\x02\x00\x00\x00" if self.deprecate_eof else b"\xfe\x00\x00\x02\x00"
        self.write_packet(end)
        return cmd

    def sent_anywhere(self, secret: bytes) -> bool:
        return any(secret in p for p in self.received)


class MyPeer:
    """Runs `dialogue(conn)` on each accepted connection (one at a time)."""

    def __init__(self, dialogue: Callable[[MyPeerConn], object], connections: int = 1, ca=None):
        self.dialogue = dialogue
        self.connections = connections
        self.tls = None
        if ca is not None:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(str(ca.server_cert), str(ca.server_key))
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.conns: list[MyPeerConn] = []
        self.failures: list[BaseException] = []
        self.results: list = []
        self.accepted = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def url(self, user: str = "u", password: str | None = "pw", db: str = "d", host: str = "127.0.0.1",
            **params: str) -> str:
        auth = user + (f":{password}" if password is not None else "")
        query = "&".join(f"{k}={v}" for k, v in params.items())
        return f"mysql://{auth}@{host}:{self.port}/{db}" + (f"?{query}" if query else "")

    def _serve(self) -> None:
        self.listener.settimeout(0.2)
        while not self._stop.is_set() and self.accepted < self.connections:
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            conn = MyPeerConn(sock, self.tls)
            self.conns.append(conn)
            try:
                self.results.append(self.dialogue(conn))
            except BaseException as e:  # a wrong client packet, an early close, an assertion
                self.failures.append(e)
            finally:
                # End our side, then let the client read everything and close.
                try:
                    conn.sock.settimeout(10)
                    conn.sock.shutdown(socket.SHUT_WR)
                    while conn.sock.recv(65536):
                        pass
                except (OSError, ValueError, ssl.SSLError):
                    pass
                conn.sock.close()

    def __enter__(self) -> "MyPeer":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join(timeout=15)
        self.listener.close()

    def assert_clean(self) -> None:
        """Fails when the dialogue raised (a wrong client packet, an early close)."""
        assert not self.failures, repr(self.failures)
