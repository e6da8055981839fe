// The scraper object's own methods: the constructor and close.
#include "scraper.h"

namespace tarnwick {

Ref method_init(Call& c, PyObject* const* args) {
    const CoreNames& n = c.st.core;
    check(PyObject_SetAttr(c.self, n.email, args[0]));
    check(PyObject_SetAttr(c.self, n.password, args[1]));
    check(PyObject_SetAttr(c.self, n.driver, Py_None));
    Ref responses = Ref::checked(PyList_New(0));
    check(PyObject_SetAttr(c.self, n.graphql_responses, responses.get()));
    return Ref::borrow(Py_None);
}

Ref method_close(Call& c, PyObject* const*) {
    Ref driver = c.attr(c.st.core.driver);
    if (check(PyObject_IsTrue(driver.get()))) Ref::checked(PyObject_CallMethodNoArgs(driver.get(), c.st.core.quit));
    return Ref::borrow(Py_None);
}

}  // namespace tarnwick
