// The timeline: every story node of a response's documents goes to
// _extract_post_data.
#include "core/reading.h"
#include "posts/parser.h"

namespace tarnwick::posts {
namespace {

using namespace reading;

// label.startswith("ProfileCometTimelineFeed_user$stream")
bool is_stream_label(const PostNames& n, PyObject* label) {
    // An exact str is tested in C with PyUnicode_Tailmatch, where direction -1 anchors the match
    // at the start. Any other label object is asked through its own startswith method.
    if (PyUnicode_CheckExact(label))
        return check_size(PyUnicode_Tailmatch(label, n.stream_label_prefix, 0, PY_SSIZE_T_MAX, -1)) != 0;
    Ref r = Ref::checked(PyObject_CallMethodOneArg(label, n.startswith, n.stream_label_prefix));
    return truthy(r.get());
}

void extract(Parser& p, PyObject* post, PyObject* records) {
    // Only the call matters here: the reader's return value is held in a Ref and released unread.
    Ref ignored = p.read(Reader::extract_post_data, {post, records});
}

// The story nodes of one document: a timeline page's edges, then a streamed segment's node.
void walk_document(Parser& p, SignalCheck& signals, PyObject* document, PyObject* records) {
    const PostNames& n = p.n;

    // The two parts below are independent, so one document can yield both its edge nodes and a
    // streamed node.
    Ref data = get_or_new_dict(n, document, n.data);
    if (truthy(data.get())) {
        Ref node = get(n, data.get(), n.node);
        if (truthy(node.get())) {
            Ref units = get_or_new_dict(n, node.get(), n.timeline_list_feed_units);
            Ref edges = get_or_new_list(n, units.get(), n.edges);
            if (truthy(edges.get())) {
                for_each_element(edges.get(), [&](PyObject* edge) {
                    // The signal check ticks for each edge as well as for each document.
                    signals.tick();
                    Ref post = get_or_new_dict(n, edge, n.node);
                    extract(p, post.get(), records);
                    return false;
                });
            }
        }
    }

    // Both label and path must be present before the label is read. The path value itself is not
    // used beyond this test.
    if (!contains(document, n.label) || !contains(document, n.path)) return;
    Ref label = get(n, document, n.label, n.empty_text);
    if (!is_stream_label(n, label.get())) return;
    Ref stream_data = get_or_new_dict(n, document, n.data);
    if (!contains(stream_data.get(), n.node)) return;
    // The node is subscripted after the contains test, so a node that is present but None is still
    // passed on to extraction.
    Ref post = subscript(stream_data.get(), n.node);
    extract(p, post.get(), records);
}

}  // namespace

void read_documents(Parser& p, PyObject* documents, PyObject* records, SignalCheck& signals) {
    for_each_element(documents, [&](PyObject* document) {
        signals.tick();
        walk_document(p, signals, document, records);
        return false;
    });
}

}  // namespace tarnwick::posts
