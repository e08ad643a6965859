"""How the BigQuery peer runs a query job's SQL (support.bqpeer): as the
service does, a script's statements each committed on their own outside
BEGIN TRANSACTION, a transaction committed at COMMIT TRANSACTION and rolled
back by a failure, DDL on a permanent table refused inside one; a script's
statements reported as child jobs with their own statistics; a statement
that meets a concurrent change run again, then failed as the service fails
it."""
from __future__ import annotations

import re
import time
import uuid
import warnings

import duckdb
import sqlglot

from support.bqpeer_jobs import Job
from support.bqpeer_sql import FULL_FRACTION, ScriptError, Stmt, full_fraction
from support.bqpeer_store import bq_type_of_duck


class Conflict(Exception):
    """A statement met a concurrent change of its table (`target`, "dataset.table")."""

    def __init__(self, target: str, in_tx: bool):
        super().__init__(target)
        self.target, self.in_tx = target, in_tx


DDL_IN_TRANSACTION = ("DDL statements are not supported in a transaction, except for those creating or "
                      "dropping temporary tables or temporary functions.")


class ScriptRunner:
    """A query job's SQL run, for BqPeer."""

    def _run(self, job: Job, sql: str, session: dict | None = None):
        """Runs a query job's SQL as the service does: a script (more than
        one statement) reports each statement it ran as a child job with
        its own statistics; a single statement reports its own on the job.
        Outside BEGIN TRANSACTION each statement commits on its own, so a
        failing statement leaves the ones before it committed; a transaction
        commits at COMMIT TRANSACTION, is rolled back by a failure, and one
        the script leaves open is rolled back at its end (in a session it
        stays open for the session's next job). Jobs run at the same time,
        each on its own connection: a statement that meets a concurrent
        change is run again up to three times, and then fails as the
        service's do; a transaction that meets one is aborted."""
        with self.lock:
            self.sql_runs[sql] = self.sql_runs.get(sql, 0) + 1
            cur = session["cur"] if session is not None else self.db.cursor()
            hold = next((h for h in self.holds if h.contains in sql), None)
            if hold is not None:
                self.holds.remove(hold)
        if hold is not None:
            hold.reached.set()
            hold.go.wait()
        state = {"row_count": 0, "cur": cur, "in_tx": session is not None and session["in_tx"], "effects": []}
        try:
            # Translated before anything runs, so that a syntax error fails the job whole.
            units = self._translated(self._units(self._split(sql)))
            state["script"] = len(units) != 1 or units[0][0] == "if"
            if state["script"]:
                job.stype, state["hex"] = "SCRIPT", uuid.uuid4().hex
            self._exec_units(job, units, state, sql)
            if state["in_tx"] and session is None:
                # A transaction the script did not commit ends with it.
                self._rollback(state)
        except (ScriptError, Conflict, duckdb.Error, sqlglot.errors.ParseError) as e:
            job.error = self._error(job, e)
            self._rollback(state)
        finally:
            if session is None:
                cur.close()
            else:
                session["in_tx"] = state["in_tx"]

    @staticmethod
    def _rollback(state):
        if state["in_tx"]:
            try:
                state["cur"].execute("ROLLBACK")
            except duckdb.Error:
                pass
        state["in_tx"], state["effects"] = False, []

    def _error(self, job: Job, e: Exception) -> dict:
        """A failure as the job's errorResult."""
        if isinstance(e, sqlglot.errors.ParseError):
            return {"reason": "invalidQuery", "message": f"Syntax error: {str(e).splitlines()[0]}"}
        if isinstance(e, ScriptError):
            return {"reason": e.reason, "message": e.message}
        if isinstance(e, Conflict):
            table = f"{job.project}:{e.target}" if e.target else "the table"
            return {"reason": "invalidQuery", "message":
                    f"Transaction is aborted due to concurrent update against table {table}." if e.in_tx else
                    f"Could not serialize access to table {table} due to concurrent update"}
        if isinstance(e, duckdb.CatalogException):
            m = re.search(r'(Table|Schema) with name (\S+) does not exist', str(e))
            what, name = (("Table" if m.group(1) == "Table" else "Dataset"), m.group(2)) if m else ("Table", "?")
            return {"reason": "notFound",
                    "message": f"Not found: {what} {job.project}:{name} was not found in location {job.location}"}
        return {"reason": "invalidQuery", "message": str(e).splitlines()[0]}

    def _apply_effects(self, effects):
        """A committed statement's moves of PARTITION BY and CLUSTER BY."""
        with self.lock:
            for effect in effects:
                if effect[0] == "opts":
                    self.table_opts[effect[1]] = effect[2]
                    # A table made by SQL has the schema its statement gives it.
                    declared, source, if_missing = effect[3]
                    if not (if_missing and effect[1] in self.tables):
                        self.tables[effect[1]] = {"fields": self._sql_fields(effect[1], declared, source),
                                                  "created": int(time.time() * 1000)}
                    continue
                if effect[0] == "column":
                    self._change_column(effect[1], effect[2:])
                    continue
                opts = self.table_opts.pop(effect[1], None)
                meta = self.tables.pop(effect[1], None)
                if effect[0] == "rename":
                    self.tables.pop(effect[2], None)
                    if opts is not None:
                        self.table_opts[effect[2]] = opts
                    if meta is not None:
                        self.tables[effect[2]] = meta

    def _change_column(self, key, change):
        """A committed column action in the table's schema (see `_column_change`)."""
        meta = self.tables.get(key)
        if meta is None:
            # A table without a kept schema reports its DuckDB columns as they are.
            return
        fields, what = meta["fields"], change[0]
        at = next((i for i, f in enumerate(fields) if what != "add" and f["name"] == change[1]), None)
        if what == "add":
            fields.append(change[1])
        elif at is None:
            return
        elif what == "drop":
            del fields[at]
        elif what == "rename":
            fields[at] = {**fields[at], "name": change[2]}
        elif what == "relax":
            fields[at] = {**fields[at], "mode": "NULLABLE"}
        else:
            fields[at] = {**change[2], "mode": fields[at].get("mode", "NULLABLE")}

    def _truth(self, cur, condition: str, state) -> bool:
        text = re.sub(r"@@row_count", str(state["row_count"]), condition, flags=re.I)
        [stmt] = self._translate(f"SELECT ({text})")
        return bool(cur.execute(stmt.duck).fetchone()[0])

    def _child(self, job: Job, state, piece, kind: str, sql: str) -> Job:
        """The child job of a script's statement, or the job itself for a single statement."""
        if not state["script"]:
            job.stype = kind
            return job
        text, start, end = piece

        def at(pos):
            return sql.count("\n", 0, pos) + 1, pos - sql.rfind("\n", 0, pos)

        (line, col), (end_line, end_col) = at(start), at(end)
        child = Job(f"script_job_{state['hex']}_{len(job.children)}", job.project, job.location,
                    {"query": {"query": text, "useLegacySql": False}}, time.time(), state="DONE",
                    stype=kind, parent=job.job_id,
                    frame={"startLine": line, "startColumn": col, "endLine": end_line, "endColumn": end_col,
                           "text": text})
        with self.lock:
            self.jobs[child.job_id] = child
            job.children.append(child.job_id)
        return child

    def _exec_units(self, job: Job, units, state, sql: str):
        for u in units:
            kind = u[0]
            if kind == "if":
                if self._truth(state["cur"], u[1], state):
                    self._exec_units(job, u[2], state, sql)
                continue
            if kind == "raise":
                raise ScriptError(u[1])
            names = {"assert": "ASSERT", "begin": "BEGIN_TRANSACTION", "commit": "COMMIT_TRANSACTION",
                     "rollback": "ROLLBACK_TRANSACTION"}
            target = self._child(job, state, u[-1], names.get(kind) or u[1][-1].kind, sql)
            try:
                if kind == "assert":
                    if not self._truth(state["cur"], u[1], state):
                        raise ScriptError(u[2])
                elif kind == "begin":
                    if state["in_tx"]:
                        raise ScriptError("Transaction already started; nested transactions are not supported")
                    state["cur"].execute("BEGIN")
                    state["in_tx"] = True
                elif kind in ("commit", "rollback"):
                    if not state["in_tx"]:
                        raise ScriptError(f"{kind.upper()} TRANSACTION without a transaction in progress")
                    if kind == "rollback":
                        self._rollback(state)
                    else:
                        try:
                            state["cur"].execute("COMMIT")
                        except duckdb.TransactionException as e:
                            # Another job dropped or changed a table the transaction changed.
                            raise Conflict(state.get("changed", ""), True) from e
                        effects, state["in_tx"], state["effects"] = state["effects"], False, []
                        self._apply_effects(effects)
                else:
                    with self.lock:
                        fault = next((f for f in self.statement_errors if f.get("contains", "") in u[-1][0]), None)
                        if fault is not None:
                            self.statement_errors.remove(fault)
                    if fault is not None:
                        raise ScriptError(fault.get("message", "fault"), fault.get("reason", "invalidQuery"))
                    self._statement(job, target, u[1], state)
            except (ScriptError, Conflict, duckdb.Error) as e:
                if target is not job:
                    target.error = self._error(job, e)
                raise

    # A statement that meets a concurrent change is run this often in all.
    CONFLICT_RUNS = 4

    def _statement(self, job: Job, target: Job, stmts: list[Stmt], state):
        """One BigQuery statement: in the transaction, or committed on its own."""
        main, cur = stmts[-1], state["cur"]
        if state["in_tx"] and main.ddl:
            raise ScriptError(DDL_IN_TRANSACTION)
        for run in range(1 if state["in_tx"] else self.CONFLICT_RUNS):
            try:
                if not state["in_tx"]:
                    cur.execute("BEGIN")
                out = self._exec_sql(cur, stmts)
                if not state["in_tx"]:
                    cur.execute("COMMIT")
                break
            except duckdb.Error as e:
                if not state["in_tx"]:
                    try:
                        cur.execute("ROLLBACK")
                    except duckdb.Error:
                        pass
                if isinstance(e, duckdb.TransactionException):
                    if not state["in_tx"] and run + 1 < self.CONFLICT_RUNS:
                        continue
                    raise Conflict(main.target, state["in_tx"]) from e
                raise
        if state["in_tx"]:
            state["effects"] += main.effects
            if main.kind != "SELECT":
                state.setdefault("changed", main.target)
        else:
            self._apply_effects(main.effects)
        rows, fields, dml = out
        if dml is not None:
            target.dml = dml
            target.affected = state["row_count"] = sum(int(v) for v in dml.values())
        if main.query:
            target.rows, target.fields = rows, fields
            # A script answers with the rows of its last query.
            job.rows, job.fields = rows, fields

    # dmlStats members a statement of each kind reports, by the action they count.
    DML_STATS = {"INSERT": {"INSERT": "insertedRowCount"}, "UPDATE": {"UPDATE": "updatedRowCount"},
                 "DELETE": {"DELETE": "deletedRowCount"},
                 "MERGE": {"INSERT": "insertedRowCount", "DELETE": "deletedRowCount", "UPDATE": "updatedRowCount"}}

    def _exec_sql(self, cur, stmts: list[Stmt]):
        """(rows, fields, dmlStats) of one BigQuery statement."""
        rows, fields, dml = [], [], None
        for s in stmts:
            cur.execute(s.duck)
            if s.refusal is not None:
                if (cur.fetchone() or [0])[0]:
                    raise ScriptError(s.refusal)
                continue
            if not cur.description:
                continue
            names = [d[0] for d in cur.description]
            types = [str(d[1]) for d in cur.description]
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                table = cur.to_arrow_table()
            rows = [tuple(full_fraction(v) if isinstance(v, str) and FULL_FRACTION in v else v
                          for v in (r[c] for c in table.column_names)) for r in table.to_pylist()]
            if s.kind in self.DML_STATS:
                if s.kind == "MERGE":
                    done = {a: sum(1 for r in rows if r[0] == a) for a in self.DML_STATS["MERGE"]}
                else:
                    done = {s.kind: int(rows[0][0] or 0) if rows else 0}
                dml = {name: str(done[a]) for a, name in self.DML_STATS[s.kind].items()}
                rows = []
            elif s.query:
                # As the service types them: a decimal NUMERIC, BIGNUMERIC's text BIGNUMERIC.
                fields = [{"name": n, "type": "BIGNUMERIC" if n in s.bignumeric and (t == "VARCHAR" or t.startswith("DECIMAL"))
                           else bq_type_of_duck(t), "mode": "NULLABLE"} for n, t in zip(names, types)]
        return rows, fields, dml
