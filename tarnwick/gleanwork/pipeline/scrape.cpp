// The scrape pipeline and its scroll plan.
#include "methods.h"

namespace tarnwick {

Ref method_calculate_optimal_scrolls(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "calculate_optimal_scrolls");
    throw_error_set();
}

Ref method_scrape_posts_graphql(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "scrape_posts_graphql");
    throw_error_set();
}

}  // namespace tarnwick
