"""A scripted PostgreSQL peer for the wire-client tests.

It listens on 127.0.0.1, accepts connections and plays a given dialogue on
each: a Python function that receives a `PeerConn` and drives the server side
of the frontend/backend protocol (SSLRequest answers, start-up, the three
password methods with a real SCRAM-SHA-256 server that checks the client's
proof, queries, COPY OUT) and may deviate from it wherever a test needs a
fault: wrong signatures, illegal lengths, headers split across reads, errors
in the middle of a COPY.
"""
from __future__ import annotations

import base64
import hashlib
import hmac
import os
import socket
import struct
import threading
import time
from typing import Callable

SSL_REQUEST = struct.pack("!II", 8, 80877103)
PROTOCOL_3 = 196608


def msg(tag: bytes, body: bytes = b"") -> bytes:
    """One backend message: tag, length counting itself, body."""
    return tag + struct.pack("!I", len(body) + 4) + body


def error_body(code: str, message: str, severity: str = "ERROR") -> bytes:
    return (b"S" + severity.encode() + b"\0" + b"C" + code.encode() + b"\0" +
            b"M" + message.encode() + b"\0\0")


def data_row(*cells: bytes | None) -> bytes:
    body = struct.pack("!H", len(cells))
    for c in cells:
        body += struct.pack("!i", -1) if c is None else struct.pack("!i", len(c)) + c
    return msg(b"D", body)


READY = msg(b"Z", b"I")
AUTH_OK = msg(b"R", struct.pack("!I", 0))


class PeerConn:
    def __init__(self, sock: socket.socket):
        self.sock = sock
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(30)
        self.startup: dict[str, str] = {}
        self.first_bytes = b""

    # -- raw I/O -------------------------------------------------------------
    def recv_exact(self, n: int) -> bytes:
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError(f"client closed after {len(out)} of {n} bytes")
            out += chunk
        return out

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def send_split(self, data: bytes, cuts: list[int], pause: float = 0.05) -> None:
        """Sends `data` in pieces cut at the given offsets, pausing between them."""
        last = 0
        for cut in cuts + [len(data)]:
            self.sock.sendall(data[last:cut])
            time.sleep(pause)
            last = cut

    def wait_closed(self, limit: float = 10) -> None:
        """Says nothing until the client closes the connection."""
        self.sock.settimeout(limit)
        while self.sock.recv(65536):
            pass

    def read_msg(self) -> tuple[bytes, bytes]:
        tag = self.recv_exact(1)
        (length,) = struct.unpack("!I", self.recv_exact(4))
        return tag, self.recv_exact(length - 4)

    # -- start-up --------------------------------------------------------------
    def read_packet(self) -> bytes:
        (length,) = struct.unpack("!I", self.recv_exact(4))
        return struct.pack("!I", length) + self.recv_exact(length - 4)

    def answer_ssl(self, answer: bytes | None) -> None:
        """Reads the SSLRequest; answers with `answer`, or closes on None."""
        packet = self.read_packet()
        assert packet == SSL_REQUEST, packet
        if answer is None:
            self.sock.close()
            return
        self.send(answer)

    def read_startup(self) -> dict[str, str]:
        packet = self.read_packet()
        self.first_bytes = packet
        (length, version) = struct.unpack("!II", packet[:8])
        assert length == len(packet) and version == PROTOCOL_3, packet
        parts = packet[8:].split(b"\0")
        assert parts[-2:] == [b"", b""], packet
        items = parts[:-2]
        self.startup_order = [items[i].decode() for i in range(0, len(items), 2)]
        self.startup = {items[i].decode(): items[i + 1].decode() for i in range(0, len(items), 2)}
        return self.startup

    def begin(self, ssl_answer: bytes | None = b"N") -> dict[str, str]:
        """SSLRequest (when `ssl_answer` is not None) and the StartupMessage."""
        if ssl_answer is not None:
            self.answer_ssl(ssl_answer)
        return self.read_startup()

    def ready(self) -> None:
        self.send(msg(b"S", b"server_version\x0016.0\0") + msg(b"K", struct.pack("!II", 1, 2)) + READY)

    def login_trust(self, ssl_answer: bytes | None = b"N") -> None:
        self.begin(ssl_answer)
        self.send(AUTH_OK)
        self.ready()

    # -- passwords -------------------------------------------------------------
    def password(self, code: int, extra: bytes = b"") -> bytes:
        """Asks for a cleartext (3) or MD5 (5) password; returns the answer."""
        self.send(msg(b"R", struct.pack("!I", code) + extra))
        tag, body = self.read_msg()
        assert tag == b"p" and body.endswith(b"\0"), (tag, body)
        return body[:-1]

    def scram(self, password: str, *, iterations: int = 4096, salt: bytes = b"pepper",
              fault: str | None = None) -> bool:
        """Plays the server side of SCRAM-SHA-256; returns whether the client's
        proof was right. Faults: "nonce" (server nonce not extending the
        client's), "no_final" (AuthenticationOk with no SASLFinal), "e_final"
        (an e= server-final), "bad_signature"."""
        self.send(msg(b"R", struct.pack("!I", 10) + b"SCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0"))
        tag, body = self.read_msg()
        assert tag == b"p"
        mech, rest = body.split(b"\0", 1)
        assert mech == b"SCRAM-SHA-256"
        (n,) = struct.unpack("!I", rest[:4])
        client_first = rest[4:4 + n].decode()
        assert len(rest) == 4 + n and client_first.startswith("n,,")
        bare = client_first[3:]
        cnonce = dict(kv.split("=", 1) for kv in bare.split(","))["r"]
        snonce = ("X" + cnonce[1:] if fault == "nonce" else cnonce) + "srv"
        server_first = f"r={snonce},s={base64.b64encode(salt).decode()},i={iterations}"
        self.send(msg(b"R", struct.pack("!I", 11) + server_first.encode()))
        tag, body = self.read_msg()
        assert tag == b"p", (tag, body)
        client_final = body.decode()
        without_proof, proof_b64 = client_final.rsplit(",p=", 1)
        assert without_proof == f"c=biws,r={snonce}", without_proof
        salted = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)
        client_key = hmac.new(salted, b"Client Key", "sha256").digest()
        stored_key = hashlib.sha256(client_key).digest()
        auth_message = f"{bare},{server_first},{without_proof}".encode()
        client_sig = hmac.new(stored_key, auth_message, "sha256").digest()
        proof = base64.b64decode(proof_b64)
        proof_ok = bytes(a ^ b for a, b in zip(client_key, client_sig)) == proof
        server_key = hmac.new(salted, b"Server Key", "sha256").digest()
        signature = hmac.new(server_key, auth_message, "sha256").digest()
        if fault == "bad_signature":
            signature = bytes([signature[0] ^ 1]) + signature[1:]
        if fault == "no_final":
            self.send(AUTH_OK)
        elif fault == "e_final":
            self.send(msg(b"R", struct.pack("!I", 12) + b"e=invalid-proof"))
        else:
            self.send(msg(b"R", struct.pack("!I", 12) + b"v=" + base64.b64encode(signature)))
            self.send(AUTH_OK)
        return proof_ok

    # -- queries and COPY ----------------------------------------------------------
    def expect_query(self) -> str:
        tag, body = self.read_msg()
        assert tag == b"Q", (tag, body)
        return body.rstrip(b"\0").decode()

    def copy_out_response(self, columns: int = 1, binary: bool = False) -> bytes:
        fmt = 1 if binary else 0
        return msg(b"H", struct.pack("!bH", fmt, columns) + struct.pack("!H", fmt) * columns)

    def copy_end(self) -> bytes:
        return msg(b"c") + msg(b"C", b"COPY 1\0") + READY

    def answer_select_one(self) -> None:
        """Answers one simple query with the single row "1"."""
        self.expect_query()
        self.send(msg(b"T", b"\0\1?column?\0" + b"\0" * 18) + data_row(b"1") + msg(b"C", b"SELECT 1\0") + READY)


class PgPeer:
    """Runs `dialogue(conn)` on each accepted connection (one at a time)."""

    def __init__(self, dialogue: Callable[[PeerConn], None], connections: int = 1):
        self.dialogue = dialogue
        self.connections = connections
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.conns: list[PeerConn] = []
        self.failures: list[BaseException] = []
        self.results: list = []
        self.accepted = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def url(self, user: str = "u", password: str | None = "pw", db: str = "d", **params: str) -> str:
        auth = user + (f":{password}" if password is not None else "")
        query = "&".join(f"{k}={v}" for k, v in params.items())
        return f"postgres://{auth}@127.0.0.1:{self.port}/{db}" + (f"?{query}" if query else "")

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
            conn = PeerConn(sock)
            self.conns.append(conn)
            try:
                self.results.append(self.dialogue(conn))
            except (EOFError, ConnectionError, socket.timeout, OSError) as e:
                self.failures.append(e)
            except BaseException as e:  # an assertion of the dialogue
                self.failures.append(e)
            finally:
                # End our side, then let the client read everything and close.
                try:
                    sock.shutdown(socket.SHUT_WR)
                    sock.settimeout(10)
                    while sock.recv(65536):
                        pass
                except OSError:
                    pass
                sock.close()

    def __enter__(self) -> "PgPeer":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join(timeout=10)
        self.listener.close()

    def assert_clean(self) -> None:
        """Fails when the dialogue raised (a wrong client message, an early close)."""
        assert not self.failures, repr(self.failures)


# -- logical replication (CopyBoth) ------------------------------------------------------
COPY_BOTH = msg(b"W", struct.pack("!bH", 0, 0))


def xlog(start: int, data: bytes) -> bytes:
    """An XLogData frame carrying one pgoutput message."""
    return msg(b"d", b"w" + struct.pack("!QQq", start, start + len(data), 0) + data)


def keepalive(end: int, reply: bool = False) -> bytes:
    return msg(b"d", b"k" + struct.pack("!Qq", end, 0) + (b"\1" if reply else b"\0"))


def start_replication(c: PeerConn, accept: Callable[[str], bool] = lambda q: True) -> list[str]:
    """Logs the client in and answers its replication start-up queries until one
    is accepted (CopyBothResponse); the others are refused as a server does.
    Returns the queries in order."""
    c.login_trust(ssl_answer=None)
    queries = []
    while True:
        q = c.expect_query()
        queries.append(q)
        if q.startswith("SET "):
            c.send(msg(b"C", b"SET\0") + READY)
        elif accept(q):
            c.send(COPY_BOTH)
            return queries
        else:
            c.send(msg(b"E", error_body("42601", "option refused")) + READY)


def finish_replication(c: PeerConn) -> tuple[bytes, bytes]:
    """Reads the client's messages up to its CopyDone (returning the last status
    update seen, or b""), then ends the conversation as a server does."""
    status = b""
    while True:
        tag, body = c.read_msg()
        if tag == b"c":
            break
        assert tag == b"d" and body[:1] == b"r", (tag, body)
        status = body
    c.send(msg(b"c") + msg(b"C", b"START_REPLICATION\0") + READY)
    return tag, status
