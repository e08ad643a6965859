// The CPython extension module `_quarry`: multi-phase initialisation whose
// exec step adds, in this order, request_stop, transfer, transfer_many, read,
// read_schema, the class PgRead, the exception LockedError and __version__.
// Nothing else runs at import: no thread starts, no file or variable is read.
//
// No C++ exception leaves a host function (guarded): one that reached the
// host would end the process.
//
// Every engine call follows one rule: convert and check every argument with
// the interpreter lock held, then run the engine through engine_call (the
// engine on a thread of its own, the calling thread waiting with the lock
// released and looking at signals between short waits, so Ctrl-C cancels the
// run), then build the result or raise. No host object is touched while the
// lock is released, so other host threads run meanwhile (request_stop among
// them).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/capsule.h"
#include "binding/engine_call.h"
#include "binding/errors.h"
#include "binding/py.h"
#include "core/api/engine.h"
#include "core/api/read.h"
#include "core/api/read_impl.h"
#include "core/common/error.h"
#include "core/common/options.h"
#include "core/common/shutdown.h"

namespace quarry::binding {

namespace {

// The call's mode text; a text that is not a mode raises ValueError with the
// refusal's display text ("invalid input: mode must be …"), prefix included.
Mode mode_arg(const std::string& text, const char* table = nullptr) {
    // The refusal is caught here and not left to guarded, because to_py gives an InvalidInput
    // error as its bare message, without the "invalid input: " prefix.
    try {
        return parse_mode(text);
    } catch (const Error& e) {
        // For a spec of table "orders" the text becomes "table orders: invalid input: mode must be
        // …", so the caller can tell which of several modes was refused.
        const std::string message = table == nullptr ? e.display() : "table " + std::string(table) + ": " + e.display();
        PyErr_SetObject(PyExc_ValueError, to_str(message).get());
        // The exception is already set; guarded catches PyErrorSet and returns null without
        // touching it.
        throw PyErrorSet{};
    }
}

// The options shared by transfer and transfer_many, converted in signature order.
struct CommonArgs {
    // Every field is a borrowed reference written by the argument parser, valid as long as the
    // call's args and kwargs. Null means the caller left the argument out, which is different from
    // passing None.
    PyObject* parallel = nullptr;
    PyObject* cursor = nullptr;
    PyObject* chunk_bytes = nullptr;
    PyObject* durable = nullptr;
    // Kept apart from the other options: fill_options returns its text and the caller parses it
    // with mode_arg.
    PyObject* mode = nullptr;
    PyObject* engine = nullptr;
    PyObject* order_by = nullptr;
    PyObject* on_cluster = nullptr;
    PyObject* partition_by = nullptr;
    PyObject* partition_by_per_table = nullptr;
    PyObject* order_by_per_table = nullptr;
    PyObject* changelog = nullptr;
    // Not read by fill_options; the callers hand it to set_slots once the modes are parsed.
    PyObject* slots = nullptr;
};

// Fills `opts` from the common arguments (`mode` stays for the caller to
// parse) and returns the mode text.
std::string fill_options(const char* fn, const CommonArgs& a, TransferOptions& opts) {
    // The order of these conversions decides which of several bad arguments is reported, so moving
    // a line changes the error a caller sees.
    opts.parallel = opt_count_arg(fn, "parallel", a.parallel);
    opts.cursor = opt_text_arg(fn, "cursor", a.cursor);
    opts.chunk_bytes = opt_count_arg(fn, "chunk_bytes", a.chunk_bytes);
    // The last argument is the value for an omitted flag: true for durable, false for changelog.
    // The signatures in the docstrings repeat these defaults and must change with them.
    opts.durable = bool_arg(fn, "durable", a.durable, true);
    // Only the type is dealt with here. Whether the text names a mode is checked after
    // fill_options returns, so a bad changelog is reported before an unknown mode.
    std::string mode = a.mode == nullptr ? std::string("replace") : text_arg(fn, "mode", a.mode);
    opts.engine = opt_text_arg(fn, "engine", a.engine);
    opts.order_by = opt_text_arg(fn, "order_by", a.order_by);
    opts.on_cluster = opt_text_arg(fn, "on_cluster", a.on_cluster);
    opts.partition_by = opt_text_arg(fn, "partition_by", a.partition_by);
    opts.partition_by_per_table = map_arg(fn, "partition_by_per_table", a.partition_by_per_table);
    opts.order_by_per_table = map_arg(fn, "order_by_per_table", a.order_by_per_table);
    opts.changelog = bool_arg(fn, "changelog", a.changelog, false);
    return mode;
}

void set_slots(PyObject* slots, TransferOptions& opts) {
    // One host argument carries two settings, a count and an automatic flag, and both are stored
    // so that neither keeps a stale value.
    const Slots s = split_slots(slots);
    opts.slots = s.count;
    opts.slots_auto = s.is_auto;
}

PyObject* py_request_stop(PyObject* /*module*/, PyObject* /*unused*/) {
    return guarded([]() -> PyObject* {
        // Called directly on the calling thread and not through engine_call, so no engine thread
        // is started and the function does not wait for a run to end.
        shutdown::request_stop();
        Py_RETURN_NONE;
    });
}

PyObject* py_transfer(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    // Names, format letters and output pointers pair up by position: three required arguments,
    // then fourteen that are keyword-only after `$`. A new option needs an entry at the same place
    // in all three, and in the signature of kTransferDoc. The closing null ends the list.
    static const char* kwlist[] = {"src",
                                   "dst",
                                   "table",
                                   "dest_table",
                                   "parallel",
                                   "cursor",
                                   "chunk_bytes",
                                   "durable",
                                   "mode",
                                   "engine",
                                   "order_by",
                                   "on_cluster",
                                   "partition_by",
                                   "partition_by_per_table",
                                   "order_by_per_table",
                                   "changelog",
                                   "slots",
                                   nullptr};
    // The parser writes only the arguments it was given, so these must start as null for the
    // converters to recognise an omitted one.
    PyObject* src = nullptr;
    PyObject* dst = nullptr;
    PyObject* table = nullptr;
    PyObject* dest_table = nullptr;
    CommonArgs a;
    return guarded([&]() -> PyObject* {
        // keywords_known goes first, so its refusal of an unknown name comes before the parser's
        // own complaint.
        if (!keywords_known("transfer", kwlist, kwargs) ||
            !PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOOOOOOOOOOOOO:transfer", const_cast<char**>(kwlist),
                                         &src, &dst, &table, &dest_table, &a.parallel, &a.cursor, &a.chunk_bytes,
                                         &a.durable, &a.mode, &a.engine, &a.order_by, &a.on_cluster, &a.partition_by,
                                         &a.partition_by_per_table, &a.order_by_per_table, &a.changelog, &a.slots)) {
            return nullptr;
        }
        // The texts are copied into C++ strings while the lock is held, because the engine thread
        // may not touch the host objects they came from.
        const std::string src_url = text_arg("transfer", "src", src);
        const std::string dst_url = text_arg("transfer", "dst", dst);
        const std::string table_name = text_arg("transfer", "table", table);
        TransferOptions opts;
        opts.dest_table = opt_text_arg("transfer", "dest_table", dest_table);
        const std::string mode = fill_options("transfer", a, opts);
        // Parsed before the slots are split, so with both wrong it is the mode that is reported.
        opts.mode = mode_arg(mode);
        set_slots(a.slots, opts);

        // Capturing the locals by reference is sound because engine_call joins the engine thread
        // before it returns, also when a signal cancels the run.
        const auto report = engine_call(
            [&](const platform::CancelToken& cancel) { return transfer(src_url, dst_url, table_name, opts, cancel); });
        // No report means that engine_call has already set the exception; null passes it on.
        if (!report) return nullptr;
        // The result is the tuple (rows, elapsed_ms, parallel). "K" reads an unsigned long long
        // from the variable arguments, and the casts make each value exactly that wide whatever
        // its type in the report.
        return Py_BuildValue("(KKK)", static_cast<unsigned long long>(report->rows),
                             static_cast<unsigned long long>(report->elapsed_ms),
                             static_cast<unsigned long long>(report->parallel));
    });
}

// Called after the engine thread is joined and with the lock held, since it builds host objects. A
// failed table becomes a row with its error text, a successful one a row with None.
PyObject* multi_result(const MultiReport& report) {
    PyRef list = checked(PyList_New(0));
    for (const TableResult& t : report.tables) {
        // Both branches yield an owned reference, None included, because the "N" below consumes
        // one.
        PyRef error = t.error ? to_str(*t.error) : PyRef(Py_NewRef(Py_None));
        // "N" takes over the reference it is given and release() gives it up, so each string ends
        // with one owner. With "O" the tuple would add its own reference and the released one
        // would leak.
        PyRef row = checked(Py_BuildValue("(NKKKN)", to_str(t.table).release(), static_cast<unsigned long long>(t.rows),
                                          static_cast<unsigned long long>(t.elapsed_ms),
                                          static_cast<unsigned long long>(t.parallel), error.release()));
        // PyList_Append takes a reference of its own, so `row` still drops its one at the end of
        // the pass. On failure the throw lets the PyRefs release the partial list.
        if (PyList_Append(list.get(), row.get()) < 0) throw PyErrorSet{};
    }
    // The list moves into the result tuple (elapsed_ms, budget, rows). Null from here goes through
    // guarded unchanged, with the exception that Py_BuildValue set.
    return Py_BuildValue("(KKN)", static_cast<unsigned long long>(report.elapsed_ms),
                         static_cast<unsigned long long>(report.budget), list.release());
}

PyObject* py_transfer_many(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    // The same pairing by position as in py_transfer: two required arguments, then sixteen
    // keyword-only ones, of which the first three select the tables and the other thirteen fill
    // CommonArgs.
    static const char* kwlist[] = {"src",
                                   "dst",
                                   "tables",
                                   "schema",
                                   "specs",
                                   "parallel",
                                   "cursor",
                                   "chunk_bytes",
                                   "durable",
                                   "mode",
                                   "engine",
                                   "order_by",
                                   "on_cluster",
                                   "partition_by",
                                   "partition_by_per_table",
                                   "order_by_per_table",
                                   "changelog",
                                   "slots",
                                   nullptr};
    PyObject* src = nullptr;
    PyObject* dst = nullptr;
    PyObject* tables = nullptr;
    PyObject* schema = nullptr;
    PyObject* specs = nullptr;
    CommonArgs a;
    return guarded([&]() -> PyObject* {
        if (!keywords_known("transfer_many", kwlist, kwargs) ||
            !PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOOOOOOOOOOOO:transfer_many",
                                         const_cast<char**>(kwlist), &src, &dst, &tables, &schema, &specs,
                                         &a.parallel, &a.cursor, &a.chunk_bytes, &a.durable, &a.mode, &a.engine,
                                         &a.order_by, &a.on_cluster, &a.partition_by, &a.partition_by_per_table,
                                         &a.order_by_per_table, &a.changelog, &a.slots)) {
            return nullptr;
        }
        const std::string src_url = text_arg("transfer_many", "src", src);
        const std::string dst_url = text_arg("transfer_many", "dst", dst);
        // The three selections stay optional so that the check below can count which were given,
        // whatever they contain.
        const auto table_list = opt_text_list_arg("transfer_many", "tables", tables);
        const auto schema_name = opt_text_arg("transfer_many", "schema", schema);
        const auto spec_texts = opt_pairs_arg("transfer_many", "specs", specs);
        // One of them says which tables run; with two, one would be dropped without a word.
        const int selections = int(table_list.has_value()) + int(schema_name.has_value()) + int(spec_texts.has_value());
        // Zero selections pass: the call then ends in transfer_schema with no schema name.
        if (selections > 1) {
            // At least two are set here, so without `tables` the first must be `schema`. Tables
            // and schema give "tables and schema", schema and specs give "schema and specs", and
            // all three give "tables, schema and specs".
            std::string given = table_list ? "tables" : "schema";
            if (table_list && schema_name) given += spec_texts ? ", schema" : " and schema";
            if (spec_texts) given += " and specs";
            PyErr_SetString(PyExc_ValueError,
                            ("transfer_many takes one of tables, schema or specs — got " + given).c_str());
            return nullptr;
        }
        TransferOptions opts;
        const std::string mode = fill_options("transfer_many", a, opts);
        // The call's own mode is parsed even when specs bring a mode for each table, so an unknown
        // one is refused in either case.
        opts.mode = mode_arg(mode);
        // Filled before the engine starts: one unknown mode in the specs refuses the whole call
        // before a table has moved. Order and repeated names are kept as they are in spec_texts.
        std::optional<std::vector<std::pair<std::string, Mode>>> spec_modes;
        if (spec_texts) {
            spec_modes.emplace();
            for (const auto& [name, text] : *spec_texts) {
                // Passing the name puts the table into the error text.
                spec_modes->emplace_back(name, mode_arg(text, name.c_str()));
            }
        }
        set_slots(a.slots, opts);

        // The selection check leaves at most one of the three set, so the order of these tests
        // drops nothing. The branches must return the same type, because the lambda's return type
        // is deduced from all of them.
        const auto report = engine_call([&](const platform::CancelToken& cancel) {
            if (spec_modes) return transfer_tables(src_url, dst_url, *spec_modes, opts, cancel);
            if (table_list) return transfer_many(src_url, dst_url, *table_list, opts, cancel);
            // The view points into schema_name, which outlives the run because the engine thread
            // is joined before this function goes on.
            const auto schema_view = schema_name ? std::optional<std::string_view>(*schema_name) : std::nullopt;
            return transfer_schema(src_url, dst_url, schema_view, opts, cancel);
        });
        if (!report) return nullptr;
        // Failures of single tables are in the report and do not raise; only a run that gave no
        // report at all raises.
        return multi_result(*report);
    });
}

PyObject* py_read(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    // Here `src` is required, `table` may be given by position or left out, and the six names
    // after `$` are keyword-only. Names, letters and pointers again pair up by position.
    static const char* kwlist[] = {"src",         "table",   "cursor",     "parallel", "query",
                                   "materialize", "columns", "push_where", nullptr};
    PyObject* src = nullptr;
    PyObject* table = nullptr;
    PyObject* cursor = nullptr;
    PyObject* parallel = nullptr;
    PyObject* query = nullptr;
    PyObject* materialize = nullptr;
    PyObject* columns = nullptr;
    PyObject* push_where = nullptr;
    return guarded([&]() -> PyObject* {
        if (!keywords_known("read", kwlist, kwargs) ||
            !PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOOOOO:read", const_cast<char**>(kwlist), &src, &table,
                                         &cursor, &parallel, &query, &materialize, &columns, &push_where)) {
            return nullptr;
        }
        const std::string src_url = text_arg("read", "src", src);
        // A missing table is not refused here: it reaches read_impl::start as empty text, together
        // with the query, if one was given.
        const std::string table_name = opt_text_arg("read", "table", table).value_or(std::string());
        read::ReadOptions opts;
        opts.cursor = opt_text_arg("read", "cursor", cursor);
        opts.parallel = opt_count_arg("read", "parallel", parallel);
        opts.query = opt_text_arg("read", "query", query);
        // The limit is the largest signed 64-bit value, far above what a lane can hold, so the
        // size never cuts a batch. Without materialize, batch_bytes keeps the default of
        // ReadOptions.
        if (bool_arg("read", "materialize", materialize, false)) {
            // Each lane hands over its rows as one batch when it ends.
            opts.batch_bytes = static_cast<uint64_t>(INT64_MAX);
        }
        opts.columns = opt_text_list_arg("read", "columns", columns);
        opts.push_where = opt_text_arg("read", "push_where", push_where);
        // Only the start runs under engine_call. `started` is not const because its value is moved
        // out below.
        auto started = engine_call(
            [&](const platform::CancelToken& cancel) { return read_impl::start(src_url, table_name, opts, cancel); });
        if (!started) return nullptr;
        // Hands the started read over to the host object that new_read makes.
        return new_read(std::move(*started));
    });
}

// The short type tag of a column kind, as the host's wrappers map them.
std::string type_tag(const read::ArrowField& f) {
    using wire::arrowcol::Kind;
    // There is no default case, so a compiler that checks switches over enums can point at a kind
    // added without a tag. A new tag must also be added to kReadSchemaDoc.
    switch (f.kind) {
        case Kind::Int16: return "i16";
        case Kind::Int32: return "i32";
        case Kind::Int64: return "i64";
        case Kind::Float32: return "f32";
        case Kind::Float64: return "f64";
        case Kind::Bool: return "bool";
        // The only tag with parameters: precision 10 and scale 2 give "decimal:10:2".
        case Kind::Decimal: return "decimal:" + std::to_string(f.precision) + ":" + std::to_string(f.scale);
        case Kind::Date: return "date";
        case Kind::TimestampUtc: return "ts:utc";
        case Kind::Timestamp: return "ts:naive";
        case Kind::Text: return "str";
        case Kind::Binary: return "bin";
    }
    // Reached only by a value outside the listed kinds, which is then treated as text.
    return "str";
}

PyObject* py_read_schema(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    // Both arguments are required and may be given by position or by name, as the format has
    // neither `|` nor `$`.
    static const char* kwlist[] = {"src", "table", nullptr};
    PyObject* src = nullptr;
    PyObject* table = nullptr;
    return guarded([&]() -> PyObject* {
        if (!keywords_known("read_schema", kwlist, kwargs) ||
            !PyArg_ParseTupleAndKeywords(args, kwargs, "OO:read_schema", const_cast<char**>(kwlist), &src, &table)) {
            return nullptr;
        }
        const std::string src_url = text_arg("read_schema", "src", src);
        const std::string table_name = text_arg("read_schema", "table", table);
        const auto fields = engine_call(
            [&](const platform::CancelToken& cancel) { return read::read_schema(src_url, table_name, cancel); });
        if (!fields) return nullptr;
        PyRef list = checked(PyList_New(0));
        for (const read::ArrowField& f : *fields) {
            // A nullable decimal column "price" of precision 10 and scale 2 gives ("price",
            // "decimal:10:2", True). The strings are handed over with "N"; the boolean uses "O",
            // which adds a reference, because Py_True and Py_False are only borrowed here.
            PyRef row = checked(Py_BuildValue("(NNO)", to_str(f.name).release(), to_str(type_tag(f)).release(),
                                              f.nullable ? Py_True : Py_False));
            if (PyList_Append(list.get(), row.get()) < 0) throw PyErrorSet{};
        }
        // Gives the list's one reference to the caller; returning get() would let PyRef free the
        // list on the way out.
        return list.release();
    });
}

// The first line followed by "--" and a blank line is the form from which CPython takes a
// builtin's text signature, so inspect.signature and help() can show it. The other docstrings here
// need the same layout.
constexpr const char* kRequestStopDoc =
    "request_stop()\n--\n\n"
    "Ask a running transfer to stop at its next safe point.\n"
    "\n"
    "A log-based run handles SIGTERM itself and chains to the handler that was\n"
    "there before. This function covers what that handler cannot reach: a host\n"
    "that installed a three-argument handler with SA_SIGINFO, a process whose\n"
    "SIGTERM action is SIG_IGN, a supervisor that stops a job for a reason of\n"
    "its own, and a transfer running on another thread. The current window\n"
    "finishes draining, is applied and advances the watermark before the run\n"
    "returns.\n"
    "\n"
    "Only an incremental drain of a log-based run reads the flag; bulk replace,\n"
    "append and merge transfers and the first run of a log-based table (its\n"
    "bootstrap load) do not, so calling it then is harmless and does nothing.\n"
    "Calling it when nothing runs is harmless too: a run that starts with no\n"
    "other run in flight clears the flag first.";

// The names, order and defaults must agree with kwlist in py_transfer and with fill_options; the
// interpreter does not compare them.
constexpr const char* kTransferDoc =
    "transfer(src, dst, table, *, dest_table=None, parallel=None, cursor=None, chunk_bytes=None, "
    "durable=True, mode=\"replace\", engine=None, order_by=None, on_cluster=None, partition_by=None, "
    "partition_by_per_table=None, order_by_per_table=None, changelog=False, slots=None)\n--\n\n";

constexpr const char* kTransferManyDoc =
    "transfer_many(src, dst, *, tables=None, schema=None, specs=None, parallel=None, cursor=None, "
    "chunk_bytes=None, durable=True, mode=\"replace\", engine=None, order_by=None, on_cluster=None, "
    "partition_by=None, partition_by_per_table=None, order_by_per_table=None, changelog=False, "
    "slots=None)\n--\n\n"
    "Multi-table run. Exactly one of `tables`/`schema` is set (the Python wrapper\n"
    "validates). Returns `(elapsed_ms, budget, [(table, rows, elapsed_ms, parallel,\n"
    "error), …])` — per-table failures ride in the rows, not as an exception, so the\n"
    "wrapper can report which tables landed.";

constexpr const char* kReadDoc =
    "read(src, table=None, *, cursor=None, parallel=None, query=None, materialize=False, columns=None, "
    "push_where=None)\n--\n\n"
    "Start a parallel Arrow read; setup errors surface here as normal Python\n"
    "exceptions, before any stream exists.";

constexpr const char* kReadSchemaDoc =
    "read_schema(src, table)\n--\n\n"
    "Schema-only probe: (name, dtype-tag, nullable) per column, no workers\n"
    "started. Tags: i16 i32 i64 f32 f64 bool date ts:utc ts:naive str bin\n"
    "decimal:<p>:<s> — the Python wrapper maps them onto polars dtypes for\n"
    "the lazy plugin's up-front schema registration.";

// The keyword functions take three parameters while PyCFunction has two. METH_KEYWORDS makes the
// interpreter call them with all three, so the flag and the cast belong together; the step through
// void (*)() avoids a warning about mismatched function types. The null entry ends the table.
PyMethodDef kFunctions[] = {
    {"request_stop", py_request_stop, METH_NOARGS, kRequestStopDoc},
    {"transfer", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_transfer)), METH_VARARGS | METH_KEYWORDS,
     kTransferDoc},
    {"transfer_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_transfer_many)),
     METH_VARARGS | METH_KEYWORDS, kTransferManyDoc},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_read)), METH_VARARGS | METH_KEYWORDS,
     kReadDoc},
    {"read_schema", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_read_schema)),
     METH_VARARGS | METH_KEYWORDS, kReadSchemaDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Each failing step returns -1 with an exception set. What was added before stays on the module,
// as the failed import discards it.
int quarry_exec_steps(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "_quarry: the exec step needs a module object");
        return -1;
    }
    if (PyModule_AddFunctions(module, kFunctions) < 0) return -1;
    PyObject* read = read_type();
    if (read == nullptr || PyModule_AddObjectRef(module, "PgRead", read) < 0) return -1;
    PyObject* locked = locked_error_type();
    // PyModule_AddObjectRef takes its own reference, so the one in the process-wide cell stays
    // valid even after a module object is gone.
    if (locked == nullptr || PyModule_AddObjectRef(module, "LockedError", locked) < 0) return -1;
    if (PyModule_AddStringConstant(module, "__version__", QUARRY_VERSION) < 0) return -1;
    return 0;
}

int quarry_exec(PyObject* module) {
    // guarded works with object pointers while an exec slot returns an int. A new reference to the
    // module stands for success and is dropped at once; null becomes -1.
    PyObject* done =
        guarded([&]() -> PyObject* { return quarry_exec_steps(module) < 0 ? nullptr : Py_NewRef(module); });
    if (done == nullptr) return -1;
    Py_DECREF(done);
    return 0;
}

// With no create slot the interpreter makes an ordinary module object and then runs quarry_exec on
// it. The zero entry ends the list.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(quarry_exec)},
    {0, nullptr},
};

// The size 0 says that the module keeps no state of its own; a negative size is not allowed with
// multi-phase initialisation. The method table is null because the exec step adds the functions.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_quarry", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace quarry::binding

// Returns the definition, not a finished module; the interpreter creates the module and runs the
// slots. The name must be PyInit_ followed by the module name, hence the two underscores.
PyMODINIT_FUNC PyInit__quarry() { return PyModuleDef_Init(&quarry::binding::kModule); }
