// The method specifications of FacebookScraper (from method_table.h),
// argument binding, dispatch between methods, and the creation of the class.
#include "state.h"

#include "core/arguments.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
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

// "a, b=500, c='x.json'": the parameters after self as a def statement writes them.
std::string parameter_list(const MethodSpec& spec) {
    std::string text;
    for (int i = 0; i < spec.nparams; ++i) {
        const Param& p = spec.params[i];
        if (i) text += ", ";
        text += p.name;
        switch (p.kind) {
            case Param::kRequired: break;
            case Param::kNone: text += "=None"; break;
            case Param::kInt: text += "=" + std::to_string(p.int_value); break;
            case Param::kStr: text += std::string("='") + p.str_value + "'"; break;  // file names: no quotes inside
        }
    }
    return text;
}

// The documentation a builtin function is given: "name(self, a, b=500)\n--\n\n"
// and then the method's own text. The interpreter reads the first line as the
// function's __text_signature__ (which inspect.signature and help() show) and
// gives only the text after it as __doc__, so __doc__ stays as written.
std::string signed_doc(const MethodSpec& spec) {
    const std::string params = parameter_list(spec);
    std::string text = std::string(spec.name) + "(self" + (params.empty() ? "" : ", ") + params + ")\n--\n\n";
    if (spec.doc) text += spec.doc;
    return text;
}

template <std::size_t... I>
std::array<PyMethodDef, kMethodCount> make_method_defs(const std::array<std::string, kMethodCount>& docs,
                                                       std::index_sequence<I...>) {
    return {{{kSpecs[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<int(I)>)),
              METH_FASTCALL | METH_KEYWORDS, docs[I].c_str()}...}};
}

template <std::size_t... I>
std::array<std::string, kMethodCount> make_method_docs(std::index_sequence<I...>) {
    return {signed_doc(kSpecs[I])...};
}

// Shared by every module object: method definitions hold no per-module data.
const std::array<std::string, kMethodCount> method_docs = make_method_docs(std::make_index_sequence<kMethodCount>{});
std::array<PyMethodDef, kMethodCount> method_defs =
    make_method_defs(method_docs, std::make_index_sequence<kMethodCount>{});

// "FacebookScraper(email, password)\n--\n\n": the class's text signature,
// from __init__'s parameters.
const std::string class_signature = "FacebookScraper(" + parameter_list(kSpecs[int(Method::init)]) + ")\n--\n\n";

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
    if (core.init() || browser.init() || chrome.init() || input.init() || click.init() || capture.init() ||
        graphql.init() || posts.init() || output.init() ||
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

namespace {

// The attribute `name` of a class as its instances would find it: the first
// class along the method resolution order that holds it. Empty when none does.
Ref class_attribute(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t k = 0; mro && k < PyTuple_GET_SIZE(mro); ++k) {
        Ref dict = Ref::checked(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, k))));
        if (Ref found = dict_item(dict.get(), name)) return found;
    }
    return {};
}

// Whether a class's attribute `name` is the function `func`, wrapped as every method of the class is.
bool is_method_function(PyTypeObject* type, PyObject* name, PyObject* func) {
    Ref found = class_attribute(type, name);
    return found && PyInstanceMethod_Check(found.get()) && PyInstanceMethod_GET_FUNCTION(found.get()) == func;
}

// Changes to the classes and instance attributes the watchers watch, in
// every interpreter: a change only makes each module look again.
std::atomic<std::uint64_t> class_changes{1};

int count_class_change(PyTypeObject*) noexcept {
    class_changes.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int count_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    class_changes.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

}  // namespace

void OwnMethods::watch() {
    watcher = PyType_AddWatcher(&count_class_change);
    if (watcher < 0) PyErr_Clear();  // all taken: the lookups are made afresh
    dict_watcher = PyDict_AddWatcher(&count_dict_change);
    if (dict_watcher < 0) PyErr_Clear();
}

std::uint64_t OwnMethods::count() { return class_changes.load(std::memory_order_relaxed); }

bool OwnMethods::watch_dict(PyObject* dict) const {
    if (dict_watcher < 0 || !PyDict_CheckExact(dict)) return false;
    if (PyDict_Watch(dict_watcher, dict) == 0) return true;
    PyErr_Clear();
    return false;
}

void OwnMethods::release() noexcept {
    if (watcher >= 0 && PyType_ClearWatcher(watcher) < 0) PyErr_Clear();
    if (dict_watcher >= 0 && PyDict_ClearWatcher(dict_watcher) < 0) PyErr_Clear();
    watcher = dict_watcher = -1;
}

// Python code run since the last lookup (a callback, an override, another
// thread) may have put an override in place or taken one away; a change to
// the class or any class it derives from is one, and the watcher counts it.
// The watcher hears of a class's changes only while the class holds a valid
// version tag, which a change takes away: the tag is asked for again each
// time the answers are found.
bool OwnMethods::of_class(const ModuleState& st, PyTypeObject* type, int m, bool& kept) {
    const std::uint64_t now = class_changes.load(std::memory_order_relaxed);
    kept = true;
    if (type == reinterpret_cast<PyTypeObject*>(this->type) && changes == now) return own >> m & 1;
    // PyType_Watch refuses a watcher it does not know with ValueError; a class
    // without a version tag sets no error. A class that cannot be watched is
    // answered for this lookup only.
    kept = watcher >= 0 && swallow_matching(PyExc_ValueError, [&] {
               check(PyType_Watch(watcher, reinterpret_cast<PyObject*>(type)));
           }) && PyUnstable_Type_AssignVersionTag(type) == 1;
    if (!kept) return is_method_function(type, st.method_name[m], st.method_func[m]);
    const std::uint64_t found_at = class_changes.load(std::memory_order_relaxed);
    std::uint64_t bits = 0;
    for (int k = 0; k < kMethodCount; ++k)
        if (is_method_function(type, st.method_name[k], st.method_func[k])) bits |= std::uint64_t(1) << k;
    Py_XSETREF(this->type, Py_NewRef(reinterpret_cast<PyObject*>(type)));
    changes = found_at;
    own = bits;
    return own >> m & 1;
}

Call::Call(ModuleState& st, PyObject* module, PyObject* self) noexcept
    : st(st), module(module), self(self), state_(st) {}

Ref Call::instance_dict(PyTypeObject* type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset == 0) return Ref();
    return Ref::checked(PyObject_GenericGetDict(self, nullptr));
}

bool Call::answers_hold(PyTypeObject* type, PyObject* dict) const {
    return reinterpret_cast<PyObject*>(type) == seen_type_.get() && dict == seen_dict_.get() &&
           seen_changes_ == OwnMethods::count();
}

// With the generic attribute lookup, what getattr(self, name) would find is
// told without making the bound method: the class's own method (as the
// class's answers, kept while it is unchanged, say), unless the instance
// holds the name. Within a call, an answer is kept while the instance has
// the same class and attributes and the watchers see no change to either
// (bench/bench_extract.py --instructions).
bool Call::own(Method m) {
    const int i = int(m);
    PyObject* name = state_.method_name[i];
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        Ref dict = instance_dict(type);
        const std::uint64_t bit = std::uint64_t(1) << i;
        if (!answers_hold(type, dict.get())) {
            seen_type_ = Ref::borrow(reinterpret_cast<PyObject*>(type));
            seen_dict_ = Ref::borrow(dict.get());
            // Watched before it is read: a change from then on is counted.
            watched_ = !dict || state_.own_methods.watch_dict(dict.get());
            seen_changes_ = OwnMethods::count();
            looked_up_ = answers_ = 0;
        }
        if (looked_up_ & bit) return answers_ & bit;
        bool kept = false;
        const bool own = state_.own_methods.of_class(state_, type, i, kept) &&
                         !(dict && check(PyDict_Contains(dict.get(), name)));
        if (kept && watched_) {
            looked_up_ |= bit;
            if (own) answers_ |= bit;
        }
        return own;
    }
    Ref attr = getattr(self, name);
    return PyMethod_Check(attr.get()) && PyMethod_GET_FUNCTION(attr.get()) == state_.method_func[i] &&
           PyMethod_GET_SELF(attr.get()) == self;
}

bool Call::still_own(std::uint64_t methods) {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr || !watched_ || (looked_up_ & methods) != methods) return false;
    Ref dict = instance_dict(type);
    return answers_hold(type, dict.get());
}

Ref Call::method(Method m, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs) {
    const int i = int(m);
    const MethodSpec& spec = kSpecs[i];
    if (own(m)) {
        // The parameters after self, bound as the entry point binds them.
        PyObject* bound[kMaxParams];
        const Signature sig{"FacebookScraper.", spec.name, spec.nparams, state_.param_name[i] + 1,
                            state_.default_value[i] + 1};
        bind(sig, args.begin(), static_cast<Py_ssize_t>(args.size()), KwList{kwargs}, bound);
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
    // inspect.signature of a class looks at a user-defined __init__ only; a
    // builtin one leaves it the class's __text_signature__, which the
    // interpreter reads from tp_doc. A class statement without a docstring
    // leaves tp_doc empty and __doc__ None; the signature goes into tp_doc
    // alone (a heap type frees it with PyObject_Free), and __doc__, read from
    // the class dict, stays None.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
    if (!type->tp_doc) {
        auto* doc = static_cast<char*>(PyObject_Malloc(class_signature.size() + 1));
        if (!doc) {
            PyErr_NoMemory();
            throw_error_set();
        }
        std::memcpy(doc, class_signature.c_str(), class_signature.size() + 1);
        type->tp_doc = doc;
    }
    Py_XSETREF(st.scraper_class, Py_NewRef(cls.get()));
    check(PyModule_AddObjectRef(module, "FacebookScraper", cls.get()));
}

}  // namespace tarnwick
