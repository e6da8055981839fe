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

namespace tarnwick {

struct ModuleState : SharedState {
    PyObject* owner_type = nullptr;    // hidden type that ties the methods to this module
    PyObject* method_owner = nullptr;  // its one instance: the self of every method function
    PyObject* scraper_class = nullptr;  // FacebookScraper
    PyObject* method_func[kMethodCount] = {};                    // the builtin function objects, for dispatch
    PyObject* method_name[kMethodCount] = {};                    // interned method names
    PyObject* param_name[kMethodCount][kMaxParams + 1] = {};     // [0] is "self"
    PyObject* default_value[kMethodCount][kMaxParams + 1] = {};  // NULL: required; [0] is self's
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
    template <class F>
    void each(F&& f) {
        f(owner_type);
        f(method_owner);
        f(scraper_class);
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
