// The console entry of module tarnwick.gleanwork.
//
// get_user_inputs() asks for the four run settings at the console: e-mail
// address, password (not echoed), page address and number of posts; it
// answers (None, None, None, None) when one of the first three is rejected.
//
// run_main_module() is the run of the module initialised as "__main__". It
// binds email, password, page_url, num_posts, scraper, posts_data and filename
// in the module namespace as it goes, scrapes once and saves the posts under a
// time-stamped name. Ctrl-C ends it quietly; any other Exception has its
// traceback printed and ends it with SystemExit(1); rejected settings end it
// through the built-in exit(1). The browser is closed on every way out.
#pragma once

#include "scraper.h"

namespace tarnwick {

Ref get_user_inputs(SharedState& st, PyObject* module);
void run_main_module(SharedState& st, PyObject* module);

}  // namespace tarnwick
