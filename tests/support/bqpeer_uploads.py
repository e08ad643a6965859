"""The BigQuery peer's uploads and the jobs they run (support.bqpeer):
resumable sessions (support.resumable) and multipart loads under
/upload/bigquery/v2; a finished upload runs its load job (Parquet, gzip CSV
or newline-delimited JSON, read with pyarrow and cast into the table's
schema), and copy jobs copy many tables into one. In discard mode no
uploaded byte is kept: a load counts the rows of its file and loads none."""
from __future__ import annotations

import gzip
import io
import json
import re
import time
import urllib.parse
import uuid
import zlib
from dataclasses import dataclass, field

import duckdb
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as papq

from support.bqpeer_store import TYPE_MAP, BqError, qi
from support.resumable import UploadError

UPLOAD = "/upload/bigquery/v2"


@dataclass
class Session:
    project: str
    config: dict
    data: bytearray = field(default_factory=bytearray)
    received: int = 0
    chunks: int = 0
    tail: bytes = b""
    lines: int = 0
    inflate: object = None


class Uploads:
    """Uploads, loads and copies, for BqPeer."""

    # ---- uploads ----
    def _upload(self, method, raw, body, headers):
        parsed = urllib.parse.urlsplit(raw)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        segs = [urllib.parse.unquote(x) for x in parsed.path[len(UPLOAD) + 1:].split("/")]
        if len(segs) != 3 or segs[0] != "projects" or segs[2] != "jobs":
            raise BqError(404, "notFound", f"Not found: URL {parsed.path}")
        project = segs[1]
        with self.lock:
            kind = query.get("uploadType")
            if kind == "multipart" and method == "POST":
                doc, data = self._multipart(body, headers.get("Content-Type", ""))
                return 200, self._job_insert(project, doc, data)
            if kind != "resumable":
                raise BqError(400, "invalid", "uploadType must be resumable or multipart")
            if method == "POST" and "upload_id" not in query:
                sid = uuid.uuid4().hex
                self.uploads.sessions[sid] = Session(project, json.loads(body))
                origin = self.session_origin or self.base
                return 200, None, {"Location": f"{origin}{UPLOAD}/projects/{project}/jobs?uploadType=resumable"
                                               f"&upload_id={sid}"}
            session = self.uploads.sessions.get(query.get("upload_id", ""))
            if session is None:
                raise BqError(404, "notFound", "Not found: upload session")
            if method == "DELETE":
                self.uploads.delete(query["upload_id"])
                return 499, None
            if method == "PUT":
                return self._chunk(query["upload_id"], session, body, headers.get("Content-Range", ""))
        raise BqError(405, "invalid", "method not allowed")

    def _chunk(self, sid, session, body, content_range):
        try:
            status, extra, done = self.uploads.chunk(sid, session, body, content_range)
        except UploadError as e:
            raise BqError(e.status, "invalid", e.message)
        if done is None:
            if status >= 400:
                return status, {"error": {"code": status, "message": "fault"}}
            return status, None, extra
        counted = self._count(session) if self.discard else None
        return 200, self._job_insert(session.project, session.config, bytes(session.data), counted)

    @property
    def uploaded_bytes(self) -> int:
        return self.uploads.uploaded_bytes

    def _take(self, session, body):
        if not self.discard:
            session.data += body
            return
        # Discarding: keep what counting the rows needs, never the file.
        fmt = session.config.get("configuration", {}).get("load", {}).get("sourceFormat")
        if fmt == "PARQUET":
            session.tail = (session.tail + body)[-(1 << 20):]
        else:
            if session.inflate is None:
                session.inflate = zlib.decompressobj(16 + zlib.MAX_WBITS)
            session.lines += session.inflate.decompress(body).count(b"\n")

    def _count(self, session):
        fmt = session.config.get("configuration", {}).get("load", {}).get("sourceFormat")
        if fmt == "PARQUET":
            pad = io.BytesIO(bytes(session.received - len(session.tail)) + session.tail)
            return papq.ParquetFile(pad).metadata.num_rows
        return session.lines

    @staticmethod
    def _multipart(body: bytes, content_type: str):
        m = re.search(r'boundary="?([^";]+)"?', content_type)
        if not m:
            raise BqError(400, "invalid", "multipart body without a boundary")
        b = m.group(1).encode()
        parts = body.split(b"--" + b)
        payload = [p for p in parts[1:] if not p.startswith(b"--")]
        if len(payload) != 2:
            raise BqError(400, "invalid", "multipart load needs two parts")

        def content(part):
            head, _, rest = part.partition(b"\r\n\r\n")
            return rest[:-2] if rest.endswith(b"\r\n") else rest

        return json.loads(content(payload[0])), content(payload[1])

    # ---- load and copy ----
    def _ensure_table(self, dest, create, fields):
        ds, t = dest["datasetId"], dest["tableId"]
        self._dataset(self.project, ds)
        if self._exists(ds, t):
            return ds, t
        if create != "CREATE_IF_NEEDED":
            raise BqError(404, "notFound", f"Not found: Table {self.project}:{ds}.{t}")
        self._table_insert(self.project, ds, {"tableReference": {"tableId": t}, "schema": {"fields": fields}})
        return ds, t

    def _load(self, load, data: bytes) -> int:
        dest = load["destinationTable"]
        fields = (load.get("schema") or {}).get("fields")
        ds, t = dest["datasetId"], dest["tableId"]
        if fields is None:
            if not self._exists(ds, t):
                raise BqError(404, "notFound", f"Not found: Table {self.project}:{ds}.{t}")
            fields = self.tables.get((ds, t), {}).get("fields") or self._table_doc(self.project, ds, t)["schema"]["fields"]
        fmt = load.get("sourceFormat", "CSV")
        names = [f["name"] for f in fields]
        if fmt == "PARQUET":
            table = papq.read_table(io.BytesIO(data))
            texts = False
        elif fmt == "NEWLINE_DELIMITED_JSON":
            rows = [json.loads(line) for line in data.decode().splitlines() if line.strip()]
            table = pa.table({n: pa.array([None if r.get(n) is None else str(r[n]) for r in rows], pa.string())
                              for n in names})
            texts = True
        elif fmt == "CSV":
            if data[:2] == b"\x1f\x8b":
                data = gzip.decompress(data)
            marker = load.get("nullMarker")
            table = pacsv.read_csv(
                io.BytesIO(data),
                read_options=pacsv.ReadOptions(column_names=names),
                parse_options=pacsv.ParseOptions(newlines_in_values=bool(load.get("allowQuotedNewlines"))),
                convert_options=pacsv.ConvertOptions(
                    column_types={n: pa.string() for n in names}, strings_can_be_null=True,
                    quoted_strings_can_be_null=False, null_values=[marker if marker is not None else ""]))
            texts = True
        else:
            raise BqError(400, "invalid", f"sourceFormat {fmt} is not served here")
        if table.num_columns != len(names):
            raise BqError(400, "invalid", f"the file has {table.num_columns} columns, the schema {len(names)}")
        table = table.rename_columns(names)
        # WRITE_TRUNCATE replaces the rows, and the schema when the job gives
        # another one, in the load's own transaction.
        replace = truncate = False
        if load.get("writeDisposition") == "WRITE_TRUNCATE" and self._exists(ds, t):
            given = (load.get("schema") or {}).get("fields")
            have = self._table_doc(self.project, ds, t)["schema"]["fields"]
            shape = lambda fs: [(f["name"], f.get("type", "STRING").upper()) for f in fs]  # noqa: E731
            replace = given is not None and shape(given) != shape(have)
            truncate = not replace
        if not replace:
            ds, t = self._ensure_table(dest, load.get("createDisposition"), fields)
        target = {f["name"]: f.get("type", "STRING").upper() for f in fields}
        exprs = []
        for n in names:
            col, ty = qi(n), target.get(n, "STRING")
            if ty == "BYTES" and texts:
                exprs.append(f"from_base64({col})")
            elif ty == "BIGNUMERIC":
                exprs.append(f"_bq_bignumeric(CAST({col} AS VARCHAR))")
            elif ty == "STRING" and not texts:
                exprs.append(f"CAST({col} AS VARCHAR)")
            else:
                exprs.append(f"CAST({col} AS {TYPE_MAP.get(ty, 'VARCHAR')})")
        cur = self.db.cursor()
        try:
            cur.register("_peer_load", table)
            cur.execute("BEGIN")
            if replace:
                cols = ", ".join(f"{qi(f['name'])} {TYPE_MAP.get(f.get('type', 'STRING').upper(), 'VARCHAR')}"
                                 for f in fields)
                cur.execute(f"DROP TABLE {qi(ds)}.{qi(t)}")
                cur.execute(f"CREATE TABLE {qi(ds)}.{qi(t)} ({cols})")
            elif truncate:
                cur.execute(f"DELETE FROM {qi(ds)}.{qi(t)}")
            cur.execute(f"INSERT INTO {qi(ds)}.{qi(t)} ({', '.join(qi(n) for n in names)}) "
                        f"SELECT {', '.join(exprs)} FROM _peer_load")
            cur.execute("COMMIT")
        except duckdb.Error as e:
            cur.execute("ROLLBACK")
            raise BqError(400, "invalid", f"Error while reading data: {str(e).splitlines()[0]}")
        finally:
            cur.close()
        if replace:
            self.tables[(ds, t)] = {"fields": fields, "created": int(time.time() * 1000)}
            self.table_opts.pop((ds, t), None)
        return table.num_rows

    def _copy(self, copy):
        sources = copy.get("sourceTables") or [copy["sourceTable"]]
        dest = copy["destinationTable"]
        for src in sources:
            if not self._exists(src["datasetId"], src["tableId"]):
                raise BqError(404, "notFound", f"Not found: Table {self.project}:{src['datasetId']}.{src['tableId']}")
        first = sources[0]
        fields = self._table_doc(self.project, first["datasetId"], first["tableId"])["schema"]["fields"]
        ds, t = dest["datasetId"], dest["tableId"]
        cur = self.db.cursor()

        def exists():
            return cur.execute("SELECT count(*) FROM duckdb_tables() WHERE schema_name = ? AND table_name = ?",
                               [ds, t]).fetchone()[0] > 0

        created = False
        try:
            cur.execute("BEGIN")
            if copy.get("writeDisposition") == "WRITE_TRUNCATE" and exists():
                cur.execute(f"DROP TABLE {qi(ds)}.{qi(t)}")
            if not exists():
                if copy.get("createDisposition", "CREATE_IF_NEEDED") != "CREATE_IF_NEEDED":
                    raise BqError(404, "notFound", f"Not found: Table {self.project}:{ds}.{t}")
                # Columns spelled out: DuckDB loses the rows of a large INSERT
                # into a table made by CREATE TABLE AS in the same transaction.
                cols = cur.execute("SELECT column_name, data_type FROM duckdb_columns() WHERE schema_name = ? "
                                   "AND table_name = ? ORDER BY column_index",
                                   [first["datasetId"], first["tableId"]]).fetchall()
                cur.execute(f"CREATE TABLE {qi(ds)}.{qi(t)} ({', '.join(f'{qi(n)} {ty}' for n, ty in cols)})")
                created = True
            for src in sources:
                cur.execute(f"INSERT INTO {qi(ds)}.{qi(t)} SELECT * FROM {qi(src['datasetId'])}.{qi(src['tableId'])}")
            cur.execute("COMMIT")
            if created:
                self.tables[(ds, t)] = {"fields": fields, "created": int(time.time() * 1000)}
        except duckdb.Error as e:
            cur.execute("ROLLBACK")
            raise BqError(400, "invalid", str(e).splitlines()[0])
        finally:
            cur.close()
