// The runs behind the command, each with the browser closed on every path.
#pragma once

#include "harvest/comments/posts.h"
#include "harvest/progress.h"
#include "harvest/rounds.h"
#include "harvest/state.h"

namespace tarnwick::harvest {

// Where and how to start the browser, and who signs in. Borrowed references;
// None where not given; session is the session file (the API fills in the default).
// remote: a WebDriver endpoint's address (None: a local Chrome). light: no
// pictures, videos or fonts fetched. pages_per_browser: how many pages a
// worker harvests in one browser before it starts a new one.
struct RunOptions {
    PyObject* session = Py_None;
    PyObject* chrome_args = Py_None;
    PyObject* proxy = Py_None;
    PyObject* email = Py_None;
    PyObject* password = Py_None;
    PyObject* remote = Py_None;
    bool light = false;
    long pages_per_browser = 20;
};

// Opens page_url in a running browser and harvests it: (records, reason).
// When the page shows the sign-in form, signs in with the credentials (and
// saves the new session) and opens the page again; raises NotSignedIn when it
// cannot, or when the site asks for a security check. A page whose harvest
// the partial results say ended is only opened (and signed in to), and
// gives what ended_harvest gives.
Ref harvest_page(State& st, PyObject* module, PyObject* driver, PyObject* page_url, const HarvestLimits& limits,
                 const RunOptions& run, Progress& progress);

// A browser with the saved session, harvest_page, the comments of the posts
// it brought when the plan wants them (of the posts new to the known records
// only), and the browser closed.
Ref scrape_page(State& st, PyObject* module, PyObject* page_url, const HarvestLimits& limits, const RunOptions& run,
                Progress& progress, const CommentPlan& comments = {});

// The comments of the posts of a harvest_page outcome of page_url, in the
// same browser, as the plan wants them (skipping posts among limits.known,
// or those the sink held, unless refreshing); each post's go to the sink too.
void gather_outcome_comments(State& st, PyObject* module, PyObject* driver, PyObject* page_url, PyObject* outcome,
                             const HarvestLimits& limits, Progress& progress, const CommentPlan& comments);

// Whether gather_outcome_comments would open a post's page; when not, it
// needs no browser (driver may be NULL).
bool comments_need_browser(State& st, PyObject* page_url, PyObject* outcome, const HarvestLimits& limits,
                           const CommentPlan& comments);

// Signs in with the credentials and saves the session. NotSignedIn when the
// site refuses or wants a check.
void login(State& st, PyObject* module, const RunOptions& run, Progress& progress);

// A session made from exported cookies (read_exported_cookies): put into a
// browser, checked on the site's home page as require_status checks, and the
// browser's cookies then saved as the session. NotSignedIn when they hold no
// live session.
void login_with_cookies(State& st, PyObject* module, const RunOptions& run, PyObject* cookies, Progress& progress);

// Whether the saved session is still signed in (the site's home page opened
// with it shows no sign-in form). Raises NotSignedIn with the reason when not.
void require_status(State& st, PyObject* module, const RunOptions& run, Progress& progress);

}  // namespace tarnwick::harvest
