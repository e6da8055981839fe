// Who signs in: the credentials from the environment, else asked for.
#include "harvest/prompts.h"

#include <cstdlib>

namespace tarnwick::harvest {

Ref env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return Ref::borrow(Py_None);
    return Ref::checked(PyUnicode_DecodeFSDefault(value));
}

// Credentials from the environment, else (on a terminal) asked for: the
// address on standard error, the password without echo.
void read_credentials(Ref& email, Ref& password, Progress& progress) {
    email = env_text("TARNWICK_EMAIL");
    password = env_text("TARNWICK_PASSWORD");
    if ((email.get() != Py_None && password.get() != Py_None) || !stream_is_terminal("stdin")) return;
    progress.interrupt_line();
    if (email.get() == Py_None) {
        write_stderr("E-mail address: ");
        PyObject* in = PySys_GetObject("stdin");
        Ref line = call_method(in, "readline");
        email = call_method(line.get(), "strip");
    }
    if (password.get() == Py_None) {
        Ref getpass = import_attr("getpass");
        password = call_method(getpass.get(), "getpass", text("Password: ").get());
    }
}

}  // namespace tarnwick::harvest
