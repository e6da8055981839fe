// What every started Chrome of this package is told before its first page.
#pragma once

#include "chrome/names.h"
#include "core/calls.h"
#include "core/compat.h"
#include "core/guard.h"

namespace tarnwick::chrome {

// Hides the flag that tells pages the browser is automated.
constexpr char kHideWebdriverScript[] = "Object.defineProperty(navigator, 'webdriver', {get: () => undefined})";

// driver.execute_script(kHideWebdriverScript), then Network.enable and
// Page.enable through execute_cdp_cmd. driver() gives the driver anew for each
// call (the class reads self.driver each time). The DevTools domains are a
// bonus: a browser that refuses them still runs, and its performance log
// stays in force.
template <class GetDriver>
void prepare_started(const ChromeOptionNames& n, GetDriver&& driver) {
    {
        Ref d = driver();
        call_method(d.get(), n.execute_script, text(kHideWebdriverScript).get());
    }
    swallow_exception([&] {
        for (PyObject* command : {n.network_enable, n.page_enable}) {
            Ref d = driver();
            Ref params = Ref::checked(PyDict_New());
            call_method(d.get(), n.execute_cdp_cmd, command, params.get());
        }
    });
}

}  // namespace tarnwick::chrome
