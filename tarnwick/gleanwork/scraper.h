// The class FacebookScraper: its method table, the module state, and the call
// context through which one method reaches the instance, the module namespace
// and the other methods.
#pragma once

#include "core/compat.h"
#include "core/guard.h"
#include "core/names.h"
#include "browser/input_names.h"
#include "browser/names.h"
#include "capture/names.h"
#include "capture/stock_json.h"
#include "extract/names.h"
#include "output/names.h"
#include "pipeline/interactive_names.h"
#include "pipeline/names.h"

#include <cstdint>
#include <initializer_list>

namespace tarnwick {

// The thirty methods, in the order of the class body: X(id, "name").
#define TARNWICK_METHODS(X)                                         \
    X(init, "__init__")                                             \
    X(initialize_driver, "initialize_driver")                       \
    X(simulate_human_typing, "simulate_human_typing")               \
    X(login, "login")                                               \
    X(navigate_to_profile, "navigate_to_profile")                   \
    X(slow_scroll, "slow_scroll")                                   \
    X(capture_graphql_responses, "capture_graphql_responses")       \
    X(parse_graphql_manually, "parse_graphql_manually")             \
    X(extract_post_data, "_extract_post_data")                      \
    X(extract_reactions_breakdown, "_extract_reactions_breakdown")  \
    X(extract_hashtags, "_extract_hashtags")                        \
    X(determine_post_type, "_determine_post_type")                  \
    X(extract_video_data, "_extract_video_data")                    \
    X(extract_video_duration, "_extract_video_duration")            \
    X(extract_video_url, "_extract_video_url")                      \
    X(extract_page_info, "_extract_page_info")                      \
    X(detect_verification, "_detect_verification")                  \
    X(check_if_sponsored, "_check_if_sponsored")                    \
    X(format_attachments, "_format_attachments")                    \
    X(extract_text_from_comet_sections, "_extract_text_from_comet_sections") \
    X(get_ufi_feedback, "_get_ufi_feedback")                        \
    X(extract_number, "_extract_number")                            \
    X(save_graphql_raw, "save_graphql_raw")                         \
    X(save_graphql_organized, "save_graphql_organized")             \
    X(save_all_posts, "save_all_posts")                             \
    X(calculate_optimal_scrolls, "calculate_optimal_scrolls")       \
    X(scrape_posts_graphql, "scrape_posts_graphql")                 \
    X(save_to_json, "save_to_json")                                 \
    X(print_posts, "print_posts")                                   \
    X(close, "close")

enum class Method : int {
#define TARNWICK_METHOD_ENUM(id, name) id,
    TARNWICK_METHODS(TARNWICK_METHOD_ENUM)
#undef TARNWICK_METHOD_ENUM
};
inline constexpr int kMethodCount = 30;
inline constexpr int kMaxParams = 2;  // parameters after self

// Strings the module frame itself needs.
#define TARNWICK_CORE_NAMES(X)                    \
    X(module_name, "tarnwick.gleanwork")          \
    X(class_name, "FacebookScraper")              \
    X(dunder_module, "__module__")                \
    X(dunder_qualname, "__qualname__")            \
    X(dunder_name, "__name__")                    \
    X(dunder_main, "__main__")                    \
    X(self, "self")                               \
    X(get, "get")                                 \
    X(items, "items")                             \
    X(email, "email")                             \
    X(password, "password")                       \
    X(driver, "driver")                           \
    X(graphql_responses, "graphql_responses")     \
    X(quit, "quit")                               \
    X(webdriver, "webdriver")                     \
    X(By, "By")                                   \
    X(ActionChains, "ActionChains")               \
    X(WebDriverWait, "WebDriverWait")             \
    X(EC, "EC")                                   \
    X(BeautifulSoup, "BeautifulSoup")             \
    X(time, "time")                               \
    X(random, "random")                           \
    X(json, "json")                               \
    X(re, "re")                                   \
    X(base64, "base64")                           \
    X(BytesIO, "BytesIO")                         \
    X(Image, "Image")                             \
    X(datetime, "datetime")                       \
    X(FacebookScraper, "FacebookScraper")         \
    X(get_user_inputs, "get_user_inputs")        \
    X(findall, "findall")                         \
    X(loads, "loads")                             \
    X(timezone, "timezone")                       \
    X(utc, "utc")

TARNWICK_NAME_STRUCT(CoreNames, TARNWICK_CORE_NAMES)

struct ModuleState {
    PyObject* owner_type = nullptr;    // hidden type that ties the methods to this module
    PyObject* method_owner = nullptr;  // its one instance: the self of every method function
    // Objects as imported, so that a fast path can tell that a module-level
    // name (or the function behind it) still holds what the import bound.
    PyObject* imported_datetime = nullptr;  // class datetime.datetime
    PyObject* imported_findall = nullptr;   // re.findall
    PyObject* utc = nullptr;                // datetime.timezone.utc
    PyObject* scraper_class = nullptr;   // FacebookScraper
    PyObject* method_func[kMethodCount] = {};     // the builtin function objects, for dispatch
    PyObject* method_name[kMethodCount] = {};     // interned method names
    PyObject* param_name[kMethodCount][kMaxParams + 1] = {};  // [0] is "self"
    PyObject* default_value[kMethodCount][kMaxParams + 1] = {};  // NULL: required; [0] is self's
    CoreNames core;
    BrowserNames browser;
    InputNames input;
    CaptureNames capture;
    capture::StockJson stock_json;
    ExtractNames extract;
    OutputNames output;
    PipelineNames pipeline;
    InteractiveNames interactive;

    int init_names();
    template <class F>
    void each(F&& f) {
        f(owner_type);
        f(method_owner);
        f(imported_datetime);
        f(imported_findall);
        f(utc);
        f(scraper_class);
        for (auto& p : method_func) f(p);
        for (auto& p : method_name) f(p);
        for (auto& row : param_name)
            for (auto& p : row) f(p);
        for (auto& row : default_value)
            for (auto& p : row) f(p);
        core.each(f);
        browser.each(f);
        input.each(f);
        capture.each(f);
        stock_json.each(f);
        extract.each(f);
        output.each(f);
        pipeline.each(f);
        interactive.each(f);
    }
};

ModuleState& module_state(PyObject* module);

// A keyword argument of a call made from C++: name and value, both borrowed.
struct Kw {
    PyObject* name;
    PyObject* value;
};

// The context of one call into the class from Python. Methods reach each other
// through method(): the attribute is looked up on the instance at every call; when it is
// this class's own method the C++ body runs directly; an override (in a
// subclass or on the instance) is called through the interpreter.
class Call {
public:
    Call(ModuleState& st, PyObject* module, PyObject* self) noexcept
        : st(st), module(module), self(self) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    ModuleState& st;
    PyObject* const module;  // borrowed; alive while the method object runs
    PyObject* const self;    // borrowed from the caller's arguments

    // self.<m>(*args, **kwargs)
    Ref method(Method m, std::initializer_list<PyObject*> args,
               std::initializer_list<Kw> kwargs = {});

    // A module-level name, looked up in the module namespace now (NameError if unbound).
    Ref global(PyObject* name);

    // getattr(self, name)
    Ref attr(PyObject* name) { return getattr(self, name); }

    // Whether self.<m> is this class's own method now (looked up at each use).
    bool own(Method m);
};

// The C++ body of a method: args holds the parameters after self, in table
// order, defaults filled in. Returns a new reference or throws PyErrorSet.
using MethodImpl = Ref (*)(Call&, PyObject* const* args);

// Creates FacebookScraper and binds it in the module namespace.
void create_scraper_class(ModuleState& st, PyObject* module);

}  // namespace tarnwick
