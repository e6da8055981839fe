// The method specifications of FacebookScraper (from method_table.h),
// argument binding, dispatch between methods, and the creation of the class.
#include "state.h"

#include "core/arguments.h"

#include <array>
#include <utility>

namespace tarnwick {
namespace {

struct Param {
    enum Kind { kRequired, kNone, kInt, kStr };
    const char* name;
    Kind kind = kRequired;
    long int_value = 0;
    const char* str_value = nullptr;
};

struct MethodSpec {
    const char* name;
    const char* doc;  // nullptr: no documentation string
    int nparams;      // after self
    Param params[kMaxParams];
    MethodImpl impl;
};

constexpr Param req(const char* name) { return {name, Param::kRequired}; }
constexpr Param none_default(const char* name) { return {name, Param::kNone}; }
constexpr Param int_default(const char* name, long v) { return {name, Param::kInt, v}; }
constexpr Param str_default(const char* name, const char* v) {
    return {name, Param::kStr, 0, v};
}

template <class... P>
constexpr int param_count(P...) {
    return sizeof...(P);
}

constexpr MethodSpec kSpecs[kMethodCount] = {
#define TARNWICK_METHOD_SPEC(id, name, doc, ...) \
    {name, doc, param_count(__VA_ARGS__), {__VA_ARGS__}, method_##id},
    TARNWICK_METHODS(TARNWICK_METHOD_SPEC)
#undef TARNWICK_METHOD_SPEC
};

template <int M>
PyObject* method_entry(PyObject* owner, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return trampoline([&] {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        PyObject* module = PyType_GetModule(Py_TYPE(owner));
        if (!module) throw_error_set();
        ModuleState& st = module_state(module);
        PyObject* bound[kMaxParams + 1];
        const Signature sig{"FacebookScraper.", kSpecs[M].name, kSpecs[M].nparams + 1, st.param_name[M],
                            st.default_value[M]};
        bind_arguments(sig, args, nargs, kwnames, bound);
        Call call(st, module, bound[0]);
        return kSpecs[M].impl(call, bound + 1);
    });
}

template <std::size_t... I>
std::array<PyMethodDef, kMethodCount> make_method_defs(std::index_sequence<I...>) {
    return {{{kSpecs[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<int(I)>)),
              METH_FASTCALL | METH_KEYWORDS, kSpecs[I].doc}...}};
}

// Shared by every module object: method definitions hold no per-module data.
std::array<PyMethodDef, kMethodCount> method_defs = make_method_defs(std::make_index_sequence<kMethodCount>{});

Ref default_object(const Param& p) {
    switch (p.kind) {
        case Param::kRequired: return {};
        case Param::kNone: return Ref::borrow(Py_None);
        case Param::kInt: return Ref::checked(PyLong_FromLong(p.int_value));
        case Param::kStr: return Ref::checked(PyUnicode_InternFromString(p.str_value));
    }
    return {};
}

}  // namespace

int ModuleState::init_names() {
    if (core.init() || browser.init() || chrome.init() || input.init() || capture.init() || extract.init() || output.init() ||
        pipeline.init() || interactive.init())
        return -1;
    for (int m = 0; m < kMethodCount; ++m) {
        const MethodSpec& spec = kSpecs[m];
        if (!(method_name[m] = PyUnicode_InternFromString(spec.name))) return -1;
        param_name[m][0] = Py_NewRef(core.self);
        for (int i = 0; i < spec.nparams; ++i) {
            if (!(param_name[m][i + 1] = PyUnicode_InternFromString(spec.params[i].name))) return -1;
            try {
                default_value[m][i + 1] = default_object(spec.params[i]).release();
            } catch (const PyErrorSet&) {
                return -1;
            }
        }
    }
    return 0;
}

Call::Call(ModuleState& st, PyObject* module, PyObject* self) noexcept
    : st(st), module(module), self(self), state_(st) {}

bool Call::own(Method m) {
    const int i = int(m);
    if (foreign_seen_) return false;
    if (resolved_[i] == kOwn) return true;
    Ref attr = getattr(self, state_.method_name[i]);
    const bool is_own = PyMethod_Check(attr.get()) && PyMethod_GET_FUNCTION(attr.get()) == state_.method_func[i] &&
                        PyMethod_GET_SELF(attr.get()) == self;
    if (!is_own) {
        foreign_seen_ = true;
        return false;
    }
    resolved_[i] = kOwn;
    return true;
}

Ref Call::method(Method m, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs) {
    const int i = int(m);
    const MethodSpec& spec = kSpecs[i];
    if (own(m)) {
        PyObject* bound[kMaxParams] = {};
        int n = 0;
        for (PyObject* a : args) bound[n++] = a;
        for (const Kw& kw : kwargs)
            for (int j = 0; j < spec.nparams; ++j)
                if (state_.param_name[i][j + 1] == kw.name) bound[j] = kw.value;
        for (int j = 0; j < spec.nparams; ++j)
            if (!bound[j]) bound[j] = state_.default_value[i][j + 1];
        return spec.impl(*this, bound);
    }
    PyObject* stack[1 + 2 * kMaxParams + 2];
    std::size_t n = 0;
    stack[n++] = self;
    for (PyObject* a : args) stack[n++] = a;
    const std::size_t nargs = n;
    Ref kwnames;
    if (kwargs.size()) {
        kwnames = Ref::checked(PyTuple_New(Py_ssize_t(kwargs.size())));
        Py_ssize_t k = 0;
        for (const Kw& kw : kwargs) {
            PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(kw.name));
            stack[n++] = kw.value;
        }
    }
    return Ref::checked(PyObject_VectorcallMethod(state_.method_name[i], stack, nargs, kwnames.get()));
}

Ref Call::global(PyObject* name) { return module_global(module, name); }

// type("FacebookScraper", (), namespace), the namespace holding "__module__",
// "__qualname__" and the methods in table order. Each method is a builtin function wrapped
// so that it binds to instances like a plain function. Its self is the method
// owner, whose type is also called FacebookScraper: a builtin reports
// "<type of self>.<name>" as __qualname__, and the owner's type leads to this
// module's state.
void create_scraper_class(ModuleState& st, PyObject* module) {
    Ref ns = Ref::checked(PyDict_New());
    check(PyDict_SetItem(ns.get(), st.core.dunder_module, st.core.module_name));
    check(PyDict_SetItem(ns.get(), st.core.dunder_qualname, st.core.class_name));
    for (int m = 0; m < kMethodCount; ++m) {
        Ref fn = Ref::checked(PyCFunction_NewEx(&method_defs[m], st.method_owner, st.core.module_name));
        Ref wrapped = Ref::checked(PyInstanceMethod_New(fn.get()));
        check(PyDict_SetItem(ns.get(), st.method_name[m], wrapped.get()));
        Py_XSETREF(st.method_func[m], fn.release());
    }
    Ref bases = Ref::checked(PyTuple_New(0));
    Ref cls = Ref::checked(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                        st.core.class_name, bases.get(), ns.get(), nullptr));
    Py_XSETREF(st.scraper_class, Py_NewRef(cls.get()));
    check(PyModule_AddObjectRef(module, "FacebookScraper", cls.get()));
}

}  // namespace tarnwick
