// The class's readers: the shared post parser (posts/) run as methods of
// FacebookScraper, where a subclass or an instance may override any reader
// and the module-level `datetime` and `re` may be rebound; and the timeline
// parser, parse_graphql_manually, over captured responses.
#include "capture/names.h"
#include "core/reading.h"
#include "graphql/order.h"
#include "posts/parser.h"
#include "scraper.h"

namespace tarnwick {

// The parser's state in the module state (state.cpp).
const posts::PostState& post_state(const SharedState& st);

namespace {

using posts::Reader;

constexpr Method kMethodOf[posts::kReaderCount] = {
#define TARNWICK_READER_METHOD(id) Method::id,
    TARNWICK_POST_READERS(TARNWICK_READER_METHOD)
#undef TARNWICK_READER_METHOD
};

// The parser as the class runs it: each reader is looked up on the instance,
// as a call of self.<reader> would find it.
class ClassHost final : public posts::Host {
public:
    explicit ClassHost(Call& c) noexcept : c_(c) {}
    bool own(Reader r) override { return c_.own(kMethodOf[int(r)]); }
    bool still_own(std::uint32_t readers) override {
        std::uint64_t methods = 0;
        for (int r = 0; r < posts::kReaderCount; ++r)
            if (readers >> r & 1) methods |= std::uint64_t(1) << int(kMethodOf[r]);
        return c_.still_own(methods);
    }
    Ref call(Reader r, std::initializer_list<PyObject*> args) override { return c_.method(kMethodOf[int(r)], args); }
    Ref global(PyObject* name) override { return c_.global(name); }

private:
    Call& c_;
};

// The sort key as a callable for list.sort; its self is the module.
PyMethodDef sort_key_def = {
    "post_sort_key",
    reinterpret_cast<PyCFunction>(+[](PyObject* module, PyObject* record) noexcept -> PyObject* {
        return trampoline([&] { return graphql::record_sort_key(graphql_names(shared_state(module)), record); });
    }),
    METH_O, nullptr};

}  // namespace

#define TARNWICK_CLASS_READER(id)                               \
    Ref method_##id(Call& c, PyObject* const* args) {           \
        ClassHost host(c);                                      \
        posts::Parser p(post_state(c.st), &host);               \
        return posts::reader_##id(p, args);                     \
    }
TARNWICK_POST_READERS(TARNWICK_CLASS_READER)
#undef TARNWICK_CLASS_READER

// parse_graphql_manually(graphql_data, num_posts=None)
Ref method_parse_graphql_manually(Call& c, PyObject* const* args) {
    PyObject* graphql_data = args[0];
    PyObject* num_posts = args[1];

    if (!reading::truthy(graphql_data)) return Ref::checked(PyList_New(0));
    ClassHost host(c);
    posts::Parser p(post_state(c.st), &host);
    Ref organized_posts = Ref::checked(PyList_New(0));
    SignalCheck signals;

    reading::for_each_element(graphql_data, [&](PyObject* entry) {
        // One malformed entry costs only the rest of that entry.
        swallow_exception([&] {
            Ref responses = reading::get_or_new_list(p.n, entry, p.n.responses);
            posts::read_documents(p, responses.get(), organized_posts.get(), signals);
        });
        return false;
    });

    // records.sort(key=..., reverse=True): the list's own stable sort, so
    // records with equal keys keep their order and uncomparable keys raise.
    if (PyList_GET_SIZE(organized_posts.get()) > 0) {
        Ref key = Ref::checked(PyCFunction_NewEx(&sort_key_def, c.module, nullptr));
        graphql::sort_newest_first(graphql_names(c.st), key.get(), organized_posts.get());
    }

    if (reading::truthy(num_posts)) {
        Ref size = Ref::checked(PyLong_FromSsize_t(PyList_GET_SIZE(organized_posts.get())));
        Ref longer = Ref::checked(PyObject_RichCompare(size.get(), num_posts, Py_GT));
        if (reading::truthy(longer.get())) {
            Ref cut = Ref::checked(PySlice_New(nullptr, num_posts, nullptr));
            return Ref::checked(PyObject_GetItem(organized_posts.get(), cut.get()));
        }
    }
    return organized_posts;
}

}  // namespace tarnwick
