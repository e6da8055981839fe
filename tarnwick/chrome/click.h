// The one way both modules click a control: as a person would, with a pause.
#pragma once

#include "core/names.h"
#include "core/ref.h"

#define TARNWICK_CLICK_NAMES(X)              \
    X(ActionChains, "ActionChains")          \
    X(str_random, "random")                  \
    X(uniform, "uniform")                    \
    X(move_to_element, "move_to_element")    \
    X(pause, "pause")                        \
    X(click, "click")                        \
    X(perform, "perform")

TARNWICK_NAME_STRUCT(ClickNames, TARNWICK_CLICK_NAMES)

namespace tarnwick::chrome {

// ActionChains(driver).move_to_element(element).pause(random.uniform(1, 2)).click().perform():
// the pointer moves onto the control, rests one to two seconds, then clicks;
// the rest is drawn while the chain is built, before perform(). ActionChains
// and random are the module's own names, read at the moment of use, so that
// a caller may seed or replace them.
void human_click(PyObject* module, const ClickNames& n, PyObject* driver, PyObject* element);

}  // namespace tarnwick::chrome
