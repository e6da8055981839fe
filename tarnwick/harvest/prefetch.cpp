// Prefetched results. The walk over a block uses an explicit work list: the
// blocks are the site's, and their depth is not ours to trust.
#include "harvest/prefetch.h"

#include "core/reading.h"

#include <string_view>
#include <vector>

namespace tarnwick::harvest {
namespace {

constexpr std::string_view kScriptOpen = "<script";
constexpr std::string_view kScriptClose = "</script>";
constexpr std::string_view kJsonType = "application/json";

// Whether an opening tag's attributes declare type="application/json" (the
// attribute named exactly "type", not "data-type", quoted or not).
bool declares_json(std::string_view tag) {
    for (std::size_t at = reading::ascii_find_ignoring_case(tag, "type", 0); at != std::string_view::npos;
         at = reading::ascii_find_ignoring_case(tag, "type", at + 4)) {
        const bool own_name = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n' ||
                                         tag[at - 1] == '\r');
        std::size_t i = at + 4;
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t')) ++i;
        if (!own_name || i >= tag.size() || tag[i] != '=') continue;
        ++i;
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '"' || tag[i] == '\'')) ++i;
        return reading::ascii_find_ignoring_case(tag.substr(i, kJsonType.size()), kJsonType, 0) == 0 &&
               (i + kJsonType.size() >= tag.size() || tag[i + kJsonType.size()] == '"' ||
                tag[i + kJsonType.size()] == '\'' || tag[i + kJsonType.size()] == ' ' ||
                tag[i + kJsonType.size()] == '>');
    }
    return false;
}

// The GraphQL results inside one decoded block.
void collect_results(State& st, PyObject* root, PyObject* documents) {
    const RoundNames& n = st.round;
    std::vector<Ref> work;
    work.push_back(Ref::borrow(root));
    std::size_t visited = 0;
    while (!work.empty()) {
        Ref item = std::move(work.back());
        work.pop_back();
        if (++visited % 4096 == 0 && PyErr_CheckSignals() < 0) throw_error_set();
        PyObject* o = item.get();
        if (PyDict_Check(o)) {
            Ref bbox = dict_item(o, n.bbox);
            if (bbox && PyDict_Check(bbox.get())) {
                Ref result = dict_item(bbox.get(), n.result);
                if (result && PyDict_Check(result.get()) && PyDict_Contains(result.get(), n.data) == 1) {
                    check(PyList_Append(documents, result.get()));
                    continue;  // a result is a whole document; nothing of it is searched again
                }
            }
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            std::vector<Ref> children;
            while (PyDict_Next(o, &pos, &key, &value)) children.push_back(Ref::borrow(value));
            // Pushed in reverse, so the walk meets results in document order.
            for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back(std::move(*it));
        } else if (PyList_Check(o)) {
            for (Py_ssize_t i = PyList_GET_SIZE(o); i-- > 0;) work.push_back(Ref::borrow(PyList_GET_ITEM(o, i)));
        }
    }
}

}  // namespace

void prefetched_documents(State& st, PyObject* module, PyObject* html, PyObject* documents) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(html, &size);
    if (!data) throw_error_set();
    const std::string_view text(data, static_cast<std::size_t>(size));
    Ref json = global(module, st.n.str_json);
    Ref loads = getattr(json.get(), st.n.loads);
    std::size_t from = 0;
    while (true) {
        const std::size_t open = reading::ascii_find_ignoring_case(text, kScriptOpen, from);
        if (open == std::string_view::npos) break;
        const std::size_t tag_end = text.find('>', open);
        if (tag_end == std::string_view::npos) break;
        const std::size_t close = reading::ascii_find_ignoring_case(text, kScriptClose, tag_end + 1);
        if (close == std::string_view::npos) break;
        from = close + kScriptClose.size();
        if (!declares_json(text.substr(open + kScriptOpen.size(), tag_end - open - kScriptOpen.size()))) continue;
        const std::string_view body = text.substr(tag_end + 1, close - tag_end - 1);
        Ref block_text =
            Ref::checked(PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "strict"));
        Ref block = Ref::steal(PyObject_CallOneArg(loads.get(), block_text.get()));
        if (!block) {
            // Not JSON (some other script), or nested past the decoder's depth.
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_RecursionError))
                throw_error_set();
            PyErr_Clear();
            continue;
        }
        collect_results(st, block.get(), documents);
    }
}

}  // namespace tarnwick::harvest
