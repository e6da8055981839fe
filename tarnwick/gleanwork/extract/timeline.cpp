// The timeline parser: every story node of the captured responses goes to
// _extract_post_data; the records come back sorted newest first.
#include "extract/timeline.h"

#include "capture/names.h"
#include "core/reading.h"
#include "extract/names.h"
#include "graphql/order.h"
#include "scraper.h"

namespace tarnwick {
namespace {

using namespace reading;

// The sort key as a callable for list.sort; its self is the module.
PyMethodDef sort_key_def = {
    "post_sort_key",
    reinterpret_cast<PyCFunction>(+[](PyObject* module, PyObject* record) noexcept -> PyObject* {
        // The key runs inside list.sort, so any failure has to come back to the sort as a Python
        // error (the trampoline's job). Self is the module bound at the key's creation, and the
        // module is how the sort key finds the shared names.
        return trampoline([&] { return graphql::record_sort_key(graphql_names(shared_state(module)), record); });
    }),
    METH_O, nullptr};

// label.startswith("ProfileCometTimelineFeed_user$stream")
bool is_stream_label(const ExtractNames& n, PyObject* label) {
    // For an exact str, PyUnicode_Tailmatch with direction -1 tests the prefix and returns 1 or 0,
    // or -1 on error, which check_size raises. Anything else, str subclasses included, goes
    // through its own startswith, which may raise.
    if (PyUnicode_CheckExact(label)) return check_size(PyUnicode_Tailmatch(label, n.stream_label_prefix, 0, PY_SSIZE_T_MAX, -1)) != 0;
    Ref r = Ref::checked(PyObject_CallMethodOneArg(label, n.startswith, n.stream_label_prefix));
    return truthy(r.get());
}

// The result of _extract_post_data is dropped, so records reach organized_posts only by the
// method's own side effect. The call goes through the instance, so a subclass override is used.
void extract(Call& c, PyObject* post, PyObject* organized_posts) {
    Ref ignored = c.method(Method::extract_post_data, {post, organized_posts});
}

// The story nodes of one document: a timeline page's edges, then a streamed segment's node.
void walk_document(Call& c, SignalCheck& signals, PyObject* document, PyObject* organized_posts) {
    const ExtractNames& n = extract_names(c.st);

    // When data or its node is missing or falsy, only the timeline part is skipped. The
    // streamed-segment check below still runs on the same document, so one document can contribute
    // through both paths.
    Ref data = get_or_new_dict(n, document, n.data);
    if (truthy(data.get())) {
        Ref node = get(n, data.get(), n.node);
        if (truthy(node.get())) {
            Ref units = get_or_new_dict(n, node.get(), n.timeline_list_feed_units);
            Ref edges = get_or_new_list(n, units.get(), n.edges);
            if (truthy(edges.get())) {
                for_each_element(edges.get(), [&](PyObject* edge) {
                    // The signal check ticks per edge as well as per document, so a single
                    // document with many edges is still checked between posts.
                    signals.tick();
                    Ref post = get_or_new_dict(n, edge, n.node);
                    extract(c, post.get(), organized_posts);
                    return false;
                });
            }
        }
    }

    // Both keys must be present even though only label is read, and label must start with the
    // stream prefix. Example: a document whose label starts "ProfileCometTimelineFeed_user$stream"
    // and that has a path and data.node passes its node on.
    if (!contains(document, n.label) || !contains(document, n.path)) return;
    Ref label = get(n, document, n.label, n.empty_text);
    if (!is_stream_label(n, label.get())) return;
    Ref stream_data = get_or_new_dict(n, document, n.data);
    // Only the node key's presence is tested, not its truth, so a present but falsy node is still
    // handed to _extract_post_data.
    if (!contains(stream_data.get(), n.node)) return;
    Ref post = subscript(stream_data.get(), n.node);
    extract(c, post.get(), organized_posts);
}

}  // namespace

void sort_newest_first(SharedState& st, PyObject* module, PyObject* records) {
    // A fresh key callable is bound to the module on each sort.
    Ref key = Ref::checked(PyCFunction_NewEx(&sort_key_def, module, nullptr));
    graphql::sort_newest_first(graphql_names(st), key.get(), records);
}

// parse_graphql_manually(graphql_data, num_posts=None)
Ref method_parse_graphql_manually(Call& c, PyObject* const* args) {
    const ExtractNames& n = extract_names(c.st);
    PyObject* graphql_data = args[0];
    PyObject* num_posts = args[1];

    // A falsy graphql_data returns a new empty list before any response is walked or sorted.
    if (!truthy(graphql_data)) return Ref::checked(PyList_New(0));
    Ref organized_posts = Ref::checked(PyList_New(0));
    SignalCheck signals;

    for_each_element(graphql_data, [&](PyObject* entry) {
        // One malformed entry costs only the rest of that entry.
        swallow_exception([&] {
            Ref responses = get_or_new_list(n, entry, n.responses);
            for_each_element(responses.get(), [&](PyObject* document) {
                signals.tick();
                walk_document(c, signals, document, organized_posts.get());
                return false;
            });
        });
        return false;
    });

    // Sorting is skipped when nothing was extracted.
    if (PyList_GET_SIZE(organized_posts.get()) > 0) sort_newest_first(c.st, c.module, organized_posts.get());

    // None or 0 keeps the whole list. With 12 records and num_posts=5, 12 > 5 and the result is a
    // new list of the first five (newest). With num_posts=20 the comparison is false and the
    // sorted list itself is returned.
    if (truthy(num_posts)) {
        Ref size = Ref::checked(PyLong_FromSsize_t(PyList_GET_SIZE(organized_posts.get())));
        Ref longer = Ref::checked(PyObject_RichCompare(size.get(), num_posts, Py_GT));
        if (truthy(longer.get())) {
            // num_posts becomes the slice stop unchanged, and the comparison above uses Python
            // rich comparison, so a non-int num_posts follows its own rules in both places.
            Ref cut = Ref::checked(PySlice_New(nullptr, num_posts, nullptr));
            return Ref::checked(PyObject_GetItem(organized_posts.get(), cut.get()));
        }
    }
    return organized_posts;
}

}  // namespace tarnwick
