"""Resumable upload sessions as Google's upload services keep them, shared by
the local BigQuery and Cloud Storage peers.

A session holds the bytes received so far. A chunk goes at the offset the
peer holds (an earlier offset overlaps and is taken from where the peer is; a
later one is a gap and refused), every chunk but the last in whole 256 KiB
units; the peer answers 308 with `Range: bytes=0-N` (no header while it holds
nothing) until the chunk that states the total completes the upload.
"bytes */*" asks for the offset, "bytes */N" closes an upload whose bytes are
all there.

Fault switches (lists of dicts, each used up as it fires):
  chunk_faults  {"chunk": k, "status": 503, "times": n}: data chunk k (0 first)
                is answered with that status and not kept, n times
  short_range   {"chunk": k, "keep": bytes}: only that much of chunk k is kept
                and acknowledged
  range_faults  {"chunk": k, "status": 308|200, "range": text|None}: chunk k
                is kept, and answered with that status and `Range` header
                (None: no header) instead of the true one
"""
from __future__ import annotations

import re
from dataclasses import dataclass, field

CHUNK_UNIT = 262144


class UploadError(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status, self.message = status, message


@dataclass
class Session:
    meta: dict = field(default_factory=dict)
    data: bytearray = field(default_factory=bytearray)
    received: int = 0
    chunks: int = 0


class ResumableUploads:
    """`take(session, body)` keeps a chunk's bytes (a peer that discards them
    counts them instead); it is called with the peer's lock held."""

    def __init__(self, take=None):
        self.take = take or self._keep
        self.sessions: dict[str, object] = {}
        self.deleted_sessions = 0
        self.upload_errors: list[str] = []
        self.uploaded_bytes = 0
        self.reset_faults()

    def reset_faults(self):
        self.chunk_faults: list[dict] = []
        self.short_range: list[dict] = []
        self.range_faults: list[dict] = []

    @staticmethod
    def _keep(session, body):
        session.data += body

    def delete(self, sid: str) -> bool:
        if self.sessions.pop(sid, None) is None:
            return False
        self.deleted_sessions += 1
        return True

    @staticmethod
    def held(session) -> dict:
        return {"Range": f"bytes=0-{session.received - 1}"} if session.received else {}

    def chunk(self, sid: str, session, body: bytes, content_range: str):
        """One PUT to a session: (status, headers, None) while the upload goes
        on or a fault answers, (200, {}, session) once it is complete (the
        session is then closed). Raises UploadError for a bad request."""
        m = re.fullmatch(r"bytes (?:(\d+)-(\d+)|\*)/(\d+|\*)", content_range.strip())
        if not m:
            raise UploadError(400, f"bad Content-Range {content_range!r}")
        total = None if m.group(3) == "*" else int(m.group(3))
        if m.group(1) is None:
            if body:
                raise UploadError(400, "a body without a range")
            if total is None:  # a status query
                return 308, self.held(session), None
            first = session.received
        else:
            first, last = int(m.group(1)), int(m.group(2))
            if last - first + 1 != len(body):
                raise UploadError(400, "Content-Range does not match the body length")
        if first > session.received:
            self.upload_errors.append(f"gap: chunk at {first}, peer holds {session.received}")
            raise UploadError(400, "chunk beyond the bytes received")
        if first < session.received:
            self.upload_errors.append(f"overlap: chunk at {first}, peer holds {session.received}")
            body = body[session.received - first:]
        if total is None and len(body) % CHUNK_UNIT:
            self.upload_errors.append(f"chunk of {len(body)} bytes is not a multiple of 256 KiB")
            raise UploadError(400, "intermediate chunks must be multiples of 256 KiB")
        index = session.chunks
        answer = None
        if body:
            for f in self.chunk_faults:
                if f.get("chunk", 0) == index and f.get("times", 1) > 0:
                    f["times"] = f.get("times", 1) - 1
                    return f.get("status", 503), {}, None
            for f in self.short_range:
                if f.get("chunk", 0) == index and f.get("keep") is not None and total is None:
                    body = body[:f.pop("keep")]
                    break
            for f in self.range_faults:
                if f.get("chunk", 0) == index and not f.get("used"):
                    f["used"] = True
                    answer = f
                    break
            session.chunks += 1
        session.received += len(body)
        self.uploaded_bytes += len(body)
        self.take(session, body)
        if answer is not None:
            extra = {} if answer.get("range") is None else {"Range": answer["range"]}
            return answer.get("status", 308), extra, None
        if total is None or session.received < total:
            return 308, self.held(session), None
        if session.received != total:
            raise UploadError(400, "more bytes than the total")
        del self.sessions[sid]
        return 200, {}, session
