"""A local Iceberg REST catalog on 127.0.0.1 for the engine's catalog client.

It keeps real state: the catalog is pyiceberg's SqlCatalog over a sqlite file
in the session's temporary folder, and the tables' metadata files live in the
local S3 peer (support.s3: moto with signature checking), reached with its key
and region and nothing else (no instance metadata, no profile). What the
client sends is handled by pyiceberg itself: a table's schema is read by
pyiceberg's Schema, a commit by its CommitTableRequest and applied by
SqlCatalog.commit_table, whose failed requirement answers 409. Answers follow
the REST catalog protocol (LoadTableResult, the error document).

Served (with the optional prefix after /v1/):
  GET  /v1/config[?warehouse=w]      the prefix, when one is set, under
                                     "overrides" (the warehouse is logged);
                                     for a warehouse `add_warehouse` made,
                                     its name as the prefix
A warehouse that `add_warehouse` made is a catalog of its own (its own
sqlite file and S3 folder) served under its name as the prefix, so that
two namespaces of one name live behind one address.
  GET|HEAD /v1/namespaces/{ns}       200 (with its properties) or 404
  POST /v1/namespaces                409 when the namespace exists
  POST /v1/namespaces/{ns}/properties   set and remove properties
  POST /v1/namespaces/{ns}/tables    create; one whose properties ask for no
                                     "format-version" gets the catalog's
                                     default: `default_format_version` when
                                     set, else pyiceberg's (2)
  GET|HEAD /v1/namespaces/{ns}/tables/{t}   load; 404 when missing
  POST /v1/namespaces/{ns}/tables/{t}       commit
  DELETE /v1/namespaces/{ns}/tables/{t}     drop (the files stay); 404 when missing
With a token set, every /v1 request must carry "Authorization: Bearer
{token}"; any other gets 401 with a body that quotes what it presented.

Beside the catalog a control API under /_peer for the tests, the C++ ones
included:
  GET  /_peer/log     every /v1 request since the last reset:
                      [method, raw path, authorization header, body]
  GET  /_peer/trap    what reached the trap (see "redirect")
  POST /_peer/reset   clears the log, the trap log, the faults and the
                      settings below (state stays)
  POST /_peer/config  {"prefix": p|null, "answer": a JSON value to answer
                      the config request with instead, "token": t|null}
  POST /_peer/fault   {"method": m, "contains": text, "times": n,
                      "when": "before"|"after", "mode": ..., "status": s,
                      "body": text}
A fault applies to the next n /v1 requests whose method is m (any when
absent) and whose raw path holds the text. A fault set from Python (not
through /_peer/fault) may carry "run": a callable the peer calls before it
handles the request, outside its lock (another writer's commit, a property
change, a further fault); with mode "pass" the request is then handled as
usual. Modes:
  "status"    answer s with `body` (default: an error document); "before"
              does not apply the request, "after" applies it first
  "drop"      close the connection without an answer (before or after)
  "pass"      no fault of its own: only what "run" does
  "redirect"  answer 302 pointing at the same path on the trap, a second
              server on another port that logs whatever reaches it
  "v3"        apply the request and answer a load with its metadata made
              format version 3 (pyiceberg does not create v3 tables)
  "late"      answer s (504 by default) without applying the request, and
              apply it right after the next load of the same path has been
              answered: that load does not show it, the table holds it
              from then on (a commit a proxy gave up on, landing later)
"""
from __future__ import annotations

import json
import os
import tempfile
import threading
import urllib.parse
from pathlib import Path

from support.s3 import BUCKET, REGION
from support.served import QuietHandler, Served

WAREHOUSE = f"s3://{BUCKET}/iceberg-wh"


def _error(status: int, kind: str, message: str) -> dict:
    return {"error": {"message": message, "type": kind, "code": status}}


class IcebergCatalogPeer:
    def __init__(self, s3_peer):
        self.s3 = s3_peer
        self.lock = threading.Lock()
        self.log: list[list] = []
        self.trap_log: list[list] = []
        self.faults: list[dict] = []
        # Requests a "late" fault held back: [raw path, body].
        self.late: list[list] = []
        self.prefix: str | None = None
        self.config_answer = None
        self.token: str | None = None
        # The format version a create that names none gets (None: pyiceberg's).
        self.default_format_version: int | None = None
        self._dir: tempfile.TemporaryDirectory | None = None
        self._server: Served | None = None
        self._trap: Served | None = None
        self.catalog = None
        # Catalogs of their own by warehouse name, served under it as the prefix.
        self.warehouses: dict = {}

    # ---- life ----
    def start(self) -> "IcebergCatalogPeer":
        # pyarrow's S3 client must not look beyond 127.0.0.1 for a region or keys.
        os.environ["AWS_EC2_METADATA_DISABLED"] = "true"
        self._dir = tempfile.TemporaryDirectory(prefix="quarry-iceberg-")
        self.catalog = self._sql_catalog("catalog", WAREHOUSE)
        self._server = Served(self._handler())
        self._trap = Served(self._trap_handler())
        return self

    def _sql_catalog(self, name: str, location: str):
        from pyiceberg.catalog.sql import SqlCatalog

        return SqlCatalog(
            "quarry", uri=f"sqlite:///{Path(self._dir.name) / (name + '.db')}", warehouse=location,
            **{"s3.endpoint": self.s3.endpoint, "s3.access-key-id": self.s3.key,
               "s3.secret-access-key": self.s3.secret, "s3.region": REGION})

    def add_warehouse(self, name: str):
        """The catalog of warehouse `name` (a letter-and-digit name), made on first use."""
        with self.lock:
            if name not in self.warehouses:
                self.warehouses[name] = self._sql_catalog("wh-" + name, f"{WAREHOUSE}-{name}")
            return self.warehouses[name]

    def stop(self) -> None:
        for served in (self._server, self._trap):
            if served is not None:
                served.stop()
        self._server = self._trap = None
        for cat in [self.catalog, *self.warehouses.values()]:
            if cat is not None:
                cat.engine.dispose()
        self.catalog = None
        self.warehouses = {}
        if self._dir is not None:
            self._dir.cleanup()
            self._dir = None

    # ---- addresses ----
    @property
    def port(self) -> int:
        return self._server.port

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def trap_port(self) -> int:
        return self._trap.port

    def url(self, namespace: str, **params: str) -> str:
        """The engine's iceberg:// URL of a namespace, always with the S3 peer's
        endpoint and keys (the virtual-hosted form is never sent to)."""
        query = {"endpoint": self.s3.endpoint, "access_key_id": self.s3.key,
                 "secret_access_key": self.s3.secret, "region": REGION, **params}
        return (f"iceberg://127.0.0.1:{self.port}/{urllib.parse.quote(namespace, safe='')}?"
                + urllib.parse.urlencode(query, quote_via=urllib.parse.quote))

    def env(self) -> dict[str, str]:
        return {"QUARRY_TEST_ICEBERG_URL": self.base, "QUARRY_TEST_ICEBERG_TRAP_PORT": str(self.trap_port)}

    # ---- control ----
    def reset(self) -> None:
        with self.lock:
            self.log.clear()
            self.trap_log.clear()
            self.faults.clear()
            self.late.clear()
            self.prefix = self.config_answer = self.token = None
            self.default_format_version = None

    def fault(self, **fault) -> None:
        fault.setdefault("times", 1)
        with self.lock:
            self.faults.append(fault)

    def _take_fault(self, method: str, path: str) -> dict | None:
        for f in self.faults:
            if f["times"] > 0 and f.get("method", method) == method and f.get("contains", "") in path:
                f["times"] -= 1
                return f
        return None

    def _control(self, method: str, path: str, body: bytes):
        doc = json.loads(body or b"null")
        if method == "GET" and path == "/_peer/log":
            with self.lock:
                return 200, list(self.log)
        if method == "GET" and path == "/_peer/trap":
            with self.lock:
                return 200, list(self.trap_log)
        if method == "POST" and path == "/_peer/reset":
            self.reset()
            return 200, {}
        if method == "POST" and path == "/_peer/fault":
            self.fault(**doc)
            return 200, {}
        if method == "POST" and path == "/_peer/config":
            with self.lock:
                self.prefix = doc.get("prefix")
                self.config_answer = doc.get("answer")
                self.token = doc.get("token")
            return 200, {}
        return 404, _error(404, "NotFound", "no such control path")

    # ---- the catalog ----
    def handle(self, method: str, raw_path: str, body: bytes, auth: str):
        """(status, JSON document or raw bytes) or None to drop the connection."""
        if raw_path.startswith("/_peer/"):
            return self._control(method, raw_path, body)
        with self.lock:
            self.log.append([method, raw_path, auth, body.decode("utf-8", "replace")])
            fault = self._take_fault(method, raw_path)
            token, prefix, config_answer = self.token, self.prefix, self.config_answer
        if token is not None and auth != f"Bearer {token}":
            return 401, _error(401, "NotAuthorizedException", f"bad credentials: presented {auth!r}")
        if fault is not None and fault.get("run") is not None:
            fault["run"]()
        if fault is not None and fault.get("mode") == "pass":
            fault = None
        if fault is not None and fault.get("mode") == "late":
            with self.lock:
                self.late.append([raw_path, body])
            status = int(fault.get("status", 504))
            return status, _error(status, "InjectedFault", f"peer fault {status}")
        if fault is not None and fault.get("when", "before") == "before":
            return self._fault_answer(fault, raw_path)
        out = self._route(method, raw_path, body, prefix, config_answer)
        if method == "GET":
            self._land_late(raw_path, prefix, config_answer)
        if fault is not None:
            if fault.get("mode") == "v3" and out[0] == 200 and isinstance(out[1], dict) and "metadata" in out[1]:
                meta = out[1]["metadata"]
                meta["format-version"] = 3
                meta["next-row-id"] = 0
                return out
            return self._fault_answer(fault, raw_path)
        return out

    def _land_late(self, raw_path: str, prefix, config_answer) -> None:
        """Applies the held requests of this path, as the catalog would have
        once they reached it; one whose requirement fails is lost (409)."""
        with self.lock:
            due = [b for p, b in self.late if p == raw_path]
            self.late = [e for e in self.late if e[0] != raw_path]
        for body in due:
            self._route("POST", raw_path, body, prefix, config_answer)

    def _fault_answer(self, fault: dict, raw_path: str):
        mode = fault.get("mode", "status")
        if mode == "drop":
            return None
        if mode == "redirect":
            return 302, b"", [("Location", f"http://127.0.0.1:{self.trap_port}{raw_path}")]
        status = int(fault.get("status", 503))
        if "body" in fault:
            return status, fault["body"].encode()
        return status, _error(status, "InjectedFault", f"peer fault {status}")

    def _route(self, method: str, raw_path: str, body: bytes, prefix: str | None, config_answer):
        from pyiceberg.exceptions import (CommitFailedException, NamespaceAlreadyExistsError,
                                          NoSuchNamespaceError, NoSuchTableError, TableAlreadyExistsError)

        parts = urllib.parse.urlsplit(raw_path)
        with self.lock:
            warehouses = dict(self.warehouses)
        if parts.path == "/v1/config" and method == "GET":
            if config_answer is not None:
                return 200, config_answer
            asked = urllib.parse.parse_qs(parts.query).get("warehouse", [None])[0]
            if asked in warehouses:
                prefix = asked
            return 200, {"defaults": {}, "overrides": {"prefix": prefix} if prefix else {}}
        catalog = self.catalog
        for name, cat in warehouses.items():
            if parts.path.startswith(f"/v1/{name}/"):
                prefix, catalog = name, cat
        prefix = (prefix or "").strip("/")
        root = "/v1/" + (prefix + "/" if prefix else "")
        if not parts.path.startswith(root):
            return 404, _error(404, "NotFound", f"no route {parts.path}")
        segs = [urllib.parse.unquote(s) for s in parts.path[len(root):].split("/")]
        try:
            if segs == ["namespaces"] and method == "POST":
                doc = json.loads(body)
                catalog.create_namespace(tuple(doc["namespace"]), doc.get("properties") or {})
                return 200, {"namespace": doc["namespace"], "properties": doc.get("properties") or {}}
            if len(segs) == 2 and segs[0] == "namespaces" and method in ("GET", "HEAD"):
                props = catalog.load_namespace_properties((segs[1],))
                return (204, b"") if method == "HEAD" else (200, {"namespace": [segs[1]], "properties": props})
            if len(segs) == 3 and segs[0] == "namespaces" and segs[2] == "properties" and method == "POST":
                doc = json.loads(body)
                done = catalog.update_namespace_properties((segs[1],), set(doc.get("removals") or []),
                                                                doc.get("updates") or {})
                return 200, {"updated": done.updated, "removed": done.removed, "missing": done.missing}
            if len(segs) == 3 and segs[0] == "namespaces" and segs[2] == "tables" and method == "POST":
                return 200, self._create(catalog, segs[1], json.loads(body))
            if len(segs) == 4 and segs[0] == "namespaces" and segs[2] == "tables":
                ident = (segs[1], segs[3])
                if method in ("GET", "HEAD"):
                    table = catalog.load_table(ident)
                    return (204, b"") if method == "HEAD" else (200, self._result(table))
                if method == "POST":
                    return 200, self._commit(catalog, ident, body)
                if method == "DELETE":
                    catalog.drop_table(ident)
                    return 204, b""
        except (NoSuchTableError, NoSuchNamespaceError) as e:
            return 404, _error(404, type(e).__name__, str(e))
        except (NamespaceAlreadyExistsError, TableAlreadyExistsError) as e:
            return 409, _error(409, "AlreadyExistsException", str(e))
        except CommitFailedException as e:
            return 409, _error(409, "CommitFailedException", str(e))
        except (ValueError, KeyError) as e:
            return 400, _error(400, "BadRequestException", str(e))
        return 404, _error(404, "NotFound", f"no route {method} {parts.path}")

    @staticmethod
    def _result(table) -> dict:
        return {"metadata-location": table.metadata_location,
                "metadata": json.loads(table.metadata.model_dump_json(by_alias=True, exclude_none=True)),
                "config": {}}

    def _create(self, catalog, namespace: str, doc: dict) -> dict:
        from pyiceberg.partitioning import PartitionSpec
        from pyiceberg.schema import Schema
        from pyiceberg.table.sorting import SortOrder

        properties = dict(doc.get("properties") or {})
        if self.default_format_version is not None:
            properties.setdefault("format-version", str(self.default_format_version))
        args = {"schema": Schema.model_validate(doc["schema"]), "properties": properties}
        if doc.get("location"):
            args["location"] = doc["location"]
        if doc.get("partition-spec"):
            args["partition_spec"] = PartitionSpec.model_validate(doc["partition-spec"])
        if doc.get("write-order"):
            args["sort_order"] = SortOrder.model_validate(doc["write-order"])
        return self._result(catalog.create_table((namespace, doc["name"]), **args))

    def _commit(self, catalog, ident: tuple[str, str], body: bytes) -> dict:
        from pyiceberg.table import CommitTableRequest

        request = CommitTableRequest.model_validate_json(body)
        if tuple(request.identifier.namespace.root) + (request.identifier.name,) != ident:
            raise ValueError("the identifier in the body is not the table of the path")
        table = catalog.load_table(ident)
        response = catalog.commit_table(table, request.requirements, request.updates)
        return {"metadata-location": response.metadata_location,
                "metadata": json.loads(response.metadata.model_dump_json(by_alias=True, exclude_none=True))}

    # ---- HTTP ----
    def _handler(self):
        peer = self

        class Handler(QuietHandler):
            def _serve(self):
                out = peer.handle(self.command, self.path, self.body(), self.headers.get("Authorization", ""))
                if out is None:
                    self.hang_up()
                    return
                status, doc, *extra = out
                data = doc if isinstance(doc, bytes) else json.dumps(doc).encode()
                self.send_response(status)
                for name, value in (extra[0] if extra else []):
                    self.send_header(name, value)
                if data:
                    self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD" and data:
                    self.wfile.write(data)

            do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = _serve

        return Handler

    def _trap_handler(self):
        peer = self

        class Trap(QuietHandler):
            def _serve(self):
                self.drop_body()
                with peer.lock:
                    peer.trap_log.append([self.command, self.path, self.headers.get("Authorization", "")])
                data = b"{}"
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_HEAD = _serve

        return Trap
