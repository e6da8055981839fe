// The method table of FacebookScraper, argument binding, dispatch between
// methods, and the creation of the class.
#include "scraper.h"

#include "core/arguments.h"
#include "methods.h"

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

constexpr const char kCalculateScrollsDoc[] =
    "\n"
    "        Calculate optimal number of scrolls based on desired posts\n"
    "\n"
    "        Based on analysis: 8 scrolls = 9 posts (1.1 posts per scroll average)\n"
    "        ";

constexpr const char kScrapePostsDoc[] =
    "\n"
    "        NEW METHOD: Scrape posts using GraphQL API interception + manual parsing\n"
    "\n"
    "        This replaces HTML scraping with reliable API data extraction:\n"
    "        1. Navigate and scroll to trigger GraphQL calls\n"
    "        2. Capture GraphQL API responses\n"
    "        3. Use manual parser to organize ALL the data\n"
    "        4. Sort posts by creation time (latest first)\n"
    "        5. Select top N most recent posts\n"
    "        6. Save both raw and organized files\n"
    "\n"
    "        Args:\n"
    "            num_posts: Number of latest posts to return (default: 1 for testing)\n"
    "        ";

constexpr MethodSpec kSpecs[kMethodCount] = {
    {"__init__", nullptr, 2, {req("email"), req("password")}, method_init},
    {"initialize_driver", "Initialize Chrome webdriver with GraphQL interception support via CDP", 0, {},
     method_initialize_driver},
    {"simulate_human_typing", "Simulate human-like typing patterns (optimized for speed)", 2,
     {req("element"), req("text")}, method_simulate_human_typing},
    {"login", "Login to Facebook", 0, {}, method_login},
    {"navigate_to_profile", "Navigate to a specific Facebook profile", 1, {req("profile_url")},
     method_navigate_to_profile},
    {"slow_scroll", "Optimized human-like scrolling (faster)", 1, {int_default("step", 500)},
     method_slow_scroll},
    {"capture_graphql_responses", "Capture GraphQL API responses from browser performance logs using CDP", 0,
     {}, method_capture_graphql_responses},
    {"parse_graphql_manually",
     "Enhanced manual parser - extracts ALL posts from timeline + stream/defer segments, sorts by time, "
     "saves all, then selects top N",
     2, {req("graphql_data"), none_default("num_posts")}, method_parse_graphql_manually},
    {"_extract_post_data", "Extract post data from a single post node and add to organized_posts list", 2,
     {req("post"), req("organized_posts")}, method_extract_post_data},
    {"_extract_reactions_breakdown", "Extract detailed reaction breakdown (Like, Love, Haha, etc.)", 1,
     {req("ufi_feedback")}, method_extract_reactions_breakdown},
    {"_extract_hashtags", "Extract hashtags from post text", 1, {req("text")}, method_extract_hashtags},
    {"_determine_post_type", "Determine post type (Post, Reel, Video, etc.)", 2,
     {req("post"), req("attachments")}, method_determine_post_type},
    {"_extract_video_data", "Extract video-specific data", 1, {req("attachments")},
     method_extract_video_data},
    {"_extract_video_duration", "Extract video duration from various locations in media data", 1,
     {req("media")}, method_extract_video_duration},
    {"_extract_video_url", "Extract video URL from various locations in media data", 1, {req("media")},
     method_extract_video_url},
    {"_extract_page_info", "Extract page/profile information", 1, {req("post")}, method_extract_page_info},
    {"_detect_verification", "Detect if page/profile is verified using multiple methods", 2,
     {req("post"), req("owning_profile")}, method_detect_verification},
    {"_check_if_sponsored", "Check if post is sponsored/promoted", 1, {req("post")},
     method_check_if_sponsored},
    {"_format_attachments", "Format attachments in the target structure", 2,
     {req("attachments"), req("video_data")}, method_format_attachments},
    {"_extract_text_from_comet_sections", "Recursively extract text from comet_sections (can be dict or list)",
     1, {req("sections")}, method_extract_text_from_comet_sections},
    {"_get_ufi_feedback", "Navigate deep path to get UFI (User Feedback Interface) engagement data", 1,
     {req("post")}, method_get_ufi_feedback},
    {"_extract_number", "Extract number from various GraphQL formats", 1, {req("value")},
     method_extract_number},
    {"save_graphql_raw", "Save raw GraphQL responses to JSON file", 1,
     {str_default("filename", "graphql_raw_data.json")}, method_save_graphql_raw},
    {"save_graphql_organized", "Save AI-organized post data to JSON file", 2,
     {req("organized_data"), str_default("filename", "graphql_organized_data.json")},
     method_save_graphql_organized},
    {"save_all_posts", "Save ALL extracted posts to JSON file (before user selection)", 2,
     {req("all_posts_data"), str_default("filename", "all_posts_complete.json")}, method_save_all_posts},
    {"calculate_optimal_scrolls", kCalculateScrollsDoc, 1, {req("desired_posts")},
     method_calculate_optimal_scrolls},
    {"scrape_posts_graphql", kScrapePostsDoc, 2,
     {int_default("num_posts", 1), str_default("output_filename", "graphql_organized_data.json")},
     method_scrape_posts_graphql},
    {"save_to_json", "Save scraped data to JSON file", 2, {req("posts_data"), none_default("filename")},
     method_save_to_json},
    {"print_posts", "Print the scraped posts data", 1, {req("posts_data")}, method_print_posts},
    {"close", "Close the browser", 0, {}, method_close},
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
    if (core.init() || browser.init() || input.init() || capture.init() || extract.init() || output.init() ||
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

}  // namespace

// Looked up at every call: Python code run since the last one (a callback,
// an override, another thread) may have put an override in place or taken
// one away. With the generic attribute lookup, what getattr(self, name) would
// find is told without making the bound method (bench_extract: 21 us per
// story against 24 with getattr, 19.5 when the first lookup was kept for the
// whole call): the class's own method, unless the instance holds the name.
bool Call::own(Method m) {
    const int i = int(m);
    PyObject* name = st.method_name[i];
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        Ref found = class_attribute(type, name);
        if (!found || !PyInstanceMethod_Check(found.get()) ||
            PyInstanceMethod_GET_FUNCTION(found.get()) != st.method_func[i])
            return false;
        if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset != 0) {
            Ref dict = Ref::checked(PyObject_GenericGetDict(self, nullptr));
            if (check(PyDict_Contains(dict.get(), name))) return false;
        }
        return true;
    }
    Ref attr = getattr(self, name);
    return PyMethod_Check(attr.get()) && PyMethod_GET_FUNCTION(attr.get()) == st.method_func[i] &&
           PyMethod_GET_SELF(attr.get()) == self;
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
                if (st.param_name[i][j + 1] == kw.name) bound[j] = kw.value;
        for (int j = 0; j < spec.nparams; ++j)
            if (!bound[j]) bound[j] = st.default_value[i][j + 1];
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
    return Ref::checked(PyObject_VectorcallMethod(st.method_name[i], stack, nargs, kwnames.get()));
}

Ref Call::global(PyObject* name) { return module_global(module, name); }

// type("FacebookScraper", (), namespace), the namespace holding "__module__",
// "__qualname__" and the thirty methods in table order. Each method is a builtin function wrapped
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
