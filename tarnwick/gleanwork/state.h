// The state of one tarnwick.gleanwork module object: the shared part every
// subsystem reads (scraper.h), the method objects and their parameters, and
// each subsystem's interned names. Only the module frame sees it whole; a
// subsystem reaches its own names through the accessor its header declares.
#pragma once

#include "browser/input_names.h"
#include "browser/names.h"
#include "capture/names.h"
#include "capture/stock_json.h"
#include "chrome/names.h"
#include "graphql/names.h"
#include "output/names.h"
#include "pipeline/interactive_names.h"
#include "pipeline/names.h"
#include "posts/parser.h"
#include "scraper.h"

#include <cstdint>

namespace tarnwick {

// Which methods a class's instances find as this class's own, kept for one
// class while it stays unchanged: a type watcher counts every change to a
// class it watches (an override added or removed, its bases replaced), and
// the answers hold while the count stands. A dict watcher adds the changes
// to an instance's attributes to the count.
struct OwnMethods {
    PyObject* type = nullptr;    // the class the answers are for
    std::uint64_t changes = 0;   // the count of changes when they were found
    std::uint64_t own = 0;       // bit m: the class's attribute is method m's function
    int watcher = -1;            // this module's type watcher; -1 without one
    int dict_watcher = -1;       // and its dict watcher

    // Registers the watchers; without them, every lookup is made afresh.
    void watch();
    // The count of changes so far.
    static std::uint64_t count();
    // Watches an instance's attributes; false when they cannot be watched.
    bool watch_dict(PyObject* dict) const;
    // Whether `type`'s attribute for method m is that method's function;
    // `kept`: whether the watcher will count a change that alters the answer.
    bool of_class(const ModuleState& st, PyTypeObject* type, int m, bool& kept);
    void release() noexcept;
};

struct ModuleState : SharedState {
    PyObject* owner_type = nullptr;    // hidden type that ties the methods to this module
    PyObject* method_owner = nullptr;  // its one instance: the self of every method function
    PyObject* scraper_class = nullptr;  // FacebookScraper
    PyObject* method_func[kMethodCount] = {};                    // the builtin function objects, for dispatch
    PyObject* method_name[kMethodCount] = {};                    // interned method names
    PyObject* param_name[kMethodCount][kMaxParams + 1] = {};     // [0] is "self"
    PyObject* default_value[kMethodCount][kMaxParams + 1] = {};  // NULL: required; [0] is self's
    OwnMethods own_methods;
    BrowserNames browser;
    ChromeOptionNames chrome;  // the shared option builder's (chrome/options.h)
    InputNames input;
    ClickNames click;  // the shared click's (chrome/click.h)
    CaptureNames capture;
    GraphqlNames graphql;  // the capture shared with the harvest module (graphql/capture.h)
    capture::StockJson stock_json;
    posts::PostState posts;  // the shared post parser's (posts/parser.h)
    OutputNames output;
    PipelineNames pipeline;
    InteractiveNames interactive;

    int init_names();
    void release() noexcept { own_methods.release(); }
    template <class F>
    void each(F&& f) {
        f(owner_type);
        f(method_owner);
        f(scraper_class);
        f(own_methods.type);
        for (auto& p : method_func) f(p);
        for (auto& p : method_name) f(p);
        for (auto& row : param_name)
            for (auto& p : row) f(p);
        for (auto& row : default_value)
            for (auto& p : row) f(p);
        core.each(f);
        browser.each(f);
        chrome.each(f);
        input.each(f);
        click.each(f);
        capture.each(f);
        graphql.each(f);
        stock_json.each(f);
        posts.each(f);
        output.each(f);
        pipeline.each(f);
        interactive.each(f);
    }
};

// The state of a module object; RuntimeError once it has been torn down.
ModuleState& module_state(PyObject* module);

// Creates FacebookScraper and binds it in the module namespace (scraper.cpp).
void create_scraper_class(ModuleState& st, PyObject* module);

}  // namespace tarnwick
