// Who signs in: the credentials from the environment, else asked for.
#pragma once

#include "harvest/progress.h"
#include "harvest/state.h"

namespace tarnwick::harvest {

// The environment variable's text, None when unset or empty.
Ref env_text(const char* name);

// Credentials from TARNWICK_EMAIL and TARNWICK_PASSWORD, else (on a
// terminal) asked for: the address on standard error, the password without echo.
void read_credentials(Ref& email, Ref& password, Progress& progress);

}  // namespace tarnwick::harvest
