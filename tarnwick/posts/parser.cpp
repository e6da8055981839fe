// The parser's state and the dispatch from one reader to another.
#include "posts/parser.h"

#include "core/compat.h"

namespace tarnwick::posts {
namespace {

using Body = Ref (*)(Parser&, PyObject* const*);

constexpr Body kBodies[kReaderCount] = {
#define TARNWICK_READER_BODY(id) &reader_##id,
    TARNWICK_POST_READERS(TARNWICK_READER_BODY)
#undef TARNWICK_READER_BODY
};

}  // namespace

int PostState::init() {
    if (n.init() || layouts.init(n)) return -1;
    try {
        Ref datetime_module = Ref::checked(PyImport_ImportModule("datetime"));
        datetime_class = getattr(datetime_module.get(), n.str_datetime).release();
        Ref timezone = getattr(datetime_module.get(), n.timezone);
        utc = getattr(timezone.get(), n.utc).release();
        re_module = Ref::checked(PyImport_ImportModule("re")).release();
        findall = getattr(re_module, n.findall).release();
    } catch (const PyErrorSet&) {
        return -1;
    }
    return 0;
}

Ref run_own(Parser& p, Reader r, PyObject* const* args) { return kBodies[int(r)](p, args); }

Ref Parser::read(Reader r, std::initializer_list<PyObject*> args) {
    if (own(r)) return kBodies[int(r)](*this, args.begin());
    count_foreign_call();
    return host_->call(r, args);
}

}  // namespace tarnwick::posts
