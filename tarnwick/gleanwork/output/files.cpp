// The JSON files: raw responses, selected posts, all posts, and the
// time-stamped posts file.
#include "output/files.h"

#include "core/calls.h"
#include "files/utf8.h"
#include "files/writer.h"
#include "output/names.h"
#include "scraper.h"

namespace tarnwick {
namespace {

// The file's bytes: json.dumps(value, indent=2, ensure_ascii=False) through the
// module-level json, in UTF-8. A lone surrogate, which UTF-8 cannot carry, is
// written as its JSON escape, which json.loads reads back into the same text.
Ref encode_json(Call& c, PyObject* value) {
    const OutputNames& n = output_names(c.st);
    Ref json = c.global(c.st.core.str_json);
    Ref dumps = getattr(json.get(), n.dumps);
    Ref indent = Ref::checked(PyLong_FromLong(2));
    Ref kwnames = Ref::checked(PyTuple_Pack(2, n.indent, n.ensure_ascii));
    PyObject* argv[] = {value, indent.get(), Py_False};
    Ref text = Ref::checked(PyObject_Vectorcall(dumps.get(), argv, 1, kwnames.get()));
    if (!PyUnicode_Check(text.get())) {
        PyErr_Format(PyExc_TypeError, "json.dumps() returned %.200s, not str", Py_TYPE(text.get())->tp_name);
        throw_error_set();
    }
    return files::utf8_bytes(text.get(), files::Surrogates::json_escape);
}

Ref saved_if_truthy(Call& c, PyObject* data, PyObject* filename) {
    if (!check(PyObject_IsTrue(data))) return Ref::borrow(Py_None);
    write_json_file(c, filename, data);
    return Ref::borrow(filename);
}

}  // namespace

void write_json_file(Call& c, PyObject* filename, PyObject* value) {
    Ref content = encode_json(c, value);
    files::write_whole(filename, {PyBytes_AS_STRING(content.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(content.get()))});
}

// save_graphql_raw(filename)
Ref method_save_graphql_raw(Call& c, PyObject* const* args) {
    Ref responses = c.attr(c.st.core.graphql_responses);
    return saved_if_truthy(c, responses.get(), args[0]);
}

// save_graphql_organized(organized_data, filename)
Ref method_save_graphql_organized(Call& c, PyObject* const* args) { return saved_if_truthy(c, args[0], args[1]); }

// save_all_posts(all_posts_data, filename)
Ref method_save_all_posts(Call& c, PyObject* const* args) { return saved_if_truthy(c, args[0], args[1]); }

// save_to_json(posts_data, filename=None): writes even an empty list. Without
// a name, the file is named after the local time to the second.
Ref method_save_to_json(Call& c, PyObject* const* args) {
    const OutputNames& n = output_names(c.st);
    Ref filename = Ref::borrow(args[1]);
    if (filename.get() == Py_None) {
        Ref datetime = c.global(c.st.core.str_datetime);
        Ref now = Ref::checked(PyObject_CallMethodNoArgs(datetime.get(), n.now));
        Ref stamp = call_method(now.get(), n.strftime, text("%Y%m%d_%H%M%S").get());
        Ref head = Ref::checked(PyNumber_Add(text("facebook_posts_").get(), stamp.get()));
        filename = Ref::checked(PyNumber_Add(head.get(), text(".json").get()));
    }
    write_json_file(c, filename.get(), args[0]);
    return filename;
}

}  // namespace tarnwick
