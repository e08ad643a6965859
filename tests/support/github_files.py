"""A local stand-in for the two GitHub hosts the repository-file source talks
to, over real git repositories.

Each repository is a bare git repository in a temporary folder, filled with
commits the test makes (`Repo.commit`), so refs, trees, file modes, sizes and
contents are git's own. Two servers on 127.0.0.1 share that state:

  api  GET /repos/{owner}/{repo}                              repository object
       GET /repos/{owner}/{repo}/git/trees/{tree-ish}?recursive=1
  raw  GET /{owner}/{repo}/{ref}/{path}                       file bytes

answering as GitHub does: path segments percent-decoded, a tree-ish such as
"main:a/b" read by git, a ref holding "/" found by trying the longest path
prefix that names one, a private repository answered 404 without a usable token, a bad token 401,
403 once a caller's request budget is spent, and
a tree longer than `tree_limit` entries cut short with "truncated": true.
Switches for the raw host: the pieces a body is written in and the pause
between them, a cut that closes the connection after so many body bytes, and
files whose bytes change after their first fetch.
Every request is logged (host, method, request target, authorization value).
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler

from support.served import QuietHandler, Served

_GIT_ENV = {"GIT_AUTHOR_NAME": "peer", "GIT_AUTHOR_EMAIL": "peer@localhost", "GIT_COMMITTER_NAME": "peer",
            "GIT_COMMITTER_EMAIL": "peer@localhost", "GIT_CONFIG_NOSYSTEM": "1", "HOME": "/nonexistent"}


def _git(gitdir: str, *args: str, data: bytes | None = None, check: bool = True) -> subprocess.CompletedProcess:
    env = {**os.environ, **_GIT_ENV, "GIT_DIR": gitdir}
    return subprocess.run(["git", *args], input=data, capture_output=True, env=env, check=check)


@dataclass
class Logged:
    host: str           # "api" or "raw"
    method: str
    target: str         # the request target as sent, still percent-encoded
    authorization: str | None


@dataclass
class Repo:
    owner: str
    name: str
    gitdir: str
    default_branch: str | None = "main"  # None: the repository object has no default_branch
    private: bool = False

    def commit(self, files: dict[str, bytes | str | tuple], branch: str | None = None) -> str:
        """Makes `files` the whole tree of a new commit on `branch` (the
        default branch unless named). A value is the file's bytes or text, or
        a tuple: ("exec", bytes) an executable, ("link", target) a symbolic
        link, ("submodule", sha) a submodule."""
        branch = branch or self.default_branch or "main"
        index = self.gitdir + ".index"
        env_index = {"GIT_INDEX_FILE": index}
        if os.path.exists(index):
            os.remove(index)
        for path, value in files.items():
            mode = "100644"
            if isinstance(value, tuple):
                kind, value = value
                mode = {"exec": "100755", "link": "120000", "submodule": "160000"}[kind]
            if mode == "160000":
                sha = value
            else:
                blob = value.encode() if isinstance(value, str) else value
                sha = self._git_env(env_index, "hash-object", "-w", "--stdin", data=blob).stdout.decode().strip()
            self._git_env(env_index, "update-index", "--add", "--cacheinfo", f"{mode},{sha},{path}")
        tree = self._git_env(env_index, "write-tree").stdout.decode().strip()
        parent = _git(self.gitdir, "rev-parse", "--verify", "-q", f"refs/heads/{branch}", check=False)
        args = ["commit-tree", tree, "-m", "peer commit"]
        if parent.returncode == 0:
            args += ["-p", parent.stdout.decode().strip()]
        sha = self._git_env(env_index, *args).stdout.decode().strip()
        _git(self.gitdir, "update-ref", f"refs/heads/{branch}", sha)
        os.remove(index)
        return sha

    def tag(self, name: str, target: str) -> None:
        _git(self.gitdir, "update-ref", f"refs/tags/{name}", target)

    def _git_env(self, extra: dict, *args: str, data: bytes | None = None) -> subprocess.CompletedProcess:
        env = {**os.environ, **_GIT_ENV, "GIT_DIR": self.gitdir, **extra}
        return subprocess.run(["git", *args], input=data, capture_output=True, env=env, check=True)

    def resolve(self, rev: str) -> str | None:
        if rev.startswith("-"):
            return None
        res = _git(self.gitdir, "rev-parse", "--verify", "-q", "--end-of-options", rev, check=False)
        return res.stdout.decode().strip() if res.returncode == 0 else None


@dataclass
class GithubFilesPeer:
    tokens: set[str] = field(default_factory=set)   # tokens the peer accepts
    budgets: dict[str, int] = field(default_factory=dict)  # API requests a caller ("" anonymous, or a token) may make
    tree_limit: int = 100_000                       # entries a tree answer holds before it is truncated
    repo_delay: float = 0.0                         # seconds the repository lookup takes
    raw_redirects: dict[str, str] = field(default_factory=dict)  # raw request target -> Location
    raw_piece: int = 65536                          # bytes a raw answer is written in at once
    raw_pause: float = 0.0                          # seconds between those pieces
    raw_cut: int | None = None                      # bytes of a raw body sent before the connection is closed
    raw_changes: dict[str, bytes] = field(default_factory=dict)  # file path -> bytes served from its 2nd fetch on

    def __post_init__(self):
        self.root = tempfile.mkdtemp(prefix="ghpeer-")
        self.repos: dict[tuple[str, str], Repo] = {}
        self.log: list[Logged] = []
        self.lock = threading.Lock()
        self._used: dict[str, int] = {}
        self._fetches: dict[str, int] = {}
        self._blob: tuple[str, bytes] | None = None  # the last file served, so a large one is read from git once
        self._servers = [self._serve("api"), self._serve("raw")]
        self.api_url, self.raw_url = (f"http://127.0.0.1:{s.port}" for s in self._servers)

    # -- state -----------------------------------------------------------
    def add_repo(self, owner: str, name: str, *, default_branch: str | None = "main", private: bool = False) -> Repo:
        gitdir = os.path.join(self.root, f"r{len(self.repos)}.git")
        subprocess.run(["git", "init", "-q", "--bare", gitdir], check=True, env={**os.environ, **_GIT_ENV})
        repo = Repo(owner, name, gitdir, default_branch, private)
        self.repos[(owner, name)] = repo
        return repo

    def env(self) -> dict[str, str]:
        return {"QUARRY_GITHUB_API_URL": self.api_url, "QUARRY_GITHUB_RAW_URL": self.raw_url}

    def requests(self, host: str | None = None) -> list[Logged]:
        with self.lock:
            return [r for r in self.log if host is None or r.host == host]

    def stop(self) -> None:
        for s in self._servers:
            s.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    # -- serving ---------------------------------------------------------
    def _serve(self, host: str) -> Served:
        peer = self

        class Handler(QuietHandler):
            def do_GET(self):
                with peer.lock:
                    peer.log.append(Logged(host, "GET", self.path, self.headers.get("Authorization")))
                (peer._api if host == "api" else peer._raw)(self)

        return Served(Handler)

    def _caller(self, h: BaseHTTPRequestHandler) -> str | None:
        """The accepted token, "" for an anonymous caller, None for a bad token."""
        auth = h.headers.get("Authorization")
        if auth is None:
            return ""
        scheme, _, token = auth.partition(" ")
        if scheme.lower() in ("bearer", "token") and token in self.tokens:
            return token
        return None

    def _send(self, h, status: int, body: bytes, ctype: str, headers: dict | None = None) -> None:
        h.send_response(status)
        h.send_header("Content-Type", ctype)
        h.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            h.send_header(k, v)
        h.end_headers()
        h.wfile.write(body)

    def _json(self, h, status: int, obj) -> None:
        self._send(h, status, json.dumps(obj).encode(), "application/json; charset=utf-8")

    def _not_found(self, h) -> None:
        self._json(h, 404, {"message": "Not Found",
                            "documentation_url": "https://docs.github.com/rest", "status": "404"})

    def _admit(self, h, caller: str | None, repo: Repo | None, api: bool) -> bool:
        if caller is None and api:
            self._json(h, 401, {"message": "Bad credentials",
                                "documentation_url": "https://docs.github.com/rest", "status": "401"})
            return False
        if caller in self.budgets and api:
            with self.lock:
                self._used[caller] = self._used.get(caller, 0) + 1
                spent = self._used[caller] > self.budgets[caller]
            if spent:
                self._json(h, 403, {"message": "API rate limit exceeded for 127.0.0.1. (But here's the good news: "
                                               "Authenticated requests get a higher rate limit.)",
                                    "documentation_url": "https://docs.github.com/rest/rate-limit"})
                return False
        if repo is None or (repo.private and not caller):
            if api:
                self._not_found(h)
            else:
                self._send(h, 404, b"404: Not Found", "text/plain; charset=utf-8")
            return False
        return True

    def _api(self, h) -> None:
        target = urllib.parse.urlsplit(h.path)
        segs = [urllib.parse.unquote(s) for s in target.path.split("/")[1:]]
        caller = self._caller(h)
        if len(segs) < 3 or segs[0] != "repos":
            return self._not_found(h)
        repo = self.repos.get((segs[1], segs[2]))
        if not self._admit(h, caller, repo, api=True):
            return
        if len(segs) == 3:
            time.sleep(self.repo_delay)
            obj = {"name": repo.name, "full_name": f"{repo.owner}/{repo.name}", "owner": {"login": repo.owner},
                   "private": repo.private, "default_branch": repo.default_branch}
            if repo.default_branch is None:
                del obj["default_branch"]
            return self._json(h, 200, obj)
        if len(segs) == 6 and segs[3:5] == ["git", "trees"]:
            return self._tree(h, repo, segs[5], urllib.parse.parse_qs(target.query))
        return self._not_found(h)

    def _tree(self, h, repo: Repo, tree_ish: str, query: dict) -> None:
        obj = repo.resolve(tree_ish)  # "ref" or "ref:path", as git reads a tree-ish
        tree = repo.resolve(obj + "^{tree}") if obj else None
        if tree is None:
            return self._not_found(h)
        args = ["ls-tree", "-l", "-z", "--full-tree"]
        if query.get("recursive"):
            args += ["-r", "-t"]
        out = _git(repo.gitdir, *args, tree).stdout.decode()
        entries = []
        for rec in filter(None, out.split("\0")):
            meta, path = rec.split("\t", 1)
            mode, kind, sha, size = meta.split()
            entry = {"path": path, "mode": mode, "type": kind, "sha": sha}
            if kind == "blob":
                entry["size"] = int(size)
            entries.append(entry)
        truncated = len(entries) > self.tree_limit
        self._json(h, 200, {"sha": tree, "tree": entries[: self.tree_limit], "truncated": truncated})

    def _raw(self, h) -> None:
        if h.path in self.raw_redirects:
            return self._send(h, 302, b"", "text/plain", {"Location": self.raw_redirects[h.path]})
        segs = [urllib.parse.unquote(s) for s in urllib.parse.urlsplit(h.path).path.split("/")[1:]]
        caller = self._caller(h)
        repo = self.repos.get((segs[0], segs[1])) if len(segs) >= 2 else None
        if not self._admit(h, caller, repo, api=False):
            return
        rest = segs[2:]
        for cut in range(len(rest) - 1, 0, -1):  # the longest ref that names a commit
            commit = repo.resolve("/".join(rest[:cut]) + "^{commit}")
            if commit is None:
                continue
            blob_name = f"{commit}:{'/'.join(rest[cut:])}"
            cached = self._blob
            if cached is not None and cached[0] == blob_name:
                body = cached[1]
            else:
                res = _git(repo.gitdir, "cat-file", "blob", blob_name, check=False)
                if res.returncode != 0:
                    break
                body = res.stdout
                self._blob = (blob_name, body)
            path = "/".join(rest[cut:])
            with self.lock:
                self._fetches[path] = self._fetches.get(path, 0) + 1
                if self._fetches[path] > 1 and path in self.raw_changes:
                    body = self.raw_changes[path]
            h.send_response(200)
            h.send_header("Content-Type", "text/plain; charset=utf-8")
            h.send_header("Content-Length", str(len(body)))
            h.end_headers()
            end = len(body) if self.raw_cut is None else min(self.raw_cut, len(body))
            for at in range(0, end, self.raw_piece):
                if at and self.raw_pause:
                    h.wfile.flush()
                    time.sleep(self.raw_pause)
                h.wfile.write(memoryview(body)[at:min(at + self.raw_piece, end)])
            if end < len(body):  # the promised length never comes: the body breaks off
                h.wfile.flush()
                h.close_connection = True
            return
        self._send(h, 404, b"404: Not Found", "text/plain; charset=utf-8")
