// The human click: the sign-in button's and every comment control's.
#include "chrome/click.h"

#include "core/compat.h"

namespace tarnwick::chrome {
namespace {

Ref call0(PyObject* fn) { return Ref::checked(PyObject_CallNoArgs(fn)); }
Ref call1(PyObject* fn, PyObject* a) { return Ref::checked(PyObject_CallOneArg(fn, a)); }

}  // namespace

void human_click(PyObject* module, const ClickNames& n, PyObject* driver, PyObject* element) {
    Ref chain_class = module_global(module, n.ActionChains);
    Ref chain = call1(chain_class.get(), driver);
    chain = call1(getattr(chain.get(), n.move_to_element).get(), element);
    Ref pause = getattr(chain.get(), n.pause);
    Ref uniform = getattr(module_global(module, n.str_random).get(), n.uniform);
    Ref low = Ref::checked(PyLong_FromLong(1)), high = Ref::checked(PyLong_FromLong(2));
    PyObject* bounds[] = {low.get(), high.get()};
    Ref rest = Ref::checked(PyObject_Vectorcall(uniform.get(), bounds, 2, nullptr));
    chain = call1(pause.get(), rest.get());
    chain = call0(getattr(chain.get(), n.click).get());
    call0(getattr(chain.get(), n.perform).get());
}

}  // namespace tarnwick::chrome
