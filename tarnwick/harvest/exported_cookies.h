// Cookies a browser exported, for accounts that cannot sign in by password
// alone (`tarnwick login --cookies FILE`).
#pragma once

#include "harvest/state.h"

namespace tarnwick::harvest {

// The site's cookies from an exported file, as a session holds them (a list of
// cookie mappings): the Netscape cookies.txt format, read with the standard
// library's cookie jar, or the JSON list that cookie-export extensions write
// (name, value, domain, path, expiry or expirationDate, secure, httpOnly,
// sameSite). Other sites' cookies and expired ones are left out. Raises
// HarvestError for a file that cannot be read or is neither format, and
// NotSignedIn when no c_user and xs cookies of the site remain.
Ref read_exported_cookies(State& st, PyObject* module, PyObject* path);

}  // namespace tarnwick::harvest
