// The report step. The module never prints: the step accepts the records and
// leaves them, and the console, untouched.
#include "scraper.h"

namespace tarnwick {

Ref method_print_posts(Call&, PyObject* const*) { return Ref::borrow(Py_None); }

}  // namespace tarnwick
