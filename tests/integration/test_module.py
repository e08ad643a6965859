"""The host module: its attributes, its exceptions, how it converts arguments,
and the interpreter lock around engine calls."""
import importlib.util
import inspect
import json
import os
import subprocess
import sys
import textwrap
import urllib.parse

import pytest

import _quarry

ATTRIBUTES = ["request_stop", "transfer", "transfer_many", "read", "read_schema", "PgRead",
              "LockedError", "__version__"]

LOCKED_DOC = (
    "Another quarry run already holds this destination table.\n"
    "\n"
    "A subclass of RuntimeError, so `except RuntimeError` keeps working — but a\n"
    "scheduler that wants to back off can branch on THIS instead of matching the\n"
    "message, which is the whole reason the engine keeps `locked` as its own error\n"
    "variant. Raised at prepare, before a row moves: the destination is untouched.")

MODE_MESSAGE = "mode must be 'replace', 'append', 'merge' or 'log_based' (got '{}')"
SLOTS_MESSAGE = 'slots must be an int or "auto"'
SLOTS_BULK = 'slots applies to mode="log_based" only — bulk modes already parallelize through `parallel`'

# Routes with a source that is not part of this build refuse at the source.
PG = "postgres://quarry@127.0.0.1:1/db"
# Arguments the binding accepts reach the postgres route, which cannot reach PG's server.
UNREACHABLE = "connect: postgres source: "
# The change capture's road: the destination is connected first.
UNREACHABLE_LOG = "connect: postgres destination: "


def test_attributes_in_order_and_version():
    names = [k for k in vars(_quarry) if k in ATTRIBUTES]
    assert names == ATTRIBUTES
    assert [k for k in vars(_quarry) if not k.startswith("__")] == ATTRIBUTES[:-1]
    assert _quarry.__version__ == "0.61.0"
    assert _quarry.__doc__ == ""


def test_function_signatures_and_docs():
    sig = inspect.signature(_quarry.transfer)
    assert list(sig.parameters)[:3] == ["src", "dst", "table"]
    assert sig.parameters["mode"].default == "replace"
    assert sig.parameters["durable"].default is True
    assert all(p.kind == p.KEYWORD_ONLY for p in list(sig.parameters.values())[3:])
    many = inspect.signature(_quarry.transfer_many)
    assert list(many.parameters)[:5] == ["src", "dst", "tables", "schema", "specs"]
    assert _quarry.transfer_many.__doc__.splitlines()[0].startswith("Multi-table run.")
    assert len(_quarry.transfer_many.__doc__.splitlines()) == 4
    assert str(inspect.signature(_quarry.read_schema)) == "(src, table)"
    assert _quarry.request_stop.__doc__.startswith("Ask a running transfer to stop at its next safe point.")
    assert str(inspect.signature(_quarry.request_stop)) == "()"


def test_locked_error_is_one_runtime_error_subclass():
    err = _quarry.LockedError
    assert issubclass(err, RuntimeError)
    assert err.__module__ == "_quarry" and err.__name__ == "LockedError"
    assert err.__doc__ == LOCKED_DOC
    # A second module object of the same extension adds the same type.
    spec = importlib.util.find_spec("_quarry")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _quarry
    assert again.LockedError is err
    assert again.PgRead is _quarry.PgRead
    with pytest.raises(TypeError):
        _quarry.PgRead()


@pytest.fixture(scope="module")
def error_db(pg):
    """A database whose tables provoke each kind of engine error."""
    pg.create_database("error_kinds")
    for stmt in (
        "CREATE TABLE orders (id bigint PRIMARY KEY, note text)",
        "INSERT INTO orders SELECT g, 'note ' || g FROM generate_series(1, 10) g",
        "CREATE TABLE typed (id bigint PRIMARY KEY, note integer)",
        # The staging table of a replace run into "held" that is still going.
        'CREATE TABLE "held_0tpzn6orfppezvh__quarry_staging" ()',
    ):
        pg.execute(stmt, db="error_kinds")
    return pg.url(db="error_kinds"), pg.passwords["quarry"]


@pytest.mark.parametrize("case,exc,prefix", [
    ("locked", "LockedError", "locked: public.held: another quarry run is already loading this table"),
    ("connect", RuntimeError, "connect: postgres source: "),
    ("transfer", RuntimeError, "transfer: append insert: "),
    ("invalid", ValueError, "probing missing: "),
])
def test_engine_errors_become_host_exceptions(error_db, case, exc, prefix):
    url, password = error_db
    exc = _quarry.LockedError if exc == "LockedError" else exc
    args, kw = {
        "locked": ((url, url, "orders"), {"dest_table": "held"}),
        "connect": ((url.replace(password, "wrong"), url, "orders"), {}),
        "transfer": ((url, url, "orders"), {"dest_table": "typed", "mode": "append"}),
        "invalid": ((url, url, "missing"), {}),
    }[case]
    with pytest.raises(exc) as info:
        _quarry.transfer(*args, **kw)
    assert type(info.value) is exc
    assert len(info.value.args) == 1 and info.value.args[0].startswith(prefix), info.value.args
    assert info.value.__cause__ is None
    assert password not in str(info.value)


def test_engine_refusals_arrive_as_value_errors_with_the_bare_message():
    with pytest.raises(ValueError) as info:
        _quarry.transfer("s3://bucket/key", PG, "t")
    assert type(info.value) is ValueError
    assert str(info.value).startswith("unsupported route s3:// → postgres:// (supported: postgres→postgres, ")
    with pytest.raises(RuntimeError, match="^" + UNREACHABLE):
        _quarry.transfer(PG, PG, "t")
    with pytest.raises(ValueError, match="^parallel must be at least 1$"):
        _quarry.transfer(PG, PG, "t", parallel=0)


@pytest.mark.parametrize("src,advice", [
    ("gsheets://admin:plainpw@[bad/x", False),
    ("github+api://admin@[::1/r", False),
    ("gsheets://admin:pl/inpw@[bad/x", True),
    ("gsheets://admin:p@ss@[bad/x", True),
])
def test_bad_url_advice_only_for_passwords_holding_url_syntax(src, advice):
    with pytest.raises(ValueError) as info:
        _quarry.transfer(src, PG, "t")
    assert ("percent-encode the password" in str(info.value)) is advice, str(info.value)


def call(fn, *args, **kwargs):
    """The exception a call raises, as (type, text)."""
    try:
        fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)
    return None, None


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"mode": "Replace"}, ValueError, "invalid input: " + MODE_MESSAGE.format("Replace")),
    ({"mode": "log-based"}, ValueError, "invalid input: " + MODE_MESSAGE.format("log-based")),
    ({"mode": None}, TypeError, None),
    ({"slots": -1}, ValueError, SLOTS_MESSAGE),
    ({"slots": 2.0}, ValueError, SLOTS_MESSAGE),
    ({"slots": "4"}, ValueError, SLOTS_MESSAGE),
    ({"slots": "automatic"}, ValueError, SLOTS_MESSAGE),
    ({"slots": 2 ** 64}, ValueError, SLOTS_MESSAGE),
    ({"slots": 4}, ValueError, 'slots applies to mode="log_based" only — bulk modes already parallelize through `parallel`'),
    ({"slots": True}, ValueError, 'slots applies to mode="log_based" only — bulk modes already parallelize through `parallel`'),
    ({"slots": "auto"}, ValueError, SLOTS_BULK),
    ({"slots": "AUTO"}, ValueError, SLOTS_BULK),
    ({"slots": "aUtO", "mode": "log_based"}, RuntimeError, UNREACHABLE_LOG),
    ({"slots": 2, "mode": "log_based"}, ValueError, "slots needs a multi-table log_based run — one table cannot be split across replication slots"),
    ({"slots": None}, RuntimeError, UNREACHABLE),
    ({"parallel": -1}, OverflowError, None),
    ({"parallel": 2 ** 64}, OverflowError, None),
    ({"parallel": "4"}, TypeError, None),
    ({"parallel": 2.0}, TypeError, None),
    ({"chunk_bytes": -5}, OverflowError, None),
    ({"durable": None}, TypeError, None),
    ({"durable": 1}, TypeError, None),
    ({"changelog": None}, TypeError, None),
    ({"dest_table": b"t"}, TypeError, None),
    ({"partition_by_per_table": {"a": 1}}, TypeError, None),
    ({"partition_by_per_table": {1: "a"}}, TypeError, None),
    ({"order_by_per_table": ["a"]}, TypeError, None),
    ({"partition_by_per_table": None, "order_by_per_table": {"a": "b"}}, ValueError,
     "order_by_per_table only applies to change logs: mode='log_based' with changelog=True, into ClickHouse and "
     "BigQuery destinations — pass changelog=True, or leave it out"),
    ({"partition_by_per_table": None}, RuntimeError, UNREACHABLE),
    ({"engine": "MergeTree"}, ValueError, "engine/order_by/on_cluster only apply to ClickHouse destinations"),
    ({"bogus": 1}, TypeError, None),
])
def test_transfer_argument_conversion(kwargs, exc, text):
    got_type, got_text = call(_quarry.transfer, PG, PG, "t", **kwargs)
    assert got_type is exc, got_text
    if text in (UNREACHABLE, UNREACHABLE_LOG):
        assert got_text.startswith(text), got_text
    elif text is not None:
        assert got_text == text
    if exc is TypeError or exc is OverflowError:
        assert got_text  # the binding names what it refused


SETTING = " — {} is an environment setting, not an argument: set it in the environment before the call"


NO_DEST_TABLE = (" — transfer_many takes no dest_table: each table keeps its source name at the destination "
                 "(sales.customers lands in sales.customers, orders where transfer would put it); to load a table "
                 "under another name, call transfer(src, dst, table, dest_table=...) for it")


# An unknown keyword stays the TypeError the host raises for one, and says
# what the caller likely meant: the setting it names, or the argument it is
# a slip or another name for. No value given is ever shown.
@pytest.mark.parametrize("fn, kwargs, text", [
    ("transfer", {"follow_secs": 600},
     "'follow_secs' is an invalid keyword argument for transfer()" + SETTING.format("QUARRY_FOLLOW_SECS")),
    ("transfer", {"LEASE_TTL_SECS": 60},
     "'LEASE_TTL_SECS' is an invalid keyword argument for transfer()" + SETTING.format("QUARRY_LEASE_TTL_SECS")),
    ("transfer", {"QUARRY_MEM_BUDGET": "1G"},
     "'QUARRY_MEM_BUDGET' is an invalid keyword argument for transfer()" + SETTING.format("QUARRY_MEM_BUDGET")),
    ("transfer", {"aws_secret_access_key": "hunter2-secret"},
     "'aws_secret_access_key' is an invalid keyword argument for transfer()" +
     SETTING.format("AWS_SECRET_ACCESS_KEY")),
    ("transfer", {"destination_table": "x"},
     "'destination_table' is an invalid keyword argument for transfer() — did you mean dest_table?"),
    ("transfer", {"target_table": "x"},
     "'target_table' is an invalid keyword argument for transfer() — did you mean dest_table?"),
    ("transfer", {"curser": "id"}, "'curser' is an invalid keyword argument for transfer() — did you mean cursor?"),
    ("transfer", {"paralel": 4}, "'paralel' is an invalid keyword argument for transfer() — did you mean parallel?"),
    ("transfer", {"Mode": "append"}, "'Mode' is an invalid keyword argument for transfer() — did you mean mode?"),
    ("transfer", {"dest": "x"}, "'dest' is an invalid keyword argument for transfer() — did you mean dst?"),
    ("transfer", {"bogus": 1}, "'bogus' is an invalid keyword argument for transfer()"),
    ("transfer", {"mode": "log_based", "follow": True}, "'follow' is an invalid keyword argument for transfer()"),
    # transfer_many has no dest_table: it says why, under any of its names.
    ("transfer_many", {"tables": ["a"], "dest_table": "x"},
     "'dest_table' is an invalid keyword argument for transfer_many()" + NO_DEST_TABLE),
    ("transfer_many", {"tables": ["a"], "destination_table": "x"},
     "'destination_table' is an invalid keyword argument for transfer_many()" + NO_DEST_TABLE),
    ("transfer_many", {"tables": ["a"], "Target_Table": "x"},
     "'Target_Table' is an invalid keyword argument for transfer_many()" + NO_DEST_TABLE),
    ("transfer_many", {"tables": ["a"], "follow_secs": 600},
     "'follow_secs' is an invalid keyword argument for transfer_many()" + SETTING.format("QUARRY_FOLLOW_SECS")),
    ("read", {"batch_bytes": 1 << 20},
     "'batch_bytes' is an invalid keyword argument for read()" + SETTING.format("QUARRY_BATCH_BYTES")),
    ("read", {"colums": ["a"]}, "'colums' is an invalid keyword argument for read() — did you mean columns?"),
    ("read_schema", {"tabel": "t"}, "'tabel' is an invalid keyword argument for read_schema() — did you mean table?"),
    # A long name is shown by its start only.
    ("transfer", {"y" * 40: 1}, "'" + "y" * 40 + "' is an invalid keyword argument for transfer()"),
    ("transfer", {"paralel" + "l" * 34: 1}, "'paralel" + "l" * 33 + "…' is an invalid keyword argument for transfer()"),
    ("read", {"é" * 41: 1}, "'" + "é" * 40 + "…' is an invalid keyword argument for read()"),
])
def test_an_unknown_keyword_says_what_was_meant(fn, kwargs, text):
    args = {"transfer": (PG, PG, "t"), "transfer_many": (PG, PG), "read": (PG, "t"), "read_schema": (PG,)}[fn]
    assert call(getattr(_quarry, fn), *args, **kwargs) == (TypeError, text)


LONG_KEYWORD = "'" + "k" * 40 + "…' is an invalid keyword argument for {}()"


@pytest.mark.parametrize("fn, args", [("transfer", (PG, PG, "t")), ("transfer_many", (PG, PG))])
def test_a_keyword_of_any_length_is_refused_at_once(fn, args):
    """A keyword far longer than any name it could be a slip of is not
    searched for: 1 MB is refused at once, and 20 MB under a 3 GiB
    address-space limit too, in a child whose abort would show as a signal."""
    assert call(getattr(_quarry, fn), *args, **{"k" * 1_000_000: 1}) == (TypeError, LONG_KEYWORD.format(fn))
    out = run_python(f"""
        import json, resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
        import _quarry
        try:
            _quarry.{fn}(*{args!r}, **{{"k" * 20_000_000: 1}})
        except Exception as e:
            print(json.dumps([type(e).__name__, str(e)]))
    """)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == ["TypeError", LONG_KEYWORD.format(fn)]


def test_transfer_positional_and_required_arguments():
    assert call(_quarry.transfer, PG, PG)[0] is TypeError
    assert call(_quarry.transfer, PG, PG, None)[0] is TypeError
    assert call(_quarry.transfer, PG, PG, "t", "dest")[0] is TypeError
    kind, text = call(_quarry.transfer, src=PG, dst=PG, table="t")
    assert kind is RuntimeError and text.startswith(UNREACHABLE), text
    # The first refused argument in signature order is the one reported.
    kind, text = call(_quarry.transfer, PG, PG, "t", parallel="x", mode="bad", slots="bad")
    assert kind is TypeError and "parallel" in text
    kind, text = call(_quarry.transfer, PG, PG, "t", mode="bad", slots="bad")
    assert (kind, text) == (ValueError, "invalid input: " + MODE_MESSAGE.format("bad"))


def test_transfer_many_argument_conversion():
    many = _quarry.transfer_many
    assert call(many, PG, PG, tables="orders")[0] is TypeError
    assert call(many, PG, PG, tables=["a", 1])[0] is TypeError
    kind, text = call(many, PG, PG, tables=("a", "b"))
    assert kind is RuntimeError and text.startswith(UNREACHABLE)
    assert call(many, PG, PG, specs="orders")[0] is TypeError
    assert call(many, PG, PG, specs=[["a", "replace"]])[0] is TypeError
    assert call(many, PG, PG, specs=[("a", "replace", "x")])[0] is TypeError
    assert call(many, PG, PG, specs=[("a", "append"), ("b", "bogus"), ("c", "nope")]) == (
        ValueError, "table b: invalid input: " + MODE_MESSAGE.format("bogus"))
    # The call's mode is reported before any per-table mode, and slots after both.
    assert call(many, PG, PG, specs=[("b", "bogus")], mode="x", slots="x") == (
        ValueError, "invalid input: " + MODE_MESSAGE.format("x"))
    assert call(many, PG, PG, specs=[("b", "append")], slots="x") == (ValueError, SLOTS_MESSAGE)
    # An empty specs list runs transfer_tables, whose refusal comes back after the call.
    assert call(many, PG, PG, specs=[]) == (ValueError, "tables list is empty")
    # Two ways of naming the tables would run one of them only: refused before anything connects.
    for given, kwargs in [("tables and schema", {"tables": ["a"], "schema": "s"}),
                          ("tables and specs", {"tables": [], "specs": [("a", "replace")]}),
                          ("schema and specs", {"schema": "s", "specs": []}),
                          ("tables, schema and specs", {"tables": ["a"], "schema": "s", "specs": []})]:
        assert call(many, PG, PG, **kwargs) == (
            ValueError, "transfer_many takes one of tables, schema or specs — got " + given)
    assert call(many, PG, PG, tables=["a"], slots=3) == (
        ValueError, 'slots applies to mode="log_based" only — bulk modes already parallelize through `parallel`')
    assert call(many, PG, PG, schema="public", mode="log_based") == (
        ValueError, "log_based over a whole schema isn't supported yet — pass the tables explicitly "
                    "(tables=[…] shares ONE replication slot)")
    assert call(many, PG, PG, dest_table="x")[0] is TypeError


MY = "mysql://u@127.0.0.1:1/db"
CH = "clickhouse://u@127.0.0.1:1/db"
BQ = "bigquery://project/dataset"
DURABLE = ("durable=False only applies to mode='replace' and mode='log_based' into PostgreSQL destinations, where it "
           "makes the new table unlogged — leave it out here")
CHANGE_LOGS = ("only apply to change logs: mode='log_based' with changelog=True, into ClickHouse and BigQuery "
               "destinations — pass changelog=True, or leave them out")
TABLE_OPTIONS = "engine/order_by/on_cluster only apply to ClickHouse destinations"
CURSOR = ("cursor only applies to mode='replace', mode='append' and mode='merge': an append or a merge keeps the "
          "watermark of its cursor to resume from, a replace keeps none; a log_based call follows the source's "
          "change log instead — leave it out here")


# An option that would do nothing where the call goes is refused before
# anything connects; where it does something the call goes on to connect.
@pytest.mark.parametrize("fn, dst, kwargs, exc, text", [
    ("transfer", MY, {"durable": False}, ValueError, DURABLE),
    ("transfer", CH, {"durable": False}, ValueError, DURABLE),
    ("transfer", MY, {"durable": False, "mode": "log_based"}, ValueError, DURABLE),
    ("transfer", PG, {"durable": False, "mode": "append", "cursor": "id"}, ValueError, DURABLE),
    ("transfer", PG, {"durable": False, "mode": "merge", "cursor": "id"}, ValueError, DURABLE),
    ("transfer", PG, {"durable": False}, RuntimeError, UNREACHABLE),
    ("transfer", PG, {"durable": False, "mode": "log_based"}, RuntimeError, UNREACHABLE_LOG),
    ("transfer", CH, {"partition_by": "d"}, ValueError,
     "partition_by only applies to change logs: mode='log_based' with changelog=True, into ClickHouse and BigQuery "
     "destinations — pass changelog=True, or leave it out"),
    ("transfer", CH, {"partition_by": "d", "mode": "log_based"}, ValueError,
     "partition_by only applies to change logs: mode='log_based' with changelog=True, into ClickHouse and BigQuery "
     "destinations — pass changelog=True, or leave it out"),
    ("transfer_many", CH, {"tables": ["a"], "mode": "log_based", "partition_by_per_table": {"a": "d"},
                           "order_by_per_table": {"a": "id"}}, ValueError,
     "partition_by_per_table and order_by_per_table " + CHANGE_LOGS),
    ("transfer", CH, {"changelog": True}, ValueError,
     "changelog=True only applies to mode='log_based', into ClickHouse and BigQuery destinations — leave it out here"),
    ("transfer", CH, {"changelog": True, "mode": "append", "cursor": "id"}, ValueError,
     "changelog=True only applies to mode='log_based', into ClickHouse and BigQuery destinations — leave it out here"),
    ("transfer", MY, {"order_by": "id", "mode": "log_based"}, ValueError, TABLE_OPTIONS),
    ("transfer", PG, {"engine": "MergeTree", "mode": "log_based"}, ValueError, TABLE_OPTIONS),
    ("transfer", BQ, {"order_by": "id", "mode": "log_based"}, ValueError, TABLE_OPTIONS),
    ("transfer", BQ, {"on_cluster": "c", "mode": "log_based", "changelog": True}, ValueError, TABLE_OPTIONS),
    ("transfer_many", PG, {"schema": "public", "slots": 2}, ValueError, SLOTS_BULK),
    ("transfer_many", PG, {"tables": ["a"], "slots": "auto"}, ValueError, SLOTS_BULK),
    ("transfer_many", PG, {"specs": [("a", "replace"), ("b", "append")], "slots": 2}, ValueError, SLOTS_BULK),
    ("transfer", PG, {"cursor": "id", "mode": "log_based"}, ValueError, CURSOR),
    ("transfer", MY, {"cursor": "no_such_column", "mode": "log_based"}, ValueError, CURSOR),
    ("transfer_many", PG, {"tables": ["a", "b"], "cursor": "id", "mode": "log_based"}, ValueError, CURSOR),
    ("transfer_many", PG, {"specs": [("a", "log_based"), ("b", "log_based")], "cursor": "id"}, ValueError, CURSOR),
    ("transfer", PG, {"cursor": "id", "mode": "append"}, RuntimeError, UNREACHABLE),
    # In a call of several modes, an option some table uses is that table's.
    ("transfer_many", PG, {"specs": [("a", "append"), ("b", "log_based")], "cursor": "id"}, RuntimeError,
     UNREACHABLE),
    ("transfer_many", PG, {"specs": [("a", "append"), ("b", "replace")], "durable": False, "cursor": "id"},
     RuntimeError, UNREACHABLE),
    ("transfer_many", PG, {"specs": [("a", "replace"), ("b", "log_based")], "slots": 2}, RuntimeError, UNREACHABLE),
])
def test_options_that_would_do_nothing_are_refused(fn, dst, kwargs, exc, text):
    args = (PG, dst) if fn == "transfer_many" else (PG, dst, "t")
    got_type, got_text = call(getattr(_quarry, fn), *args, **kwargs)
    assert got_type is exc, got_text
    if exc is ValueError:
        assert got_text == text
    else:
        assert got_text.startswith(text), got_text


def test_read_functions_convert_and_refuse():
    assert call(_quarry.read, PG, columns="a")[0] is TypeError
    assert call(_quarry.read, PG, materialize=None)[0] is TypeError
    assert call(_quarry.read, PG, "t", "c")[0] is TypeError
    kind, text = call(_quarry.read, PG)
    assert kind is RuntimeError and text.startswith(UNREACHABLE)
    assert call(_quarry.read_schema, PG)[0] is TypeError
    kind, text = call(_quarry.read_schema, PG, "t")
    assert kind is RuntimeError and text.startswith(UNREACHABLE)


def test_request_stop():
    assert _quarry.request_stop() is None
    assert _quarry.request_stop() is None
    with pytest.raises(TypeError):
        _quarry.request_stop(1)


def run_python(script, env_extra=None, timeout=60):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(_quarry.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env, capture_output=True,
                          text=True, timeout=timeout)


def test_import_starts_no_thread():
    out = run_python("""
        import os
        before = len(os.listdir("/proc/self/task"))
        import _quarry
        print(before, len(os.listdir("/proc/self/task")))
    """)
    before, after = out.stdout.split()
    assert before == after, out.stderr


def test_engine_calls_release_the_interpreter_lock():
    """A call that blocks in the engine lets other Python threads run.

    Standard error is a pipe filled to the brim, so the engine's "[plan]" line
    (QUARRY_DEBUG) blocks the call until another thread drains the pipe: if
    the call held the lock, that thread could never run and the child would
    hang until the time limit.
    """
    script = """
        import json, os, threading, time
        import _quarry

        r, w = os.pipe()
        os.set_blocking(w, False)
        try:
            while True:
                os.write(w, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(w, True)
        os.dup2(w, 2)

        state = {"in_call": False}
        seen = {}

        def helper():
            time.sleep(0.5)
            seen["call_still_running"] = state["in_call"]
            t0 = time.monotonic()
            _quarry.request_stop()
            seen["request_stop_s"] = time.monotonic() - t0
            os.set_blocking(r, False)
            drained = b""
            while b"[plan]" not in drained:
                try:
                    drained += os.read(r, 65536)
                except BlockingIOError:
                    time.sleep(0.01)
            seen["plan_line"] = True

        t = threading.Thread(target=helper)
        t.start()
        state["in_call"] = True
        try:
            _quarry.transfer("postgres://127.0.0.1:1/db", "postgres://127.0.0.1:1/db", "t", parallel=2)
        except Exception as e:
            seen["error"] = type(e).__name__
        state["in_call"] = False
        t.join()
        print(json.dumps(seen))
    """
    try:
        out = run_python(script, {"QUARRY_DEBUG": "1", "QUARRY_PROGRESS": "0"}, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the engine call kept the interpreter lock: the draining thread never ran")
    seen = json.loads(out.stdout)
    assert seen["call_still_running"] is True
    assert seen["plan_line"] is True
    assert seen["request_stop_s"] < 0.5
    assert seen["error"] in ("ValueError", "RuntimeError")


# (source, destination, environment, the secret that must not show)
HOSTILE = [
    ("postgres://admin:Tr0ub4dor%26x@db.example.com/app", PG, {}, "Tr0ub4dor"),
    ("admin:Tr0ub4dor3@db.example.com:5432/app", PG, {}, "Tr0ub4dor3"),
    ("admin:Tr0ub:4dor@3@db.example.com/app", PG, {}, "Tr0ub:4dor@3"),
    (PG, "admin:Tr0ub4dor3@db.example.com:5432/app", {}, "Tr0ub4dor3"),
    ("adm:Tr0ub4dor3://x@h/db", PG, {}, "Tr0ub4dor3"),
    ("postgres://admin:Tr0ub4dor3@[::1/db", "s3://b", {}, "Tr0ub4dor3"),
    ("gsheets://admin:Tr0ub4dor3@[bad/x", PG, {}, "Tr0ub4dor3"),
    ("gsheets://admin:Tr0ub/4dor3@x/y", PG, {}, "Tr0ub/4dor3"),
    ("github://admin:Tr0ub4dor3@/repo", PG, {}, "Tr0ub4dor3"),
    ("github+api://admin:Tr0ub%404dor3@[::1/r", PG, {}, "Tr0ub@4dor3"),
    ("gsheets://sheet", PG, {"QUARRY_SHEETS_URL": "https://svc:Tr0ub4dor3@127.0.0.1:1"}, "Tr0ub4dor3"),
    ("github://o/r", PG, {"QUARRY_GITHUB_RAW_URL": "http://svc:Tr0ub4dor3@example.com"}, "Tr0ub4dor3"),
    ("github+api://o/r", PG, {"QUARRY_GITHUB_API_URL": "ftp://svc:Tr0ub4dor3@h"}, "Tr0ub4dor3"),
    ("github+api://o/r", PG, {"QUARRY_GITHUB_API_URL": "https://svc:Tr0ub4dor3@[zz"}, "Tr0ub4dor3"),
]


@pytest.mark.parametrize("src,dst,env,secret", HOSTILE)
def test_no_message_carries_a_password(monkeypatch, src, dst, env, secret):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    for kwargs in ({}, {"mode": "append"}, {"mode": "log_based"}, {"parallel": 0}):
        kind, text = call(_quarry.transfer, src, dst, "orders", **kwargs)
        assert kind is not None
        for shown in (secret, urllib.parse.quote(secret, safe="")):
            assert shown not in text, text
