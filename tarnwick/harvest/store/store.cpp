// Writing readings and reading them back. A reading is one transaction: its
// posts, their figures and its comments are all stored, or none is. Rows go
// in the order they came (a post's first place decides its place among
// posts of the same time, as in a harvest).
#include "harvest/store/store.h"

#include "harvest/formats.h"
#include "harvest/merge.h"
#include "core/reading.h"
#include "harvest/store/schema.h"

#include <climits>
#include <ctime>
#include <string>
#include <string_view>

namespace tarnwick::harvest {
namespace {

// An id as the store keys it: a non-empty str as it is, an int as its
// digits; an empty Ref for anything else (such a record has no row).
Ref key_of(PyObject* value) {
    // A missing item gives no key, and the record then gets no row.
    if (!value) return {};
    // An empty str counts as no id, so a record whose id is "" is skipped just like one without an
    // id.
    if (PyUnicode_Check(value)) return PyUnicode_GET_LENGTH(value) > 0 ? Ref::borrow(value) : Ref();
    // bool is an int subclass and is turned away, so True never becomes the key "True". An int
    // 12345 becomes "12345", which is the same key as the str "12345".
    if (PyLong_Check(value) && !PyBool_Check(value)) return Ref::checked(PyObject_Str(value));
    return {};
}

// A count for an integer column: an int that fits in 64 bits, else None.
Ref count_of(PyObject* value) {
    if (!value || !PyLong_Check(value) || PyBool_Check(value)) return Ref::borrow(Py_None);
    int overflow = 0;
    // Overflow is reported through the flag rather than raised: 2**70 sets it, and the column gets
    // None.
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is a valid count. Only when an error is also set does it mean the conversion failed.
    if (v == -1 && PyErr_Occurred()) throw_error_set();
    return Ref::borrow(overflow ? Py_None : value);
}

// A creation time for the text column the window compares: non-empty text, else None.
Ref time_of(PyObject* value) {
    return Ref::borrow(value && PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) > 0 ? value : Py_None);
}

// A record that is not a dict has no items, so its id is empty and it is left out.
Ref item_of(PyObject* record, PyObject* key) { return PyDict_Check(record) ? dict_item(record, key) : Ref(); }

// The rows of a reading by key: each key in its first place, with its last row.
Ref rows_of(PyObject* rows_by_key) { return Ref::checked(PyDict_Values(rows_by_key)); }

// Both cases of hex digit are accepted. -1 tells escape_at to give up.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code of the \uXXXX escape at text[at] (at + 6 <= size), or -1.
long escape_at(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long code = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
        const int digit = hex_digit(text[k]);
        if (digit < 0) return -1;
        code = code * 16 + digit;
    }
    return code;
}

// JSON text as PostgreSQL's jsonb takes it: the escapes it refuses, a NUL's
// and a lone surrogate's, become U+FFFD's. An empty Ref when there is none
// (the text as it is will do).
Ref jsonb_text(PyObject* json_text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(json_text, &size);
    if (!data) throw_error_set();
    const std::string_view text(data, static_cast<std::size_t>(size));
    if (text.find("\\u") == std::string_view::npos) return {};
    std::string out;
    std::size_t copied = 0;
    bool changed = false;
    // Only escapes are examined. The bytes between them are copied in bulk later, starting from
    // `copied`.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        const long code = escape_at(text, i);
        if (code < 0) {
            ++i;  // an escaped character: \\, \" and the like
            continue;
        }
        std::size_t length = 6;
        // A NUL, or a low surrogate with no high one before it, is refused.
        bool refused = code == 0 || (code >= 0xDC00 && code <= 0xDFFF);
        if (code >= 0xD800 && code <= 0xDBFF) {
            const long low = escape_at(text, i + 6);
            refused = !(low >= 0xDC00 && low <= 0xDFFF);
            if (!refused) length = 12;  // a pair: one character
        }
        // The text since the last replacement is copied, then U+FFFD's escape, and copying resumes
        // after the refused escape.
        if (refused) {
            out.append(text, copied, i - copied);
            out += "\\ufffd";
            copied = i + length;
            changed = true;
        }
        // Together with the loop's ++i, this steps past the whole escape.
        i += length - 1;
    }
    // If every escape was accepted, the caller keeps the original text.
    if (!changed) return {};
    // The tail after the last replacement.
    out.append(text, copied, std::string_view::npos);
    return Ref::checked(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

}  // namespace

// gmtime_r fills the caller's own tm. The result is 20 characters, well within the 32-byte buffer.
Ref utc_now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm parts;
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return Ref::checked(PyUnicode_FromString(text));
}

// connection_ must exist before ensure_schema, which may create or upgrade the tables.
// version_found_ keeps the version from before any upgrade.
Store::Store(State& st, PyObject* module, PyObject* target, bool create) : st_(st), module_(module) {
    connection_ = std::make_unique<Connection>(st, parse_store_target(st, target), create);
    version_found_ = ensure_schema(st, *connection_, create);
}

// The JSON text of a value as the store keeps it: an ndjson line's (a lone
// surrogate as its \u escape, which json.loads reads back).
Ref Store::record_text(PyObject* value) { return compact_json(st_, module_, value); }

// Only PostgreSQL needs the rewrite. Otherwise, or when nothing was refused, the same object comes
// back.
Ref Store::jsonb_safe(PyObject* json_text) {
    if (connection_->backend() != Backend::postgresql) return Ref::borrow(json_text);
    Ref safe = jsonb_text(json_text);
    return safe ? std::move(safe) : Ref::borrow(json_text);
}

// The lead columns come first, then the record: one UTF-8 column built in buffer for SQLite, or
// record_text and record_exact for PostgreSQL.
Ref Store::record_row(std::initializer_list<PyObject*> lead, PyObject* record, std::string& buffer) {
    const bool sqlite = connection_->backend() == Backend::sqlite;
    const auto n = static_cast<Py_ssize_t>(lead.size());
    // For example, a post's five lead items make a 6-column tuple on SQLite and a 7-column one on
    // PostgreSQL, matching the two save_post texts.
    Ref row = Ref::checked(PyTuple_New(n + (sqlite ? 1 : 2)));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so each borrowed lead item gets a new one.
    for (PyObject* item : lead) PyTuple_SET_ITEM(row.get(), i++, Py_NewRef(item));
    if (sqlite) {
        PyTuple_SET_ITEM(row.get(), n, compact_json_utf8(st_, module_, record, buffer).release());
        return row;
    }
    Ref text = record_text(record);
    Ref safe = jsonb_text(text.get());
    // After a rewrite, record_text holds the jsonb-safe text and record_exact the original.
    // Without one, record_exact is NULL, so COALESCE(record_exact, record_text) gives the exact
    // text either way.
    PyTuple_SET_ITEM(row.get(), n, safe ? Py_NewRef(safe.get()) : Py_NewRef(text.get()));
    PyTuple_SET_ITEM(row.get(), n + 1, safe ? text.release() : Py_NewRef(Py_None));
    return row;
}

// NULL columns, such as a post with no reactions, stay None. Everything else goes through loads of
// the module's json global.
Ref Store::decoded(PyObject* text) {
    if (text == Py_None) return Ref::borrow(Py_None);
    Ref json = global(module_, st_.n.str_json);
    return call_method(json.get(), st_.n.loads, text);
}

long Store::start_run(PyObject* pages, PyObject* options) {
    Ref version = import_attr("tarnwick", "__version__");
    Ref page_list = Ref::checked(PySequence_List(pages));
    // On PostgreSQL, pages and options go into JSONB columns, so they need the jsonb-safe text.
    Ref pages_text = jsonb_safe(record_text(page_list.get()).get());
    Ref options_text = jsonb_safe(record_text(options).get());
    Ref now = utc_now_text();
    Ref params = Ref::checked(PyTuple_Pack(4, now.get(), pages_text.get(), options_text.get(), version.get()));
    long run = 0;
    // RETURNING gives the new run_id in the first row of the insert's result.
    connection_->write([&] {
        Ref rows = connection_->fetch_all(Statement::start_run, params.get(), Connection::kWriting);
        Ref id = Ref::checked(PySequence_GetItem(PyList_GET_ITEM(rows.get(), 0), 0));
        run = PyLong_AsLong(id.get());
        // -1 with an error set means the id did not convert. It is raised from inside write,
        // before write returns.
        if (run == -1 && PyErr_Occurred()) throw_error_set();
    });
    return run;
}

// Only ended_at and exit_status change, on the row start_run made for this id.
void Store::end_run(long run, int status) {
    Ref now = utc_now_text();
    Ref params = Ref::checked(Py_BuildValue("(Oil)", now.get(), status, run));
    connection_->write([&] { connection_->execute(Statement::end_run, params.get(), Connection::kWriting); });
}

Py_ssize_t Store::save_reading(long run, PyObject* page_url, PyObject* posts, PyObject* comments) {
    const StoreNames& n = st_.store;
    Ref run_id = Ref::checked(PyLong_FromLong(run));
    Ref seen_at = utc_now_text();
    // Rows are gathered by key in dicts. A post that appears twice in one reading keeps its first
    // position but takes its last values, because resetting a dict key keeps its place.
    Ref post_rows = Ref::checked(PyDict_New()), figure_rows = Ref::checked(PyDict_New());
    Ref comment_rows = Ref::checked(PyDict_New());
    std::string buffer;  // each record's JSON, made in the room the one before left
    SignalCheck signals;
    reading::for_each_element(posts, [&](PyObject* record) {
        signals.tick();
        Ref key = key_of(item_of(record, n.post_id).get());
        if (!key) return false;
        Ref created = time_of(item_of(record, n.created_time).get());
        // first_run and last_run both get this run. On conflict, save_post updates last_run but
        // not first_run, so a post stored earlier keeps its first run.
        Ref post = record_row({key.get(), page_url, created.get(), run_id.get(), run_id.get()}, record, buffer);
        Ref likes = count_of(item_of(record, n.likes).get());
        Ref comment_count = count_of(item_of(record, n.num_comments).get());
        Ref shares = count_of(item_of(record, n.num_shares).get());
        Ref breakdown = item_of(record, n.count_reactions_type);
        // The reactions breakdown is stored as JSON text, or NULL when the record has none.
        Ref reactions = breakdown ? record_text(breakdown.get()) : Ref::borrow(Py_None);
        Ref figures = Ref::checked(PyTuple_Pack(7, key.get(), run_id.get(), seen_at.get(), likes.get(),
                                                comment_count.get(), shares.get(), reactions.get()));
        check(PyDict_SetItem(post_rows.get(), key.get(), post.get()));
        check(PyDict_SetItem(figure_rows.get(), key.get(), figures.get()));
        return false;
    });
    // comments may be missing or None, and then only posts and figures are written.
    if (comments && comments != Py_None) {
        reading::for_each_element(comments, [&](PyObject* record) {
            signals.tick();
            Ref key = key_of(item_of(record, n.comment_id).get());
            Ref post = key_of(item_of(record, n.post_id).get());
            // A comment needs both its own id and its post's id. A missing parent becomes NULL.
            if (!key || !post) return false;
            Ref parent = key_of(item_of(record, n.parent_id).get());
            Ref created = time_of(item_of(record, n.created_time).get());
            Ref row = record_row(
                {key.get(), post.get(), parent ? parent.get() : Py_None, created.get(), run_id.get(), run_id.get()},
                record, buffer);
            check(PyDict_SetItem(comment_rows.get(), key.get(), row.get()));
            return false;
        });
    }
    const Py_ssize_t saved = PyDict_GET_SIZE(post_rows.get());
    // A reading with no keyed rows opens no transaction and returns 0.
    if (saved == 0 && PyDict_GET_SIZE(comment_rows.get()) == 0) return 0;
    Ref post_list = rows_of(post_rows.get()), figure_list = rows_of(figure_rows.get());
    Ref comment_list = rows_of(comment_rows.get());
    // Posts are written before figures, whose post_id references posts. All batches share one
    // write.
    connection_->write([&] {
        if (saved) {
            connection_->execute_many(Statement::save_post, post_list.get(), Connection::kWriting);
            connection_->execute_many(Statement::save_figures, figure_list.get(), Connection::kWriting);
        }
        if (PyList_GET_SIZE(comment_list.get()))
            connection_->execute_many(Statement::save_comment, comment_list.get(), Connection::kWriting);
    });
    // This counts distinct post keys, not records: duplicates and records without an id are left
    // out.
    return saved;
}

// Keys are made exactly as save_reading makes them, so this set matches the keys a run wrote.
Ref Store::post_keys(PyObject* posts) {
    Ref keys = Ref::checked(PySet_New(nullptr));
    reading::for_each_element(posts, [&](PyObject* record) {
        Ref key = key_of(item_of(record, st_.store.post_id).get());
        if (key) check(PySet_Add(keys.get(), key.get()));
        return false;
    });
    return keys;
}

// Figures are deleted first, because forget_post removes a post only when none of its figures
// remain. A post that only this run stored loses its row; one that has figures from other runs
// keeps it.
void Store::forget_posts(long run, PyObject* post_keys) {
    Ref run_id = Ref::checked(PyLong_FromLong(run));
    Ref figures = Ref::checked(PyList_New(0)), posts = Ref::checked(PyList_New(0));
    // post_keys may be any iterable, such as a set; it is made a list so it can be indexed.
    Ref keys = Ref::checked(PySequence_List(post_keys));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        Ref figure = Ref::checked(PyTuple_Pack(2, run_id.get(), key));
        Ref post = Ref::checked(PyTuple_Pack(3, key, run_id.get(), run_id.get()));
        check(PyList_Append(figures.get(), figure.get()));
        check(PyList_Append(posts.get(), post.get()));
    }
    // With no keys, no write is opened.
    if (PyList_GET_SIZE(keys.get()) == 0) return;
    connection_->write([&] {
        connection_->execute_many(Statement::forget_figures, figures.get(), Connection::kWriting);
        connection_->execute_many(Statement::forget_post, posts.get(), Connection::kWriting);
    });
}

// post_id is UNIQUE, so the set holds each stored post of the page once.
Ref Store::known_ids(PyObject* page_url) {
    Ref params = Ref::checked(PyTuple_Pack(1, page_url));
    Ref rows;
    {
        Connection::Use use(*connection_);
        rows = connection_->fetch_all(Statement::known_ids, params.get(), Connection::kReading);
    }
    Ref ids = Ref::checked(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
        Ref id = Ref::checked(PySequence_GetItem(PyList_GET_ITEM(rows.get(), i), 0));
        check(PySet_Add(ids.get(), id.get()));
    }
    return ids;
}

// Each bound appears twice because TARNWICK_SQL_SELECTED first tests it for NULL and then compares
// with it. page, since and until each fill two ? in that order.
Ref Store::selection_params(const Selection& s) {
    return Ref::checked(PyTuple_Pack(6, s.page, s.page, s.since, s.since, s.until, s.until));
}

Ref Store::posts(const Selection& selection) {
    Ref params = selection_params(selection);
    Ref rows;
    {
        Connection::Use use(*connection_);
        rows = connection_->fetch_all(Statement::select_posts, params.get(), Connection::kReading);
    }
    const Py_ssize_t count = PyList_GET_SIZE(rows.get());
    Ref records = Ref::checked(PyList_New(count));
    SignalCheck signals;
    for (Py_ssize_t i = 0; i < count; ++i) {
        signals.tick();
        Ref text = Ref::checked(PySequence_GetItem(PyList_GET_ITEM(rows.get(), i), 0));
        PyList_SET_ITEM(records.get(), i, decoded(text.get()).release());
    }
    // Rows arrive in seq order and are then sorted newest first. An empty result skips the sort.
    if (count > 0) sort_newest_first(st_, records.get());
    return records;
}

Ref Store::figures(const Selection& selection) {
    const StoreNames& n = st_.store;
    Ref params = selection_params(selection);
    Ref rows;
    {
        Connection::Use use(*connection_);
        rows = connection_->fetch_all(Statement::select_figures, params.get(), Connection::kReading);
    }
    PyObject* const keys[] = {n.post_id, n.seen_at, n.likes, n.comments, n.shares, n.reactions};
    Ref out = Ref::checked(PyList_New(PyList_GET_SIZE(rows.get())));
    SignalCheck signals;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
        signals.tick();
        PyObject* row = PyList_GET_ITEM(rows.get(), i);
        reading::NewMapping item;
        // The six columns map in order onto the six keys. Only reactions (index 5) is JSON text to
        // decode; the others pass through as read.
        for (Py_ssize_t k = 0; k < 6; ++k) {
            Ref value = Ref::checked(PySequence_GetItem(row, k));
            item.set(keys[k], k == 5 ? decoded(value.get()) : std::move(value));
        }
        PyList_SET_ITEM(out.get(), i, item.release().release());
    }
    return out;
}

// The query already orders comments by their post's creation time, newest first, then by seq, so
// no sort is done here.
Ref Store::comments(const Selection& selection) {
    Ref params = selection_params(selection);
    Ref rows;
    {
        Connection::Use use(*connection_);
        rows = connection_->fetch_all(Statement::select_comments, params.get(), Connection::kReading);
    }
    Ref out = Ref::checked(PyList_New(PyList_GET_SIZE(rows.get())));
    SignalCheck signals;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
        signals.tick();
        Ref text = Ref::checked(PySequence_GetItem(PyList_GET_ITEM(rows.get(), i), 0));
        PyList_SET_ITEM(out.get(), i, decoded(text.get()).release());
    }
    return out;
}

}  // namespace tarnwick::harvest
