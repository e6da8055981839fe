// Module tarnwick.simple: one call that runs a whole scrape with the class of
// tarnwick.gleanwork, which it imports through the interpreter when it is
// itself initialised. Nothing of gleanwork is linked in; only the class object
// crosses between the two modules.
#include "core/arguments.h"
#include "core/compat.h"
#include "core/guard.h"
#include "core/errors.h"
#include "core/module_state.h"
#include "core/names.h"

#include <new>

namespace tarnwick {
namespace {

// Each entry pairs a member name with its text; TARNWICK_NAME_STRUCT builds SimpleNames from this
// list. The rule and title entries are the banner lines, and module_name becomes the function's
// __module__.
#define SIMPLE_NAMES(X)                                     \
    X(FacebookScraper, "FacebookScraper")                   \
    X(gleanwork, "gleanwork")                               \
    X(module_name, "tarnwick.simple")                       \
    X(print, "print")                                       \
    X(initialize_driver, "initialize_driver")               \
    X(login, "login")                                       \
    X(navigate_to_profile, "navigate_to_profile")           \
    X(scrape_posts_graphql, "scrape_posts_graphql")         \
    X(close, "close")                                       \
    X(email, "email")                                       \
    X(password, "password")                                 \
    X(page_url, "page_url")                                 \
    X(num_posts, "num_posts")                               \
    X(output_filename, "output_filename")                   \
    X(rule, "========================================")      \
    X(title, "    Tarnwick")                                \
    X(dunder_file, "__file__")

TARNWICK_NAME_STRUCT(SimpleNames, SIMPLE_NAMES)

constexpr int kParamCount = 5;

// The state lives in the module's state memory and is constructed there by placement new in
// simple_exec. Its each method visits every reference it owns: the names, then the five params,
// then the kwnames tuple.
struct SimpleState {
    SimpleNames n;
    // The order here fixes the slots of a in scrape_facebook_posts: a[0] is email and a[4] is
    // output_filename.
    PyObject* params[kParamCount] = {};  // email ... output_filename, in order
    PyObject* scrape_kwnames = nullptr;  // ("num_posts", "output_filename")

    int init() {
        if (n.init()) return -1;
        PyObject* order[kParamCount] = {n.email, n.password, n.page_url, n.num_posts, n.output_filename};
        for (int i = 0; i < kParamCount; ++i) params[i] = Py_NewRef(order[i]);
        // PyTuple_Pack takes its own references, so the names stay owned by n as well.
        scrape_kwnames = PyTuple_Pack(2, n.num_posts, n.output_filename);
        return scrape_kwnames ? 0 : -1;
    }
    template <class F>
    void each(F&& f) {
        n.each(f);
        for (auto& p : params) f(p);
        f(scrape_kwnames);
    }
};

// A module without state raises through throw_error_set rather than returning a null reference.
SimpleState& state_of(PyObject* module) {
    void* st = PyModule_GetState(module);
    if (!st) throw_error_set();
    return *static_cast<SimpleState*>(st);
}

// The first two lines give the interpreter the signature (__text_signature__);
// __doc__ is the text after them.
constexpr const char kScrapeDoc[] =
    "scrape_facebook_posts(email, password, page_url, num_posts, output_filename)\n"
    "--\n"
    "\n"
    "\n"
    "    Scrape Facebook posts - Simple Version with 5 Parameters\n"
    "\n"
    "    Args:\n"
    "        email (str): Facebook email\n"
    "        password (str): Facebook password\n"
    "        page_url (str): Facebook page URL\n"
    "        num_posts (int): Number of posts to scrape\n"
    "        output_filename (str): Output JSON filename\n"
    "\n"
    "    Returns:\n"
    "        list: Scraped posts data\n"
    "\n"
    "    Example:\n"
    "        posts = scrape_facebook_posts(\"your_email@example.com\", \"your_password\", "
    "\"https://www.facebook.com/somepage\", 5, \"my_data.json\")\n"
    "    ";

void print_banner(SimpleState& st, PyObject* module) {
    // print is looked up again through module_global for each of the three lines.
    for (PyObject* line : {st.n.rule, st.n.title, st.n.rule}) {
        Ref print = module_global(module, st.n.print);
        Ref::checked(PyObject_CallOneArg(print.get(), line));
    }
}

// Closes the scraper once it exists, whatever happened before; a failure of
// close itself is discarded. While a failure of the scrape is pending it is
// the exception being handled, as inside a `finally` block.
void clean_up(PyObject* scraper, PyObject* pending, SimpleState& st) {
    // Handling keeps pending as the exception being handled while close runs.
    Handling handling(pending);
    // The scraper is closed only if it is truthy. The initial None is falsy, so close is skipped
    // when construction failed. A truth test that raises is thrown by check.
    if (check(PyObject_IsTrue(scraper)))
        swallow_all([&] { Ref::checked(PyObject_CallMethodNoArgs(scraper, st.n.close)); });
}

Ref scrape_facebook_posts(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    SimpleState& st = state_of(module);
    PyObject* a[kParamCount];
    // bind_arguments fills a from positional and keyword arguments, in the order of st.params.
    bind_arguments(Signature{"", "scrape_facebook_posts", kParamCount, st.params, nullptr}, args, nargs, kwnames, a);
    PyObject *email = a[0], *password = a[1], *page_url = a[2], *num_posts = a[3], *output_filename = a[4];

    print_banner(st, module);

    // The scraper starts as None so that clean_up can tell whether the constructor ever returned.
    Ref scraper = Ref::borrow(Py_None);
    Ref posts_data;
    try {
        Ref cls = module_global(module, st.n.FacebookScraper);
        PyObject* credentials[] = {email, password};
        scraper = Ref::checked(PyObject_Vectorcall(cls.get(), credentials, 2, nullptr));
        Ref::checked(PyObject_CallMethodNoArgs(scraper.get(), st.n.initialize_driver));
        Ref::checked(PyObject_CallMethodNoArgs(scraper.get(), st.n.login));
        Ref::checked(PyObject_CallMethodOneArg(scraper.get(), st.n.navigate_to_profile, page_url));
        // Slot 0 is the receiver, and nargs 1 makes it the only positional argument. num_posts and
        // output_filename go as keywords named by scrape_kwnames.
        PyObject* scrape_args[] = {scraper.get(), num_posts, output_filename};
        posts_data = Ref::checked(
            PyObject_VectorcallMethod(st.n.scrape_posts_graphql, scrape_args, 1, st.scrape_kwnames));
    } catch (const PyErrorSet&) {
        {
            // The scrape's own exception stays the one raised, with the
            // traceback it already carries.
            ErrorScope failure;
            // ErrorScope holds the scrape's exception aside while clean_up runs with no error set.
            // Closing the scope restores it, and throw re-raises it.
            clean_up(scraper.get(), failure.saved(), st);
        }
        throw;
    }
    // On success close still runs, with nothing pending.
    clean_up(scraper.get(), nullptr, st);
    return posts_data;
}

// The vectorcall-shaped lambda is converted through void(*)() to fit the PyCFunction slot.
// METH_FASTCALL | METH_KEYWORDS makes the interpreter call it with that shape.
PyMethodDef scrape_def = {
    "scrape_facebook_posts",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
        +[](PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept -> PyObject* {
            // PyVectorcall_NARGS strips the offset flag from nargsf before the count is used.
            return trampoline([&] { return scrape_facebook_posts(module, args, PyVectorcall_NARGS(nargsf), kwnames); });
        })),
    METH_FASTCALL | METH_KEYWORDS, kScrapeDoc};

// `from .gleanwork import FacebookScraper`, resolved against this module's package.
Ref import_scraper_class(SimpleState& st, PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    Ref fromlist = Ref::checked(PyTuple_Pack(1, st.n.FacebookScraper));
    // Level 1 resolves gleanwork against this module's package. Because the fromlist is non-empty,
    // the submodule itself is returned and not the package.
    Ref source = Ref::checked(PyImport_ImportModuleLevelObject(st.n.gleanwork, globals, nullptr, fromlist.get(), 1));
    PyObject* found;
    // get_optional_attr leaves found null when the attribute is missing and raises for other
    // failures.
    check(get_optional_attr(source.get(), st.n.FacebookScraper, &found));
    if (found) return Ref::steal(found);
    // A missing class gives the same message a from-import would. __file__ is included only when
    // it is a str, otherwise "unknown location" is used.
    Ref source_name = Ref::checked(PyModule_GetNameObject(source.get()));
    PyObject* file_found;
    check(get_optional_attr(source.get(), st.n.dunder_file, &file_found));
    Ref file = Ref::steal(file_found);
    Ref message = Ref::checked(
        file && PyUnicode_Check(file.get())
            ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", st.n.FacebookScraper, source_name.get(),
                                   file.get())
            : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", st.n.FacebookScraper,
                                   source_name.get()));
    // PyErr_SetImportError also sets the error's name and path attributes.
    PyErr_SetImportError(message.get(), source_name.get(), file && PyUnicode_Check(file.get()) ? file.get() : nullptr);
    throw_error_set();
}

int simple_exec(PyObject* module) noexcept {
    return trampoline_status([&] {
        SimpleState& st = *new (PyModule_GetState(module)) SimpleState();
        if (st.init()) throw_error_set();
        Ref cls = import_scraper_class(st, module);
        // PyModule_AddObjectRef does not steal, so cls still releases its own reference.
        check(PyModule_AddObjectRef(module, "FacebookScraper", cls.get()));
        // PyCMethod_New binds the module as self and passes module_name as the function's module.
        Ref fn = Ref::checked(PyCMethod_New(&scrape_def, module, st.n.module_name, nullptr));
        check(PyModule_AddObjectRef(module, "scrape_facebook_posts", fn.get()));
    });
}

// scrape_facebook_posts is bound in the exec slot, after the import.
PyModuleDef simple_def = module_definition<SimpleState, simple_exec>(
    "tarnwick.simple", "\nSimple scraper function with 4 parameters only\n", nullptr);

}  // namespace
}  // namespace tarnwick

// PyModuleDef_Init hands the definition to multi-phase initialisation, so simple_exec runs later,
// in the exec slot.
PyMODINIT_FUNC PyInit_simple(void) { return PyModuleDef_Init(&tarnwick::simple_def); }
