// Reading an earlier output back. The whole file is read before the browser
// starts: a refused file costs no harvest, and is never written.
#include "harvest/resume.h"

#include "core/errors.h"
#include "harvest/files.h"
#include "harvest/merge.h"

#include <unordered_set>

namespace tarnwick::harvest {
namespace {

// Each refusal raises HarvestError naming the path. Because the file is read before anything is
// written, a refused file is never overwritten.
[[noreturn]] void refuse(State& st, PyObject* path, const char* why) {
    raise_reason(st.harvest_error, "%U is not a list of records (%s); it was left as it is", path, why);
}

// The earlier file's bytes; an empty Ref when there is none yet.
Ref read_earlier(State& st, PyObject* path) {
    try {
        return read_bytes(path);
    } catch (const PyErrorSet&) {
        // A missing file is a first run: the result is an empty Ref and no error is raised.
        if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
            PyErr_Clear();
            return {};
        }
        // Other OS errors, such as no permission or a directory at the path, become HarvestError
        // with the OS message; errors that are not OSError pass through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        Ref exc = take_error();
        raise_reason(st.harvest_error, "cannot read %U: %S", path, exc.get());
    }
}

// json.loads(text); a text that is not JSON refuses the file.
Ref decode(State& st, PyObject* path, PyObject* loads, PyObject* text) {
    Ref value = loads_json(loads, text);
    // An empty Ref from loads_json is taken to mean the text was not JSON.
    if (!value) refuse(st, path, "not JSON");
    return value;
}

}  // namespace

bool is_record(State& st, PyObject* item) {
    // Only the presence of the post_id key counts here, so {"post_id": null} is a record; its
    // value is checked in unusable_member.
    return PyDict_Check(item) && check(PyDict_Contains(item, st.round.post_id)) == 1;
}

const char* unusable_member(State& st, PyObject* record) {
    // Only two members are checked, and a member that is absent or null passes. For example
    // {"post_id": 12, "created_time": null} is accepted, while {"post_id": 1.5} is refused.
    Ref created = dict_item(record, st.round.created_time);
    if (created && created.get() != Py_None && !PyUnicode_Check(created.get()))
        return "a post's \"created_time\" is neither text nor null";
    Ref post_id = dict_item(record, st.round.post_id);
    if (post_id && post_id.get() != Py_None && !PyUnicode_Check(post_id.get()) && !PyLong_Check(post_id.get()))
        return "a post's \"post_id\" is neither text, a whole number nor null";
    return nullptr;
}

Ref read_known(State& st, PyObject* path, Format format) {
    Ref data = read_earlier(st, path);
    if (!data) return {};
    // Strict UTF-8 decoding; a decoding error refuses the file, and any other error passes
    // through.
    Ref text = Ref::steal(PyUnicode_FromEncodedObject(data.get(), "utf-8", "strict"));
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw_error_set();
        PyErr_Clear();
        refuse(st, path, "not UTF-8 text");
    }
    Ref json = import_attr("json");
    Ref loads = getattr(json.get(), st.n.loads);
    Ref records;
    if (format == Format::ndjson) {
        records = Ref::checked(PyList_New(0));
        // At "\n" only: a record's text may hold U+2028 and the like unescaped,
        // which str.splitlines would take for line ends.
        Ref lines = Ref::checked(PyUnicode_Split(text.get(), tarnwick::text("\n").get(), -1));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
            Ref line = Ref::borrow(PyList_GET_ITEM(lines.get(), i));
            Ref stripped = call_method(line.get(), "strip");
            // Blank and whitespace-only lines are skipped, so the empty piece after a final "\n"
            // does not refuse the file. The unstripped line is decoded, because json.loads accepts
            // the surrounding whitespace, such as the "\r" of CRLF lines.
            if (PyUnicode_GET_LENGTH(stripped.get()) == 0) continue;
            Ref record = decode(st, path, loads.get(), line.get());
            if (!is_record(st, record.get())) refuse(st, path, "a line is not a record");
            if (const char* why = unusable_member(st, record.get())) refuse(st, path, why);
            check(PyList_Append(records.get(), record.get()));
        }
        return records;
    }
    records = decode(st, path, loads.get(), text.get());
    // The first item that fails any check refuses the whole file; nothing is returned for part of
    // it.
    if (!PyList_Check(records.get())) refuse(st, path, "not a JSON list");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
        PyObject* record = PyList_GET_ITEM(records.get(), i);
        if (!is_record(st, record)) refuse(st, path, "an item is not a record");
        if (const char* why = unusable_member(st, record)) refuse(st, path, why);
    }
    return records;
}

Ref known_ids(State& st, PyObject* known) {
    Ref ids = Ref::checked(PySet_New(nullptr));
    Ref items = Ref::checked(PySequence_Fast(known, "known records must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject* record = PySequence_Fast_GET_ITEM(items.get(), i);
        // Items that are not dicts, and records whose post_id is absent or null, give no id. Ids
        // 12 and "12" stay distinct entries.
        if (!PyDict_Check(record)) continue;
        Ref post_id = dict_item(record, st.round.post_id);
        if (!post_id || post_id.get() == Py_None) continue;
        // An id that cannot be a key matches nothing.
        swallow_matching(PyExc_TypeError, [&] { check(PySet_Add(ids.get(), post_id.get())); });
    }
    return ids;
}

Ref union_newest_first(State& st, PyObject* harvested, PyObject* known) {
    // The harvested records' own ids mark which known records they replace.
    Ref replaced = known_ids(st, harvested);
    Ref all = Ref::checked(PySequence_List(harvested));
    Ref items = Ref::checked(PySequence_Fast(known, "known records must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject* record = PySequence_Fast_GET_ITEM(items.get(), i);
        // Known items that are not dicts, and records without a usable id, are always kept.
        if (PyDict_Check(record)) {
            Ref post_id = dict_item(record, st.round.post_id);
            bool same = false;
            if (post_id && post_id.get() != Py_None)
                swallow_matching(PyExc_TypeError,
                                 [&] { same = check(PySet_Contains(replaced.get(), post_id.get())) == 1; });
            // For example, harvested [a] and known [a, b] give [harvested a, known b] before
            // sorting.
            if (same) continue;
        }
        check(PyList_Append(all.get(), record));
    }
    // Stable: among equal times, the harvest's own records come first.
    if (PyList_GET_SIZE(all.get()) > 0) sort_newest_first(st, all.get());
    return all;
}

namespace {

// The records not among `kept` (NULL: none), and of those the posts whose
// post_id is not in the set ids.
ResumeCounts count_against(State& st, PyObject* records, PyObject* ids, const std::unordered_set<PyObject*>* kept) {
    ResumeCounts counts;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
        PyObject* record = PyList_GET_ITEM(records, i);
        if (kept && kept->count(record)) continue;
        // Exclusion goes by object identity, not content: a record equal to a known one but a
        // distinct object counts as brought.
        ++counts.brought;
        Ref post_id = PyDict_Check(record) ? dict_item(record, st.round.post_id) : Ref();
        bool old = false;
        if (post_id && post_id.get() != Py_None)
            swallow_matching(PyExc_TypeError, [&] { old = check(PySet_Contains(ids, post_id.get())) == 1; });
        // A record without a post_id, or with an id that cannot be a set key, counts as added.
        counts.added += !old;
    }
    return counts;
}

}  // namespace

ResumeCounts count_resumed(State& st, PyObject* records, PyObject* known) {
    std::unordered_set<PyObject*> kept;
    // These pointers match the known list's own objects, which union_newest_first passes through
    // unchanged, so only records the harvest supplied count. For example, known ids {a, b} and
    // records [new a, known b, new c] give brought 2 and added 1.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(known); ++i) kept.insert(PyList_GET_ITEM(known, i));
    Ref ids = known_ids(st, known);
    return count_against(st, records, ids.get(), &kept);
}

// No records are excluded here, so every record counts as brought, and each one whose id is not in
// ids counts as added.
ResumeCounts count_new(State& st, PyObject* records, PyObject* ids) { return count_against(st, records, ids, nullptr); }

}  // namespace tarnwick::harvest
