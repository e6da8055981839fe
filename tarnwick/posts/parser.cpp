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

int PostState::init() { return n.init() || layouts.init(n) ? -1 : 0; }

void PostState::import_modules() {
    if (findall) return;
    Ref datetime_module = Ref::checked(PyImport_ImportModule("datetime"));
    Ref datetime = getattr(datetime_module.get(), n.str_datetime);
    Ref timezone = getattr(datetime_module.get(), n.timezone);
    Ref timezone_utc = getattr(timezone.get(), n.utc);
    Ref re = Ref::checked(PyImport_ImportModule("re"));
    Ref re_findall = getattr(re.get(), n.findall);
    // An import may let another thread in, which may have bound them meanwhile.
    if (findall) return;
    datetime_class = datetime.release();
    utc = timezone_utc.release();
    re_module = re.release();
    findall = re_findall.release();
}

Ref run_own(Parser& p, Reader r, PyObject* const* args) { return kBodies[int(r)](p, args); }

Ref Parser::read(Reader r, std::initializer_list<PyObject*> args) {
    if (own(r)) return kBodies[int(r)](*this, args.begin());
    count_foreign_call();
    return host_->call(r, args);
}

}  // namespace tarnwick::posts
