"""The BigQuery peer's SQL translation (support.bqpeer): a script split into
its statements (BEGIN, COMMIT and ROLLBACK TRANSACTION, IF, ASSERT, RAISE
and plain SQL), each statement parsed in BigQuery's dialect with sqlglot and
written as the DuckDB statements that do what it does, with the pre-checks
a MERGE's ERROR() clauses need and the effects on a table's schema and
options it commits."""
from __future__ import annotations

import re
from dataclasses import dataclass, field

import sqlglot
from sqlglot import exp

from support.bqpeer_store import qi


class ScriptError(Exception):
    """A RAISE, a failed ASSERT, an ERROR() or a refused statement: the job fails with its text."""

    def __init__(self, message: str, reason: str = "invalidQuery"):
        super().__init__(message)
        self.message, self.reason = message, reason


def unescape(literal: str) -> str:
    """The text of a single-quoted BigQuery literal's inside."""
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "r": "\r", "t": "\t"}.get(m.group(1), m.group(1)), literal)


# Marks where "%E*S" put its fraction, so the formatted text can be trimmed.
FULL_FRACTION = "\x1f"


def bq_format_to_strftime(fmt: str) -> str:
    # "%E6S": seconds with exactly six fractional digits; "%E*S": with as many
    # as the value needs (none for whole seconds), cut after the query runs.
    return fmt.replace("%E*S", "%S.%f" + FULL_FRACTION).replace("%E6S", "%S.%f")


def full_fraction(text: str) -> str:
    """The text of a "%E*S" format: the six digits the engine wrote, trimmed."""
    return re.sub(r"\.(\d+)" + FULL_FRACTION,
                  lambda m: "." + m.group(1).rstrip("0") if m.group(1).rstrip("0") else "", text)


def statement_type(tree) -> str:
    """The job's statementType for a statement, as the service names it."""
    kind = str(tree.args.get("kind") or "").upper()
    if isinstance(tree, exp.Query):
        return "SELECT"
    if isinstance(tree, exp.Create):
        if kind == "TABLE" and tree.expression is not None:
            return "CREATE_TABLE_AS_SELECT"
        return f"CREATE_{kind or 'TABLE'}"
    if isinstance(tree, (exp.Drop, exp.Alter)):
        return f"{tree.key.upper()}_{kind or 'TABLE'}"
    named = {exp.Insert: "INSERT", exp.Update: "UPDATE", exp.Delete: "DELETE", exp.Merge: "MERGE",
             exp.TruncateTable: "TRUNCATE_TABLE"}
    return next((name for cls, name in named.items() if isinstance(tree, cls)), tree.key.upper())


def temporary(tree) -> bool:
    """A CREATE or DROP of a temporary table or function: DDL a transaction allows."""
    props = tree.args.get("properties")
    return bool(tree.args.get("temporary")) or (
        props is not None and any(isinstance(p, exp.TemporaryProperty) for p in props.expressions))


@dataclass
class Stmt:
    """One DuckDB statement of a BigQuery statement. A refusal marks a
    pre-check: when its first cell is above 0 the statement fails with that
    text. Effects move a table's PARTITION BY and CLUSTER BY, and its
    schema, once the statement committed: ("opts", key, opts, (declared
    types, source key)), ("drop", key), ("rename", key, new key) or
    ("column", key, *the change of one column (`BqPeer._column_change`))."""
    query: bool
    duck: str
    refusal: str | None = None
    effects: list = field(default_factory=list)
    kind: str = ""
    target: str = ""
    ddl: bool = False
    # The result columns a query gives as BIGNUMERIC, which the peer holds as
    # text: those cast to it, and those named as a BIGNUMERIC column of a
    # table the query reads.
    bignumeric: frozenset = frozenset()


class SqlTranslation:
    """BigQuery SQL into DuckDB's, for BqPeer."""

    # ---- SQL ----
    def _translate(self, sql: str) -> list[Stmt]:
        """The DuckDB statements of one BigQuery statement: its pre-checks, then itself."""
        out = []
        for tree in sqlglot.parse(self._information_schema(sql), read="bigquery"):
            if tree is None:
                continue
            first = tree.find(exp.Table)
            main = Stmt(isinstance(tree, exp.Query), "", kind=statement_type(tree),
                        target=f"{first.db}.{first.name}" if first is not None else "")
            main.ddl = main.kind.split("_")[0] in ("CREATE", "DROP", "ALTER") and not temporary(tree)
            if isinstance(tree, exp.Drop) and main.kind == "DROP_TABLE" and first is not None:
                main.effects.append(("drop", (self._canon(first.db), first.name)))
            elif isinstance(tree, exp.Alter) and first is not None:
                for action in tree.args.get("actions") or []:
                    if isinstance(action, exp.AlterRename) and action.find(exp.Table) is not None:
                        main.effects.append(("rename", (self._canon(first.db), first.name),
                                             (self._canon(first.db), action.find(exp.Table).name)))
                    elif (change := self._column_change((self._canon(first.db), first.name), action)) is not None:
                        main.effects.append(("column", (self._canon(first.db), first.name)) + change)
            for t in tree.find_all(exp.Table):
                # project.dataset.table: the dataset is the schema, the project is this peer.
                t.set("catalog", None)
            # BigQuery's COUNTIF counts 0 over no rows; DuckDB's COUNT_IF gives NULL.
            for c in list(tree.find_all(exp.CountIf)):
                c.replace(exp.Coalesce(this=c.copy(), expressions=[exp.Literal.number(0)]))
            for f in tree.find_all(exp.TimeToStr):
                fmt = f.args.get("format")
                if isinstance(fmt, exp.Literal):
                    f.set("format", exp.Literal.string(bq_format_to_strftime(fmt.this)))
            if main.query:
                main.bignumeric = self._bignumeric_results(tree)
            for c in list(tree.find_all(exp.Cast)):
                if c.to.this == exp.DataType.Type.BIGDECIMAL:
                    name = "_bq_safe_bignumeric" if isinstance(c, exp.TryCast) else "_bq_bignumeric"
                    text = exp.Cast(this=c.this.copy(), to=exp.DataType.build("VARCHAR"))
                    c.replace(exp.Anonymous(this=name, expressions=[text]))
            if isinstance(tree, exp.Create) and (opts := self._table_options(tree)) is not None:
                main.effects.append(("opts",) + opts + (self._declared_types(tree),))
            if isinstance(tree, exp.Merge):
                for check, message in self._merge_errors(tree):
                    out.append(Stmt(True, self._duck(check), message))
            main.duck = self._duck(tree)
            if main.kind == "MERGE":
                # Which way each row went, for the statement's dmlStats.
                main.duck += " RETURNING merge_action"
            out.append(main)
        return out

    # What ALTER COLUMN SET DATA TYPE takes besides the type itself: a type
    # the column's values coerce to.
    COERCIBLE = {"INT64": {"NUMERIC", "BIGNUMERIC", "FLOAT64"}, "NUMERIC": {"BIGNUMERIC", "FLOAT64"},
                 "BIGNUMERIC": {"FLOAT64"}, "DATE": {"DATETIME"}}
    STANDARD = {"INTEGER": "INT64", "FLOAT": "FLOAT64", "BOOLEAN": "BOOL"}

    def _column_change(self, key, action):
        """A column action of an ALTER TABLE as the change of the table's
        schema it commits: ("type", name, field), ("add", field), ("drop",
        name), ("rename", name, new name) or ("relax", name); None for any
        other action. A type the column's values do not coerce to is refused
        as the service refuses it; a BIGNUMERIC, which the peer keeps as
        text, is made text."""
        if isinstance(action, exp.ColumnDef) and action.args.get("kind") is not None:
            return ("add", self._field_of(action.name, action.args["kind"]))
        if isinstance(action, exp.Drop) and str(action.args.get("kind", "")).upper() == "COLUMN":
            return ("drop", action.find(exp.Column).name)
        if isinstance(action, exp.RenameColumn):
            return ("rename", action.this.name, action.args["to"].name)
        if not isinstance(action, exp.AlterColumn):
            return None
        name = action.this.name
        if action.args.get("drop") and action.args.get("allow_null"):
            return ("relax", name)
        if action.args.get("dtype") is None:
            return None
        field = self._field_of(name, action.args["dtype"])
        was = next((f for f in (self.tables.get(key) or {}).get("fields", []) if f["name"] == name), None)
        if was is not None:
            old = self.STANDARD.get(was["type"].upper(), was["type"].upper())
            if field["type"] != old and field["type"] not in self.COERCIBLE.get(old, ()):
                raise ScriptError(f"ALTER TABLE ALTER COLUMN SET DATA TYPE requires that the existing column type "
                                  f"({old}) is assignable to the new type ({field['type']})")
        if field["type"] == "BIGNUMERIC":
            action.set("dtype", exp.DataType.build("VARCHAR"))
            action.set("using", sqlglot.parse_one(f"_bq_bignumeric(CAST({qi(name)} AS VARCHAR))", read="duckdb"))
        return ("type", name, field)

    @staticmethod
    def _field_of(name: str, dtype) -> dict:
        """The schema field of a column declared `name dtype`, its type's parameters as the service shows them."""
        text = dtype.sql("bigquery").upper()
        base, _, params = text.partition("(")
        field = {"name": name, "type": SqlTranslation.STANDARD.get(base.strip(), base.strip()), "mode": "NULLABLE"}
        numbers = [p.strip() for p in params.rstrip(")").split(",") if p.strip()]
        if numbers and field["type"] in ("NUMERIC", "BIGNUMERIC"):
            field["precision"] = numbers[0]
            if len(numbers) > 1:
                field["scale"] = numbers[1]
        elif numbers and field["type"] in ("STRING", "BYTES"):
            field["maxLength"] = numbers[0]
        return field

    def _bignumeric_results(self, tree) -> frozenset:
        names = {e.alias_or_name for e in tree.selects
                 if isinstance(e.unalias(), exp.Cast) and e.unalias().to.this == exp.DataType.Type.BIGDECIMAL}
        for t in tree.find_all(exp.Table):
            names |= {f["name"] for f in (self.tables.get((self._canon(t.db), t.name)) or {}).get("fields", [])
                      if f.get("type", "").upper() == "BIGNUMERIC"}
        return frozenset(names)

    @staticmethod
    def _duck(tree) -> str:
        text = tree.sql("duckdb")
        return text.replace("DECIMAL,", "DECIMAL(38,9),").replace("DECIMAL)", "DECIMAL(38,9))")

    def _declared_types(self, tree) -> tuple[dict[str, str], tuple[str, str] | None, bool]:
        """The BigQuery types a CREATE TABLE declares by name, and the table
        an AS SELECT reads first: the peer keeps BIGNUMERIC as text, so a
        column's type is taken from its declaration, or from a BIGNUMERIC
        column of that name in the table it is selected from; and whether it
        leaves a table already there (IF NOT EXISTS)."""
        declared = {}
        if isinstance(tree.this, exp.Schema):
            for c in tree.this.expressions:
                if isinstance(c, exp.ColumnDef) and c.args.get("kind") is not None:
                    declared[c.name] = c.args["kind"].sql("bigquery").split("(")[0].upper()
        query = tree.expression
        source = query.find(exp.Table) if isinstance(query, exp.Query) else None
        return (declared, ((self._canon(source.db), source.name) if source is not None and source.db else None),
                bool(tree.args.get("exists")))

    def _table_options(self, tree):
        """(table, PARTITION BY and CLUSTER BY) of a CREATE TABLE, taken out of
        the statement: DuckDB has no use for them, the table's resource shows them."""
        table = tree.find(exp.Table)
        if str(tree.args.get("kind", "")).upper() != "TABLE" or table is None or not table.db:
            return None
        props = tree.args.get("properties")
        opts = {}
        for p in list(props.expressions) if props is not None else []:
            if isinstance(p, exp.ClusterProperty):
                opts["clustering"] = {"fields": [c.name for c in p.expressions]}
                p.pop()
            elif isinstance(p, exp.PartitionedByProperty):
                unit = p.this.args.get("unit") if p.this is not None else None
                part = {"type": (unit.name.upper() if unit is not None else "DAY")}
                cols = [c.name for c in p.find_all(exp.Column) if c.name.upper() != "_PARTITIONTIME"]
                if cols:
                    part["field"] = cols[0]
                opts["timePartitioning"] = part
                p.pop()
        if props is not None and not props.expressions:
            props.pop()
        return (self._canon(table.db), table.name), opts

    def _merge_errors(self, tree):
        """The MERGE's `INSERT … VALUES (ERROR('…'))` clauses as pre-checks,
        taken out of the statement: DuckDB evaluates every clause's values for
        every source row, so the statement itself would always fail."""
        whens = tree.args.get("whens")
        if whens is None:
            return []
        target, source, on = tree.this, tree.args["using"], tree.args["on"]
        checks, earlier = [], []
        for w in list(whens.expressions):
            if w.args.get("matched") or w.args.get("source"):
                continue
            cond = w.args.get("condition")
            then = w.args.get("then")
            err = next((f for f in then.find_all(exp.Anonymous) if f.name.upper() == "ERROR"), None) \
                if isinstance(then, exp.Insert) else None
            if err is not None:
                parts = [f"NOT EXISTS (SELECT 1 FROM {target.sql('bigquery')} WHERE {on.sql('bigquery')})"]
                if cond is not None:
                    parts.append(f"COALESCE(({cond.sql('bigquery')}), FALSE)")
                reachable = True
                for prior in earlier:
                    if prior is None:
                        reachable = False
                    else:
                        parts.append(f"NOT COALESCE(({prior.sql('bigquery')}), FALSE)")
                if reachable:
                    where = " AND ".join(parts)
                    check = sqlglot.parse_one(f"SELECT COUNT(*) FROM {source.sql('bigquery')} WHERE {where}",
                                              read="bigquery")
                    checks.append((check, err.expressions[0].name if err.expressions else ""))
                w.pop()
            earlier.append(cond)
        return checks

    # Starts only where a name starts, so that long runs of name characters
    # are not tried from every position.
    # `project.dataset.INFORMATION_SCHEMA.TABLES`, `project.dataset`.INFORMATION_SCHEMA.TABLES or unquoted.
    INFO_TABLES = re.compile(r"(?<![\w.`-])`?(?:[\w-]+\.)?(\w+)`?\.INFORMATION_SCHEMA\.TABLES`?", re.I)

    def _information_schema(self, sql: str) -> str:
        if "information_schema" not in sql.lower():
            return sql
        def tables(m) -> str:
            ds = self._canon(m.group(1))
            return (f"(SELECT '{self.project}' AS table_catalog, schema_name AS table_schema, table_name, "
                    f"'BASE TABLE' AS table_type FROM duckdb_tables() WHERE schema_name = '{ds}' "
                    f"UNION ALL SELECT '{self.project}', schema_name, view_name, 'VIEW' FROM duckdb_views() "
                    f"WHERE schema_name = '{ds}' AND NOT internal)")

        return self.INFO_TABLES.sub(tables, sql)

    @staticmethod
    def _split(sql: str) -> list[tuple[str, int, int]]:
        """Statements at the semicolons outside quotes, backquotes and
        comments, each with where it starts and ends in the script."""
        out, cur, i, quote, first, last = [], [], 0, None, None, 0
        while i < len(sql):
            c = sql[i]
            if quote:
                cur.append(c)
                if c == "\\" and quote != "`" and i + 1 < len(sql):
                    cur.append(sql[i + 1])
                    i += 1
                elif c == quote:
                    quote = None
            elif c in "'\"`":
                quote = c
                cur.append(c)
            elif c == "-" and sql.startswith("--", i) or c == "#":
                end = sql.find("\n", i)
                i = len(sql) if end < 0 else end
                continue
            elif c == ";":
                out.append(("".join(cur).strip(), first, last))
                cur, first = [], None
            else:
                cur.append(c)
            if not c.isspace() and c != ";":
                first = i if first is None else first
                last = i
            i += 1
        out.append(("".join(cur).strip(), first, last))
        return [p for p in out if p[0]]

    SCRIPT_IF = re.compile(r"IF\s+(.*?)\s+THEN\b\s*(.*)", re.I | re.S)
    SCRIPT_ASSERT = re.compile(r"ASSERT\s+(.*)\s+AS\s+'((?:[^'\\]|\\.)*)'", re.I | re.S)
    SCRIPT_RAISE = re.compile(r"RAISE\s+USING\s+MESSAGE\s*=\s*'((?:[^'\\]|\\.)*)'", re.I | re.S)

    def _units(self, pieces: list[tuple[str, int, int]]) -> list[tuple]:
        """The script's statements, each a tuple of its kind, what the kind
        needs, and last the statement's piece (text, start, end): ("sql",
        piece) (("sql", its `Stmt`s, piece) once translated),
        ("if", condition, units, piece), ("assert", condition, message,
        piece), ("raise", message, piece), ("begin", piece), ("commit",
        piece), ("rollback", piece)."""
        units, i = [], 0
        while i < len(pieces):
            p = pieces[i]
            text = p[0]
            i += 1
            word = text.split(None, 1)[0].upper()
            if m := re.fullmatch(r"(BEGIN|COMMIT|ROLLBACK)(\s+TRANSACTION)?", text, re.I):
                units.append((m.group(1).lower(), p))
                continue
            if word == "IF" and (m := self.SCRIPT_IF.fullmatch(text)):
                body, depth = [(m.group(2), p[1], p[2])] if m.group(2).strip() else [], 1
                while i < len(pieces):
                    q = pieces[i]
                    i += 1
                    if re.fullmatch(r"END\s+IF", q[0], re.I):
                        depth -= 1
                        if depth == 0:
                            break
                    elif q[0].split(None, 1)[0].upper() == "IF":
                        depth += 1
                    body.append(q)
                units.append(("if", m.group(1), self._units(body), p))
            elif word == "ASSERT" and (m := self.SCRIPT_ASSERT.fullmatch(text)):
                units.append(("assert", m.group(1), unescape(m.group(2)), p))
            elif word == "RAISE" and (m := self.SCRIPT_RAISE.fullmatch(text)):
                units.append(("raise", unescape(m.group(1)), p))
            else:
                units.append(("sql", p))
        return units

    def _translated(self, units):
        return [("sql", self._translate(u[1][0]), u[1]) if u[0] == "sql" else
                ("if", u[1], self._translated(u[2]), u[3]) if u[0] == "if" else u for u in units]
