"""A local Google Sheets API v4 peer on 127.0.0.1 for the engine's Sheets source.

It keeps real state: spreadsheets of tabs, each with a title, a grid of
`row_count` rows and its cells (texts, or any JSON value to see how the
client renders it). Requests must carry a bearer token that the peer's own
token endpoint (an OAuthFake, whose key file is `key_path`) issued for the
read-only spreadsheets scope.

Served:
  GET /v4/spreadsheets/{id}?fields=...
      the spreadsheet resource, cut down to the partial-response mask
      `fields` names ("sheets(properties(title,gridProperties(rowCount)))")
  GET /v4/spreadsheets/{id}/values/{range}?valueRenderOption=FORMATTED_VALUE&majorDimension=ROWS
      the cells of an A1 range ('It''s'!A2:ZZZ10001, 'x'!1:1, Tab!B3:C9),
      the range one path segment (a "/" in a title arrives as %2F), clamped
      to the grid; each row without its trailing empty cells, the answer
      without its trailing empty rows, and without "values" when nothing is
      left, as the API does. Both query values are required.

Errors are the API's JSON documents: 401 for a missing or unknown token,
404 for an unknown spreadsheet, 400 for a range it cannot read.

Fault switches (`reset()` clears them):
  faults  [{"contains", "status", "body", "times"}]: the first request whose
          raw path contains `contains` gets `status` (403 by default) with a
          JSON error document wrapped in new lines, or `body` as given

`log` holds one entry per request: method, raw path, decoded path segments,
the query pairs in order, and whether an Authorization header came.
"""
from __future__ import annotations

import json
import re
import tempfile
import threading
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path

from support.oauthfake import OAuthFake, ServiceAccount
from support.served import QuietHandler, Served

SCOPE = "https://www.googleapis.com/auth/spreadsheets.readonly"
PREFIX = "/v4/spreadsheets/"
OMIT = object()
REASONS = {400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED", 403: "PERMISSION_DENIED", 404: "NOT_FOUND",
           429: "RESOURCE_EXHAUSTED", 500: "INTERNAL", 503: "UNAVAILABLE"}


class SheetsError(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status, self.message = status, message

    def doc(self) -> dict:
        return {"error": {"code": self.status, "message": self.message,
                          "status": REASONS.get(self.status, "UNKNOWN")}}


@dataclass
class Tab:
    title: str
    cells: list[list] = field(default_factory=list)
    row_count: int | None = None  # the grid's rows; None: as many as cells, at least 1000
    # What the metadata reports as rowCount instead of the grid's rows: any
    # JSON value, or OMIT to leave the member out.
    reported: object = None

    @property
    def grid_rows(self) -> int:
        return self.row_count if self.row_count is not None else max(1000, len(self.cells))

    @property
    def grid_cols(self) -> int:
        return max([26] + [len(r) for r in self.cells if isinstance(r, list)])


def _empty(cell) -> bool:
    return cell is None or cell == ""


def col_index(letters: str) -> int:
    """A1 column letters as a 1-based number."""
    n = 0
    for ch in letters:
        n = n * 26 + (ord(ch) - ord("A") + 1)
    return n


def parse_range(text: str) -> tuple[str, int | None, int, int | None, int]:
    """(title, first col, first row, last col, last row) of an A1 range; a
    column of None means from the first or to the last column."""
    if text.startswith("'"):
        i, title = 1, []
        while True:
            if i >= len(text):
                raise SheetsError(400, f"Unable to parse range: {text}")
            if text[i] == "'":
                if text[i + 1:i + 2] == "'":
                    title.append("'")
                    i += 2
                    continue
                i += 1
                break
            title.append(text[i])
            i += 1
        name, rest = "".join(title), text[i:]
    else:
        name, _, rest = text.partition("!")
        rest = "!" + rest if _ else ""
    if not rest.startswith("!"):
        raise SheetsError(400, f"Unable to parse range: {text}")
    m = re.fullmatch(r"([A-Z]*)(\d+):([A-Z]*)(\d+)", rest[1:])
    if not m:
        raise SheetsError(400, f"Unable to parse range: {text}")
    c1, r1, c2, r2 = m.groups()
    return name, col_index(c1) if c1 else None, int(r1), col_index(c2) if c2 else None, int(r2)


def mask(doc, spec: str):
    """The partial response of `doc` under a fields mask (a(b,c(d)),e)."""
    def parse(s: str, i: int) -> tuple[dict, int]:
        out: dict = {}
        while i < len(s):
            j = i
            while j < len(s) and s[j] not in ",()":
                j += 1
            name = s[i:j].strip()
            sub = None
            if j < len(s) and s[j] == "(":
                sub, j = parse(s, j + 1)
                j += 1  # ")"
            if name:
                out[name] = sub
            if j < len(s) and s[j] == ")":
                return out, j
            i = j + 1
        return out, i

    def apply(value, tree):
        if tree is None:
            return value
        if isinstance(value, list):
            return [apply(v, tree) for v in value]
        if isinstance(value, dict):
            return {k: apply(value[k], t) for k, t in tree.items() if k in value}
        return value

    return apply(doc, parse(spec, 0)[0])


class SheetsPeer:
    def __init__(self):
        self.lock = threading.RLock()
        self.books: dict[str, list[Tab]] = {}
        self.log: list[dict] = []
        self.oauth = OAuthFake({SCOPE})
        self.account = ServiceAccount.generate("sheets-peer@quarry-test.iam.gserviceaccount.com")
        self.oauth.accounts[self.account.email] = self.account
        self._dir = tempfile.TemporaryDirectory(prefix="sheetspeer-")
        self.reset()

    def reset(self):
        """Clears faults, the log and every spreadsheet, and revives tokens."""
        with self.lock:
            self.faults: list[dict] = []
            self.log.clear()
            self.books.clear()
            self.revoked: set[str] = set()
            self.oauth.mode = "ok"
            self.oauth.requests = 0

    # ---- life ----
    def start(self) -> "SheetsPeer":
        self.oauth.start()
        self.key_path = self.account.key_file(Path(self._dir.name) / "key.json", self.oauth.token_uri)
        peer = self

        class Handler(QuietHandler):
            def do_GET(self):
                status, doc = peer.handle(self.command, self.path, self.headers)
                data = doc if isinstance(doc, bytes) else json.dumps(doc).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=UTF-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_POST = do_PUT = do_DELETE = do_GET

        self._served = Served(Handler)
        return self

    def stop(self):
        self._served.stop()
        self.oauth.stop()
        self._dir.cleanup()

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self._served.port}"

    def url(self, book: str = "book1") -> str:
        return f"gsheets://{book}?credentials={urllib.parse.quote(str(self.key_path))}"

    # ---- state, for tests ----
    def add(self, book: str, title: str, cells: list[list], row_count: int | None = None,
            reported: object = None) -> Tab:
        with self.lock:
            # A row that is not a list is sent as it is, as no real answer would be.
            tab = Tab(title, [list(r) if isinstance(r, list) else r for r in cells], row_count, reported)
            self.books.setdefault(book, []).append(tab)
            return tab

    def revoke_tokens(self):
        """Every token issued so far is refused from now on, as a lapsed one is."""
        with self.lock:
            self.revoked.update(self.oauth.issued)

    def requests(self, kind: str | None = None) -> list[dict]:
        """The log; kind "values" or "meta" keeps only those reads."""
        with self.lock:
            return [e for e in self.log
                    if kind is None or (kind == "values") == (len(e["segments"]) > 1)]

    # ---- dispatch ----
    def handle(self, method: str, raw: str, headers) -> tuple[int, dict | bytes]:
        parsed = urllib.parse.urlsplit(raw)
        auth = headers.get("Authorization")
        segments = [urllib.parse.unquote(s, errors="strict") for s in parsed.path[len(PREFIX):].split("/")] \
            if parsed.path.startswith(PREFIX) else []
        entry = {"method": method, "path": raw, "segments": segments,
                 "query": urllib.parse.parse_qsl(parsed.query, keep_blank_values=True), "auth": auth is not None}
        with self.lock:
            self.log.append(entry)
            fault = self._take_fault(raw)
        if fault:
            status = fault.get("status", 403)
            if "body" in fault:
                return status, fault["body"].encode()
            return status, b"\n" + json.dumps(SheetsError(status, "The caller does not have permission").doc(),
                                              indent=2).encode() + b"\n\n"
        try:
            return 200, self._route(method, segments, entry["query"], auth)
        except SheetsError as e:
            return e.status, e.doc()

    def _take_fault(self, raw):
        for f in self.faults:
            if f.get("contains", "") in raw and f.get("times", 1) > 0:
                f["times"] = f.get("times", 1) - 1
                return f
        return None

    def _route(self, method, segments, query, auth):
        if auth is None or not auth.startswith("Bearer ") or auth[7:] not in self.oauth.issued \
                or auth[7:] in self.revoked:
            raise SheetsError(401, "Request had invalid authentication credentials. Expected OAuth 2 access token, "
                                   "login cookie or other valid authentication credential.")
        if method != "GET" or not segments:
            raise SheetsError(404, "Not Found")
        with self.lock:
            book = self.books.get(segments[0])
            if book is None:
                raise SheetsError(404, "Requested entity was not found.")
            if len(segments) == 1:
                return self._meta(segments[0], book, dict(query).get("fields"))
            if len(segments) != 3 or segments[1] != "values":
                raise SheetsError(404, "Not Found")
            return self._values(book, segments[2], query)

    def _meta(self, book_id, book, fields):
        doc = {"spreadsheetId": book_id, "properties": {"title": book_id, "locale": "en_US"},
               "sheets": [{"properties": {"sheetId": i, "title": t.title, "index": i, "sheetType": "GRID",
                                          "gridProperties": self._grid(t)}}
                          for i, t in enumerate(book)]}
        return mask(doc, fields) if fields else doc

    @staticmethod
    def _grid(t: Tab) -> dict:
        grid = {"rowCount": t.grid_rows if t.reported is None else t.reported, "columnCount": t.grid_cols}
        if t.reported is OMIT:
            del grid["rowCount"]
        return grid

    def _values(self, book, text, query):
        q = dict(query)
        if q.get("valueRenderOption") != "FORMATTED_VALUE" or q.get("majorDimension") != "ROWS":
            raise SheetsError(400, "valueRenderOption=FORMATTED_VALUE and majorDimension=ROWS are required here")
        title, c1, r1, c2, r2 = parse_range(text)
        tab = next((t for t in book if t.title == title), None)
        if tab is None:
            raise SheetsError(400, f"Unable to parse range: {text}")
        c1 = c1 or 1
        c2 = min(c2 or tab.grid_cols, tab.grid_cols)
        r2 = min(r2, tab.grid_rows)
        rows = []
        for r in range(r1, r2 + 1):
            row = tab.cells[r - 1] if r - 1 < len(tab.cells) else []
            if not isinstance(row, list):
                rows.append(row)
                continue
            row = row[c1 - 1:c2]
            while row and _empty(row[-1]):
                row = row[:-1]
            rows.append(["" if c is None else c for c in row])
        while rows and not rows[-1]:
            rows.pop()
        out = {"range": text, "majorDimension": "ROWS"}
        if rows:
            out["values"] = rows
        return out
