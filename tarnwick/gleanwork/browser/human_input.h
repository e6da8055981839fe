// Pauses and random draws of the human-paced browser steps. Every pause is
// `time.sleep` and every draw a function of `random`, both looked up in the
// module namespace at the moment of use, so that a caller may seed or replace them.
#pragma once

#include "scraper.h"

namespace tarnwick {

// Number literals as the code writes them: 1 is a whole number, 0.5 a float.
inline Ref number(long value) { return Ref::checked(PyLong_FromLong(value)); }
inline Ref number(double value) { return Ref::checked(PyFloat_FromDouble(value)); }

// time.sleep(seconds)
void sleep_for(Call& c, PyObject* seconds);

// time.sleep(random.uniform(low, high)). The names are looked up in the order
// the interpreter evaluates that expression: time.sleep first, then random.uniform.
void sleep_uniform(Call& c, const Ref& low, const Ref& high);

}  // namespace tarnwick
