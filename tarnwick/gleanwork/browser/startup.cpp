// Browser start-up: headless Chrome with performance logging and DevTools network capture.
#include "browser/names.h"
#include "chrome/options.h"
#include "scraper.h"

namespace tarnwick {

Ref method_initialize_driver(Call& c, PyObject* const*) {
    const BrowserNames& n = browser_names(c.st);
    const CoreNames& core = c.st.core;
    // The options live in the shared builder, which the harvest command uses too.
    Ref options = chrome::build_options(c.module, chrome_option_names(c.st));
    {
        // webdriver.Chrome(options=options); driver is assigned only once Chrome runs.
        Ref webdriver = c.global(core.webdriver);
        Ref chrome = getattr(webdriver.get(), n.Chrome);
        Ref kwnames = Ref::checked(PyTuple_Pack(1, n.options));
        PyObject* args[] = {options.get()};
        Ref driver = Ref::checked(PyObject_Vectorcall(chrome.get(), args, 0, kwnames.get()));
        check(PyObject_SetAttr(c.self, core.driver, driver.get()));
    }
    {
        Ref driver = c.attr(core.driver);
        call_method(driver.get(), n.execute_script, {n.hide_webdriver_script});
    }
    // The DevTools domains are a bonus: a browser that refuses them still runs,
    // and its performance log stays in force.
    swallow_exception([&] {
        for (PyObject* command : {n.network_enable, n.page_enable}) {
            Ref driver = c.attr(core.driver);
            Ref params = Ref::checked(PyDict_New());
            call_method(driver.get(), n.execute_cdp_cmd, {command, params.get()});
        }
    });
    return Ref::borrow(Py_None);
}

}  // namespace tarnwick
