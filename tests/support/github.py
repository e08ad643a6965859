"""A local GitHub on 127.0.0.1 for the engine's two GitHub sources.

Two servers in threads of this process, each on a free port:
  the API     the REST API's repository resource, its ten list endpoints, the
              git tree listing, and a control API under /_peer for the tests
  raw         raw file contents, GET /{owner}/{repo}/{ref}/{path}

It keeps real state: repositories made by `repo()` hold their items (issues,
pulls, commits, ...) and files, and every answer is computed from them as the
service computes it:
  - paging with `per_page` (default 30, at most 100) and `page`, and an
    absolute Link header on the API's own origin that lists rel="prev" before
    rel="next" (then "last" and "first"); like the service, the links page
    through /repositories/{id}/... rather than /repos/{owner}/{repo}/...;
  - paging by offset into the list as it is at each request, so a change
    between two requests moves items across pages as on the service;
  - `since` on issues, issue comments (updated_at) and commits (the committer
    date), `sort`/`direction` on issues, pulls and comments, `state` on
    issues and pulls, `sha` on commits (the history from that commit or
    branch; commits are held newest first); /issues lists pull requests
    too, marked "pull_request";
  - the star+json media type on stargazers (starred_at with the user
    object), plain user objects otherwise; runs under "workflow_runs";
  - rate limits: x-ratelimit-{limit,remaining,used,reset,resource} on every
    answer, 60 an hour anonymous and 5000 with a token; an exhausted budget
    answers 403 "API rate limit exceeded";
  - errors as the service words them: 404 {"message": "Not Found", ...},
    401 "Bad credentials" for a token it does not know, 401 "Requires
    authentication" where a token is required.

Switches (Python methods, or the control API for the C++ tests):
  tokens       tokens the peer accepts (any other presented token: 401)
  require      "none" | "401" (every API request needs a token) | "404"
               (answers as for a private repository without a token)
  faults       {"contains": text, "times": n, "mode": ...} for the next n API
               requests whose raw path holds the text:
                 "status"    answer `status` with `headers` and `body` (a JSON
                             document, or a text sent as it is)
                 "drop"      close the connection without an answer
                 "redirect"  302 to `location` (default: the same path on raw)
                 "next"      answer as usual, with the Link header replaced by
                             one whose rel="next" is `location`
                 "delay"     answer as usual after `seconds` (default 0.5)
                 "edit"      answer as usual, then change the list `path` as a
                             user would between two pages: `set` members
                             (the text "now" is the peer's time, RFC 3339)
                             on the items whose members equal `match`,
                             and/or `insert` items at index `at` (default 0,
                             the head of a newest-first list), and/or
                             `delete` the items whose members equal it
Every request that reaches either server is logged: [server, method, raw path,
authorization header, accept header].

Control API (JSON bodies):
  GET  /_peer/log       the request log
  POST /_peer/reset     clears log, faults, switches, rate counters (state stays)
  POST /_peer/repo      {"owner", "repo", "meta": {...}, "items": {path: [...]},
                         "files": {ref: {path: text}}}: creates or replaces
  POST /_peer/fault     one fault as above
  POST /_peer/auth      {"tokens": [...], "require": "none"|"401"|"404",
                         "limit": anonymous budget}
"""
from __future__ import annotations

import hashlib
import json
import threading
import time
import urllib.parse

from support.served import QuietHandler, Served

# The list endpoints the peer serves, below /repos/{owner}/{repo}/.
LISTS = ("issues", "pulls", "commits", "stargazers", "releases", "issues/comments", "actions/runs",
         "branches", "tags", "labels")
DOCS = "https://docs.github.com/rest"


def _error_doc(status: int, message: str) -> dict:
    return {"message": message, "documentation_url": DOCS, "status": str(status)}


def item(path: str, n: int, at: str, **extra) -> dict:
    """A plausible object of a list endpoint: number `n`, changed at `at`
    (RFC 3339 with "Z"); `extra` members replace the made-up ones."""
    user = {"login": f"user{n}", "id": 500 + n}
    base = {
        "issues": lambda: {"id": 10_000 + n, "number": n, "title": f"issue {n}", "state": "open", "user": user,
                           "labels": [], "comments": 0, "created_at": at, "updated_at": at,
                           "closed_at": None, "body": f"body {n}"},
        "pulls": lambda: {"id": 20_000 + n, "number": n, "title": f"pr {n}", "state": "open", "user": user,
                          "base": {"ref": "main"}, "head": {"ref": f"b{n}"}, "draft": False,
                          "created_at": at, "updated_at": at, "merged_at": None, "closed_at": None},
        "commits": lambda: {"sha": hashlib.sha1(str(n).encode()).hexdigest(), "author": user,
                            "commit": {"author": {"name": f"Author {n}", "date": at},
                                       "committer": {"name": f"Author {n}", "date": at},
                                       "message": f"commit {n}"}},
        "stargazers": lambda: {"starred_at": at, "user": user},
        "releases": lambda: {"id": 30_000 + n, "tag_name": f"v{n}", "name": f"release {n}", "author": user,
                             "draft": False, "prerelease": False, "created_at": at, "published_at": at},
        "issues/comments": lambda: {"id": 40_000 + n, "issue_url": f"https://api.github.com/repos/o/r/issues/{n}",
                                    "user": user, "created_at": at, "updated_at": at, "body": f"comment {n}"},
        "actions/runs": lambda: {"id": 50_000 + n, "name": "ci", "event": "push", "status": "completed",
                                 "conclusion": "success", "head_branch": "main", "head_sha": "0" * 40,
                                 "created_at": at, "updated_at": at},
        "branches": lambda: {"name": f"branch-{n}", "commit": {"sha": "1" * 40}, "protected": False},
        "tags": lambda: {"name": f"v{n}", "commit": {"sha": "2" * 40}},
        "labels": lambda: {"id": 60_000 + n, "name": f"label {n}", "color": "ededed", "description": None,
                           "default": False},
    }[path]()
    base.update(extra)
    return base


def _commit_date(item: dict) -> str:
    return ((item.get("commit") or {}).get("committer") or {}).get("date") or ""


class Repo:
    """One repository: its resource, its list items and its files by ref."""

    def __init__(self, owner: str, name: str, rid: int, meta: dict | None = None,
                 items: dict | None = None, files: dict | None = None):
        self.owner, self.name, self.id = owner, name, rid
        self.items: dict[str, list] = {p: [] for p in LISTS}
        for path, rows in (items or {}).items():
            if path not in self.items:
                raise ValueError(f"no list endpoint {path!r}")
            # Copies: an edit switch changes the peer's items, not the test's.
            self.items[path] = [dict(r) if isinstance(r, dict) else r for r in rows]
        self.files: dict[str, dict[str, bytes]] = {
            ref: {p: (t.encode() if isinstance(t, str) else t) for p, t in tree.items()}
            for ref, tree in (files or {}).items()}
        self.meta = {"id": rid, "name": name, "full_name": f"{owner}/{name}", "private": False,
                     "owner": {"login": owner}, "default_branch": "main",
                     "open_issues_count": sum(1 for i in self.items["issues"] if i.get("state") == "open"),
                     "stargazers_count": len(self.items["stargazers"])}
        self.meta.update(meta or {})


class GithubPeer:
    def __init__(self):
        self.lock = threading.Lock()
        self.repos: dict[tuple[str, str], Repo] = {}
        self.log: list[list] = []
        self.faults: list[dict] = []
        self.tokens: set[str] = set()
        self.require = "none"
        self.anon_limit = 60
        self.used: dict[str, int] = {}
        self.reset_at = int(time.time()) + 3600
        self._next_id = 1000
        self._api: Served | None = None
        self._raw: Served | None = None

    # ---- life ----
    def start(self) -> "GithubPeer":
        self._api = Served(_handler(self, "api"))
        self._raw = Served(_handler(self, "raw"))
        return self

    def stop(self) -> None:
        for served in (self._api, self._raw):
            if served is not None:
                served.stop()
        self._api = self._raw = None

    # ---- addresses ----
    @property
    def api(self) -> str:
        return f"http://127.0.0.1:{self._api.port}"

    @property
    def raw(self) -> str:
        return f"http://127.0.0.1:{self._raw.port}"

    def env(self) -> dict[str, str]:
        """The C++ live suites' view of the peer."""
        return {"QUARRY_TEST_GITHUB_API": self.api, "QUARRY_TEST_GITHUB_RAW": self.raw}

    # ---- state and switches ----
    def repo(self, owner: str, name: str, meta: dict | None = None, items: dict | None = None,
             files: dict | None = None) -> Repo:
        with self.lock:
            old = self.repos.get((owner, name))
            rid = old.id if old else self._next_id
            if not old:
                self._next_id += 1
            r = Repo(owner, name, rid, meta, items, files)
            self.repos[(owner, name)] = r
            return r

    def reset(self) -> None:
        with self.lock:
            self.log.clear()
            self.faults.clear()
            self.tokens.clear()
            self.require = "none"
            self.anon_limit = 60
            self.used.clear()

    def fault(self, **fault) -> None:
        fault.setdefault("times", 1)
        fault.setdefault("mode", "status")
        with self.lock:
            self.faults.append(fault)

    def auth(self, tokens=(), require: str = "none", limit: int | None = None) -> None:
        if require not in ("none", "401", "404"):
            raise ValueError(f"require: {require!r}")
        with self.lock:
            self.tokens = set(tokens)
            self.require = require
            if limit is not None:
                self.anon_limit = limit

    def requests(self, server: str = "api") -> list[list]:
        with self.lock:
            return [e for e in self.log if e[0] == server]

    # ---- serving ----
    def _take_fault(self, raw_path: str) -> dict | None:
        for f in self.faults:
            if f["times"] > 0 and f.get("contains", "") in raw_path:
                f["times"] -= 1
                return f
        return None

    def _control(self, method: str, path: str, body: bytes):
        doc = json.loads(body or b"null") or {}
        if method == "GET" and path == "/_peer/log":
            with self.lock:
                return 200, list(self.log), {}
        if method == "POST" and path == "/_peer/reset":
            self.reset()
            return 200, {}, {}
        if method == "POST" and path == "/_peer/repo":
            self.repo(doc["owner"], doc["repo"], doc.get("meta"), doc.get("items"), doc.get("files"))
            return 200, {}, {}
        if method == "POST" and path == "/_peer/fault":
            self.fault(**doc)
            return 200, {}, {}
        if method == "POST" and path == "/_peer/auth":
            self.auth(doc.get("tokens", ()), doc.get("require", "none"), doc.get("limit"))
            return 200, {}, {}
        return 404, _error_doc(404, "no such control path"), {}

    def _rate(self, who: str) -> tuple[bool, dict]:
        """Counts one request of `who` ("" anonymous); (within budget, headers)."""
        with self.lock:
            limit = self.anon_limit if who == "" else 5000
            used = self.used.get(who, 0)
            ok = used < limit
            if ok:
                used += 1
                self.used[who] = used
            reset_at = self.reset_at
        return ok, {"x-ratelimit-limit": str(limit), "x-ratelimit-remaining": str(limit - used),
                    "x-ratelimit-used": str(used), "x-ratelimit-reset": str(reset_at),
                    "x-ratelimit-resource": "core"}

    def handle_api(self, method: str, raw_path: str, headers, body: bytes):
        """(status, JSON document or bytes, headers) or None to drop the connection."""
        if raw_path.startswith("/_peer/"):
            return self._control(method, raw_path, body)
        auth = headers.get("authorization") or ""
        with self.lock:
            self.log.append(["api", method, raw_path, auth, headers.get("accept") or ""])
            fault = self._take_fault(raw_path)
            tokens, require = set(self.tokens), self.require
        if fault is not None and fault["mode"] == "drop":
            return None
        if fault is not None and fault["mode"] == "redirect":
            loc = fault.get("location") or self.raw + raw_path
            return 302, b"", {"location": loc}
        if fault is not None and fault["mode"] == "status":
            doc = fault.get("body")
            if doc is None:
                doc = _error_doc(fault["status"], "peer fault")
            elif isinstance(doc, str):
                doc = doc.encode()
            return fault["status"], doc, dict(fault.get("headers") or {})
        if fault is not None and fault["mode"] == "delay":
            time.sleep(fault.get("seconds", 0.5))

        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ("" if not auth else None)
        if token is None or (token and token not in tokens):
            return 401, _error_doc(401, "Bad credentials"), {}
        within, rate = self._rate(token)
        if not within:
            return 403, _error_doc(403, "API rate limit exceeded for 127.0.0.1. (But here's the good news: "
                                        "Authenticated requests get a higher rate limit.)"), rate
        if not token and require == "401":
            return 401, _error_doc(401, "Requires authentication"), rate
        if method != "GET":
            return 404, _error_doc(404, "Not Found"), rate

        url = urllib.parse.urlsplit(raw_path)
        segs = [urllib.parse.unquote(s) for s in url.path.strip("/").split("/")]
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        repo, rest = self._find(segs)
        if repo is None or (not token and (require == "404" or repo.meta.get("private"))):
            return 404, _error_doc(404, "Not Found"), rate
        if not rest:
            return 200, repo.meta, rate
        path = "/".join(rest)
        if len(rest) >= 3 and rest[:2] == ["git", "trees"]:
            return self._tree(repo, "/".join(rest[2:]), query, rate)
        if path not in LISTS:
            return 404, _error_doc(404, "Not Found"), rate
        status, doc, extra = self._list(repo, path, query, headers.get("accept") or "")
        rate.update(extra)
        if fault is not None and fault["mode"] == "edit":
            self._edit(repo, fault)
        if fault is not None and fault["mode"] == "next":
            rate["link"] = f'<{fault["location"]}>; rel="next"'
        return status, doc, rate

    def _edit(self, repo: Repo, edit: dict) -> None:
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        changes = {k: (now if v == "now" else v) for k, v in (edit.get("set") or {}).items()}
        with self.lock:
            rows = repo.items[edit["path"]]
            match = edit.get("match")
            if match is not None:
                for r in rows:
                    if all(r.get(k) == v for k, v in match.items()):
                        r.update(changes)
            at = edit.get("at", 0)
            rows[at:at] = [dict(i) for i in edit.get("insert") or []]
            gone = edit.get("delete")
            if gone is not None:
                rows[:] = [r for r in rows if not all(r.get(k) == v for k, v in gone.items())]

    def _find(self, segs: list[str]):
        """The repository a path names and the segments after it."""
        with self.lock:
            if len(segs) >= 3 and segs[0] == "repos":
                return self.repos.get((segs[1], segs[2])), segs[3:]
            if len(segs) >= 2 and segs[0] == "repositories" and segs[1].isdigit():
                for r in self.repos.values():
                    if r.id == int(segs[1]):
                        return r, segs[2:]
        return None, []

    def _list(self, repo: Repo, path: str, query: dict, accept: str):
        try:
            per_page = min(int(query.get("per_page", "30")), 100)
            page = int(query.get("page", "1"))
        except ValueError:
            return 422, _error_doc(422, "Validation Failed"), {}
        if per_page < 1:
            per_page = 30
        if page < 1:
            page = 1
        with self.lock:
            rows = list(repo.items[path])
            branch = repo.meta.get("default_branch")
        if path == "commits" and query.get("sha") not in (None, branch):
            shas = [c.get("sha") for c in rows]
            if query["sha"] not in shas:
                return 404, _error_doc(404, f"No commit found for SHA: {query['sha']}"), {}
            rows = rows[shas.index(query["sha"]):]
        rows = self._filter(path, rows, query)
        start = (page - 1) * per_page
        chunk = rows[start:start + per_page]
        if path == "stargazers" and "application/vnd.github.star+json" not in accept:
            chunk = [s.get("user", s) for s in chunk]
        last = max(1, -(-len(rows) // per_page))
        headers = {}
        links = []

        def at(p: int) -> str:
            q = dict(query, page=str(p))
            return f"{self.api}/repositories/{repo.id}/{path}?{urllib.parse.urlencode(q)}"
        if page > 1:
            links.append(f'<{at(page - 1)}>; rel="prev"')
        if page < last:
            links.append(f'<{at(page + 1)}>; rel="next"')
            links.append(f'<{at(last)}>; rel="last"')
        if page > 1:
            links.append(f'<{at(1)}>; rel="first"')
        if links:
            headers["link"] = ", ".join(links)
        if path == "actions/runs":
            return 200, {"total_count": len(rows), "workflow_runs": chunk}, headers
        return 200, chunk, headers

    @staticmethod
    def _filter(path: str, rows: list, query: dict) -> list:
        state = query.get("state", "open")
        if path in ("issues", "pulls") and state != "all":
            rows = [r for r in rows if r.get("state") == state]
        since = query.get("since")
        if since is not None and path in ("issues", "issues/comments", "commits"):
            # The service compares instants; the peer's items all carry "Z" times.
            key = _commit_date if path == "commits" else (lambda r: r.get("updated_at") or "")
            rows = [r for r in rows if key(r) >= since]
        sort = query.get("sort")
        if path in ("issues", "pulls", "issues/comments") and sort in ("created", "updated"):
            rows = sorted(rows, key=lambda r: r.get(f"{sort}_at") or "",
                          reverse=query.get("direction", "desc") == "desc")
        return rows

    def _tree(self, repo: Repo, ref: str, query: dict, rate: dict):
        with self.lock:
            files = repo.files.get(ref)
        if files is None:
            return 404, _error_doc(404, "Not Found"), rate
        entries = [{"path": p, "mode": "100644", "type": "blob", "size": len(data),
                    "sha": hashlib.sha1(data).hexdigest()} for p, data in sorted(files.items())]
        sha = hashlib.sha1(ref.encode()).hexdigest()
        return 200, {"sha": sha, "url": f"{self.api}/repos/{repo.owner}/{repo.name}/git/trees/{sha}",
                     "tree": entries, "truncated": False}, rate

    def handle_raw(self, method: str, raw_path: str, headers, body: bytes):
        with self.lock:
            self.log.append(["raw", method, raw_path, headers.get("authorization") or "",
                             headers.get("accept") or ""])
            segs = [urllib.parse.unquote(s) for s in urllib.parse.urlsplit(raw_path).path.lstrip("/").split("/")]
            data = None
            if len(segs) >= 4:
                repo = self.repos.get((segs[0], segs[1]))
                if repo is not None:
                    data = repo.files.get(segs[2], {}).get("/".join(segs[3:]))
        if method != "GET" or data is None:
            return 404, b"404: Not Found", {"content-type": "text/plain; charset=utf-8"}
        return 200, data, {"content-type": "text/plain; charset=utf-8"}


def _handler(peer: GithubPeer, kind: str):
    class Handler(QuietHandler):
        def _any(self):
            body = self.body()
            serve = peer.handle_api if kind == "api" else peer.handle_raw
            out = serve(self.command, self.path, self.headers, body)
            if out is None:
                self.close_connection = True
                return
            status, doc, headers = out
            data = doc if isinstance(doc, bytes) else json.dumps(doc).encode()
            self.send_response(status)
            if isinstance(doc, bytes):
                headers.setdefault("content-type", "application/octet-stream")
            else:
                headers.setdefault("content-type", "application/json; charset=utf-8")
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _any

        def do_HEAD(self):
            self.close_connection = True

    return Handler
