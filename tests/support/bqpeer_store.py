"""The BigQuery peer's datasets and tables (support.bqpeer): each dataset a
schema of the peer's DuckDB database, each table a DuckDB table; their REST
resources and listings, the types the service reports for the columns the
peer holds, BIGNUMERIC kept as text under BigQuery's casting rules, and the
REST API's error documents."""
from __future__ import annotations

import time
from decimal import ROUND_HALF_UP, Context, Decimal, InvalidOperation

PAGE = 1000
DEFAULT_LOCATION = "US"

TYPE_MAP = {"STRING": "VARCHAR", "INT64": "BIGINT", "INTEGER": "BIGINT", "FLOAT64": "DOUBLE",
            "FLOAT": "DOUBLE", "BOOL": "BOOLEAN", "BOOLEAN": "BOOLEAN", "TIMESTAMP": "TIMESTAMPTZ",
            "DATE": "DATE", "DATETIME": "TIMESTAMP", "TIME": "TIME", "NUMERIC": "DECIMAL(38,9)",
            "BIGNUMERIC": "VARCHAR", "BYTES": "BLOB", "JSON": "JSON"}
BQ_TYPE = {"VARCHAR": "STRING", "BIGINT": "INTEGER", "INTEGER": "INTEGER", "DOUBLE": "FLOAT",
           "BOOLEAN": "BOOLEAN", "TIMESTAMP WITH TIME ZONE": "TIMESTAMP", "DATE": "DATE",
           "TIMESTAMP": "DATETIME", "TIME": "TIME", "BLOB": "BYTES"}


def bq_type_of_duck(duck_type: str) -> str:
    """The BigQuery type the service reports for a column the peer holds as `duck_type`."""
    return BQ_TYPE.get(duck_type) or ("NUMERIC" if duck_type.startswith("DECIMAL") else "STRING")


BIGNUMERIC_END = Decimal(f"{2 ** 255}e-38")
BIGNUMERIC_CONTEXT = Context(prec=400, Emax=999999, Emin=-999999, rounding=ROUND_HALF_UP)


def bignumeric_text(text: str | None, safe: bool = False) -> str | None:
    """A text cast to BIGNUMERIC as BigQuery casts it: a fraction past 38
    digits rounds half away from zero; NaN, an infinity, no number or a value
    out of range fails the statement, or is NULL under SAFE_CAST. The peer
    keeps BIGNUMERIC as this text, written without trailing zeros."""
    if text is None:
        return None
    try:
        value = Decimal(text.strip(), context=BIGNUMERIC_CONTEXT)
    except InvalidOperation:
        value = None
    if value is not None and value.is_finite() and value.adjusted() < 40:
        value = value.quantize(Decimal(1).scaleb(-38), context=BIGNUMERIC_CONTEXT)
        if BIGNUMERIC_END.copy_negate() <= value < BIGNUMERIC_END:
            out = format(value, "f")
            out = out.rstrip("0").rstrip(".") if "." in out else out
            return "0" if out in ("-0", "") else out
    if safe:
        return None
    raise ValueError(f"Invalid BIGNUMERIC value: {text}")


class BqError(Exception):
    def __init__(self, status: int, reason: str, message: str):
        super().__init__(message)
        self.status, self.reason, self.message = status, reason, message

    def doc(self) -> dict:
        names = {400: "INVALID_ARGUMENT", 403: "PERMISSION_DENIED", 404: "NOT_FOUND", 409: "ALREADY_EXISTS",
                 500: "INTERNAL"}
        return {"error": {"code": self.status, "message": self.message,
                          "errors": [{"message": self.message, "domain": "global", "reason": self.reason}],
                          "status": names.get(self.status, "UNKNOWN")}}


def qi(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


class TableStore:
    """Datasets and tables, for BqPeer."""

    # ---- datasets and tables ----
    def _canon(self, ds):
        """The dataset a name reaches: its own, or the case-insensitive dataset (isCaseInsensitive) it names in
        another letter case. Requests and job configurations reach the peer's state through it."""
        if ds in self.datasets:
            return ds
        return next((d for d, doc in self.datasets.items() if doc.get("ci") and d.lower() == str(ds).lower()), ds)

    def _dataset(self, project, ds):
        ds = self._canon(ds)
        if ds not in self.datasets:
            raise BqError(404, "notFound", f"Not found: Dataset {project}:{ds}")
        return self.datasets[ds]

    def _dataset_doc(self, project, d):
        return {"kind": "bigquery#dataset", "id": f"{project}:{d['id']}",
                "datasetReference": {"projectId": project, "datasetId": d["id"]}, "location": d["location"]}

    def _dataset_insert(self, project, body):
        ref = body["datasetReference"]
        ds = ref["datasetId"]
        if self._canon(ds) in self.datasets:
            raise BqError(409, "duplicate", f"Already Exists: Dataset {project}:{ds}")
        self.db.execute(f"CREATE SCHEMA {qi(ds)}")
        self.datasets[ds] = {"id": ds, "location": body.get("location", DEFAULT_LOCATION),
                             "ci": bool(body.get("isCaseInsensitive"))}
        return self._dataset_doc(project, self.datasets[ds])

    def fetch(self, sql: str) -> list[tuple]:
        """Rows of a DuckDB query, for tests: instants come back as aware datetimes."""
        with self.lock:
            cur = self.db.cursor()
            try:
                return [tuple(r.values()) for r in cur.sql(sql).to_arrow_table().to_pylist()]
            finally:
                cur.close()

    def add_dataset(self, ds: str, location: str = DEFAULT_LOCATION, case_insensitive: bool = False):
        with self.lock:
            self._dataset_insert(self.project, {"datasetReference": {"datasetId": ds}, "location": location,
                                                "isCaseInsensitive": case_insensitive})

    def _table_insert(self, project, ds, body):
        self._dataset(project, ds)
        t = body["tableReference"]["tableId"]
        if self._exists(ds, t):
            raise BqError(409, "duplicate", f"Already Exists: Table {project}:{ds}.{t}")
        fields = (body.get("schema") or {}).get("fields", [])
        cols = ", ".join(f"{qi(f['name'])} {TYPE_MAP.get(f.get('type', 'STRING').upper(), 'VARCHAR')}"
                         for f in fields)
        self.db.execute(f"CREATE TABLE {qi(ds)}.{qi(t)} ({cols})" if cols else
                        f"CREATE TABLE {qi(ds)}.{qi(t)} (_peer_empty INTEGER)")
        self.tables[(ds, t)] = {"fields": fields, "created": int(time.time() * 1000)}
        return self._table_doc(project, ds, t)

    def _table_doc(self, project, ds, t):
        self._dataset(project, ds)
        if not self._exists(ds, t):
            raise BqError(404, "notFound", f"Not found: Table {project}:{ds}.{t}")
        meta = self.tables.get((ds, t)) or {"created": 0, "fields": [
            {"name": n, "type": bq_type_of_duck(str(ty)), "mode": "NULLABLE"}
            for n, ty in self.db.execute(
                "SELECT column_name, data_type FROM duckdb_columns() WHERE schema_name = ? AND table_name = ? "
                "ORDER BY column_index", [ds, t]).fetchall()]}
        n = self.db.execute(f"SELECT count(*) FROM {qi(ds)}.{qi(t)}").fetchone()[0]
        return {"kind": "bigquery#table", "id": f"{project}:{ds}.{t}",
                "tableReference": {"projectId": project, "datasetId": ds, "tableId": t},
                "schema": {"fields": meta["fields"]}, "numRows": str(n),
                "creationTime": str(meta["created"]), "type": "TABLE",
                "location": self.datasets[ds]["location"], **self.table_opts.get((ds, t), {})}

    def _tables_list(self, project, ds, query):
        self._dataset(project, ds)
        size = min(int(query.get("maxResults", PAGE)), PAGE)
        names = sorted((r[0] for r in self.db.execute(
            "SELECT table_name FROM duckdb_tables() WHERE schema_name = ?", [ds]).fetchall()),
            key=lambda n: n.encode())
        start = int(query["pageToken"]) if "pageToken" in query else 0
        page = names[start:start + size]
        doc = {"kind": "bigquery#tableList", "totalItems": len(names),
               "tables": [{"kind": "bigquery#table", "id": f"{project}:{ds}.{t}", "type": "TABLE",
                           "tableReference": {"projectId": project, "datasetId": ds, "tableId": t}}
                          for t in page]}
        if start + size < len(names):
            doc["nextPageToken"] = str(start + size)
        return doc

    def _exists(self, ds, t) -> bool:
        return self.db.execute("SELECT count(*) FROM duckdb_tables() WHERE schema_name = ? AND table_name = ?",
                               [ds, t]).fetchone()[0] > 0

    def _sql_fields(self, key, declared, source) -> list[dict]:
        """The fields of a table made by SQL as the service reports them."""
        cur = self.db.cursor()
        try:
            cols = cur.execute("SELECT column_name, data_type FROM duckdb_columns() WHERE schema_name = ? "
                               "AND table_name = ? ORDER BY column_index", list(key)).fetchall()
        finally:
            cur.close()
        big = {f["name"] for f in (self.tables.get(source) or {}).get("fields", [])
               if f.get("type", "").upper() == "BIGNUMERIC"}
        fields = []
        for name, ty in cols:
            t = declared.get(name) or ("BIGNUMERIC" if ty == "VARCHAR" and name in big else bq_type_of_duck(ty))
            fields.append({"name": name, "type": t, "mode": "NULLABLE"})
        return fields
