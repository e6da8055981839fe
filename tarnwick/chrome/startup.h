// What every started Chrome of this package is told before its first page.
#pragma once

#include "chrome/names.h"
#include "core/compat.h"
#include "core/guard.h"

namespace tarnwick::chrome {

// driver.execute_script(hide the webdriver flag), then Network.enable and
// Page.enable through execute_cdp_cmd. driver() gives the driver anew for each
// call (the class reads self.driver each time). The DevTools domains are a
// bonus: a browser that refuses them still runs, and its performance log
// stays in force.
template <class GetDriver>
void prepare_started(const ChromeOptionNames& n, GetDriver&& driver) {
    {
        Ref d = driver();
        call_method(d.get(), n.execute_script, {n.hide_webdriver_script});
    }
    swallow_exception([&] {
        for (PyObject* command : {n.network_enable, n.page_enable}) {
            Ref d = driver();
            Ref params = Ref::checked(PyDict_New());
            call_method(d.get(), n.execute_cdp_cmd, {command, params.get()});
        }
    });
}

}  // namespace tarnwick::chrome
