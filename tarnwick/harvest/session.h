// Saved sessions: the site's cookies in a private file, and the sign-in
// checks that decide whether a page was opened signed in.
#pragma once

#include "harvest/state.h"

namespace tarnwick::harvest {

// $XDG_CONFIG_HOME/tarnwick/session.json, else ~/.config/tarnwick/session.json.
Ref default_session_path();

// The cookies of a session file (a list of cookie mappings); FileNotFoundError
// when there is none, NotSignedIn when the path is not a saved session (a
// folder, not JSON, nested too deep, or not a list of cookies).
Ref load_session(State& st, PyObject* module, PyObject* path);

// Whether a value is a cookie as a session holds it: a mapping with a text
// name, value and domain, and only usable types in the optional fields
// (path, sameSite text; secure, httpOnly flags; expiry a number or null).
bool is_cookie(const SessionNames& n, PyObject* cookie);

// Network.setCookie for each cookie of a list of cookie mappings.
void set_cookies(State& st, PyObject* driver, PyObject* cookies);

// Before a browser starts: a session file others could read is made 0600,
// and its folder 0700 when it is the command's own (own_folder), each with a
// warning on standard error. With `read`, the file's cookies (load_session's
// errors), or an empty Ref when there is no file.
Ref check_session_file(State& st, PyObject* module, PyObject* path, bool own_folder, bool read);

// load_session, or an empty Ref when there is no file at path.
Ref load_saved_session(State& st, PyObject* module, PyObject* path);

// Writes the cookies as the session file, replacing any earlier one
// atomically: a new file is 0600 from its creation (an earlier one keeps its
// mode), in a folder made 0700.
void save_session(State& st, PyObject* module, PyObject* path, PyObject* cookies);

// HarvestError unless the session can be saved at path (its folder made
// owner-only when missing): checked before a sign-in, so none is spent for nothing.
void check_session_writable(State& st, PyObject* path);

// Puts the session's cookies into the browser (before any page is opened).
// False when there is no session file.
bool apply_session(State& st, PyObject* module, PyObject* driver, PyObject* path);

enum class SiteState { signed_in, sign_in_form, checkpoint };

// What the page the browser shows says about the sign-in.
SiteState site_state(State& st, PyObject* driver);

// Raises NotSignedIn naming what the page shows, unless it shows a signed-in page.
void require_signed_in(State& st, PyObject* driver, const char* when_form);

// The class's login with the scraper's credentials, then the checks; the new
// cookies are saved to session_path (None: not saved).
void sign_in(State& st, PyObject* module, PyObject* scraper, PyObject* session_path);

// An exclusive lock on the file next to the session file (<session>.lock),
// held while one run signs in, so that runs sharing a session sign in once:
// the others wait, then take the session it saved. flock, so that threads of
// one process exclude each other as well as other processes; the GIL is let
// go while waiting. No lock (held() false) when path is None.
class SessionLock {
public:
    SessionLock(State& st, PyObject* path);
    ~SessionLock();
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Whether the session file holds another session than the browser's (its
// "xs" cookie differs): some other run signed in since this one started.
bool newer_session_saved(State& st, PyObject* module, PyObject* driver, PyObject* path);

// scraper.navigate_to_profile(url), a network failure told as such.
void open_page(State& st, PyObject* scraper, PyObject* url);

}  // namespace tarnwick::harvest
