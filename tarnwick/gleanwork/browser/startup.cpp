// Browser start-up: headless Chrome with performance logging and DevTools network capture.
#include "browser/names.h"
#include "chrome/options.h"
#include "chrome/startup.h"
#include "scraper.h"

namespace tarnwick {

Ref method_initialize_driver(Call& c, PyObject* const*) {
    const BrowserNames& n = browser_names(c.st);
    const CoreNames& core = c.st.core;
    // The options live in the shared builder, which the harvest command uses too.
    Ref options = chrome::build_options(c.module, chrome_option_names(c.st));
    {
        // webdriver.Chrome(options=options); driver is assigned only once Chrome runs.
        Ref webdriver = c.global(core.str_webdriver);
        Ref chrome = getattr(webdriver.get(), n.Chrome);
        Ref kwnames = Ref::checked(PyTuple_Pack(1, n.options));
        PyObject* args[] = {options.get()};
        Ref driver = Ref::checked(PyObject_Vectorcall(chrome.get(), args, 0, kwnames.get()));
        check(PyObject_SetAttr(c.self, core.driver, driver.get()));
    }
    chrome::prepare_started(chrome_option_names(c.st), [&] { return c.attr(core.driver); });
    return Ref::borrow(Py_None);
}

}  // namespace tarnwick
