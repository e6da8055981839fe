// The class FacebookScraper as its method bodies see it: the method ids, the
// names the whole class shares, and the call context through which one method
// reaches the instance, the module namespace and the other methods. The state
// of each subsystem is reached through that subsystem's own header.
#pragma once

#include "core/arguments.h"
#include "core/compat.h"
#include "core/guard.h"
#include "core/names.h"
#include "method_table.h"

#include <cstdint>

#include <initializer_list>

namespace tarnwick {

enum class Method : int {
#define TARNWICK_METHOD_ENUM(id, name, ...) id,
    TARNWICK_METHODS(TARNWICK_METHOD_ENUM)
#undef TARNWICK_METHOD_ENUM
};
#define TARNWICK_METHOD_ONE(...) +1
inline constexpr int kMethodCount = 0 TARNWICK_METHODS(TARNWICK_METHOD_ONE);
#undef TARNWICK_METHOD_ONE
inline constexpr int kMaxParams = 2;  // parameters after self

// Strings of the module frame, the instance attributes and the module-level
// names, which every subsystem may use.
#define TARNWICK_CORE_NAMES(X)                    \
    X(module_name, "tarnwick.gleanwork")          \
    X(class_name, "FacebookScraper")              \
    X(dunder_module, "__module__")                \
    X(dunder_qualname, "__qualname__")            \
    X(dunder_name, "__name__")                    \
    X(dunder_main, "__main__")                    \
    X(self, "self")                               \
    X(email, "email")                             \
    X(password, "password")                       \
    X(driver, "driver")                           \
    X(graphql_responses, "graphql_responses")     \
    X(quit, "quit")                               \
    X(str_webdriver, "webdriver")                 \
    X(By, "By")                                   \
    X(ActionChains, "ActionChains")               \
    X(WebDriverWait, "WebDriverWait")             \
    X(EC, "EC")                                   \
    X(BeautifulSoup, "BeautifulSoup")             \
    X(str_time, "time")                           \
    X(str_random, "random")                       \
    X(str_json, "json")                           \
    X(str_re, "re")                               \
    X(str_base64, "base64")                       \
    X(BytesIO, "BytesIO")                         \
    X(Image, "Image")                             \
    X(str_datetime, "datetime")                   \
    X(FacebookScraper, "FacebookScraper")         \
    X(get_user_inputs, "get_user_inputs")

TARNWICK_NAME_STRUCT(CoreNames, TARNWICK_CORE_NAMES)

// The part of the module state that every subsystem reads: the shared names.
// The whole state (state.h) extends it with each subsystem's names.
struct ModuleState;

struct SharedState {
    CoreNames core;
};

// The shared state of a module object; RuntimeError once it has been torn down.
SharedState& shared_state(PyObject* module);

// The context of one call into the class from Python. Methods reach each other
// through method(): the attribute is looked up on the instance at every call; when it is
// this class's own method the C++ body runs directly; an override (in a
// subclass or on the instance) is called through the interpreter.
class Call {
public:
    Call(ModuleState& st, PyObject* module, PyObject* self) noexcept;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    SharedState& st;
    PyObject* const module;  // borrowed; alive while the method object runs
    PyObject* const self;    // borrowed from the caller's arguments

    // self.<m>(*args, **kwargs)
    Ref method(Method m, std::initializer_list<PyObject*> args,
               std::initializer_list<Kw> kwargs = {});

    // A module-level name, looked up in the module namespace now (NameError if unbound).
    Ref global(PyObject* name);

    // getattr(self, name)
    Ref attr(PyObject* name) { return getattr(self, name); }

    // Whether self.<m> is this class's own method now.
    bool own(Method m);
    // Whether the answers own() gave for the methods of `methods` (bit m:
    // method m) all still hold: each was kept, and the instance has the same
    // class and attributes with no change the watchers saw since.
    bool still_own(std::uint64_t methods);

private:
    // self's attribute dict, or none for a class whose instances have none.
    Ref instance_dict(PyTypeObject* type);
    // Whether the kept answers were given for this class and these attributes,
    // with no change the watchers saw since.
    bool answers_hold(PyTypeObject* type, PyObject* dict) const;

    ModuleState& state_;  // the whole state, for dispatch
    // The answers of own() for this instance's class and attributes, while
    // they are the same objects and the watchers see no change to either.
    Ref seen_type_, seen_dict_;
    std::uint64_t seen_changes_ = 0;
    bool watched_ = false;         // the attributes are watched: the answers may be kept
    std::uint64_t looked_up_ = 0;  // bit m: method m's answer is kept
    std::uint64_t answers_ = 0;    // bit m: and it is the class's own method
};

// The C++ body of a method: args holds the parameters after self, in table
// order, defaults filled in. Returns a new reference or throws PyErrorSet.
using MethodImpl = Ref (*)(Call&, PyObject* const* args);

#define TARNWICK_METHOD_DECLARE(id, name, ...) Ref method_##id(Call& c, PyObject* const* args);
TARNWICK_METHODS(TARNWICK_METHOD_DECLARE)
#undef TARNWICK_METHOD_DECLARE

}  // namespace tarnwick
