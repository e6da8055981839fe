// Sign-in, navigation and human-paced typing and scrolling. Nothing here
// catches an exception: whatever Selenium or the browser raises reaches the caller.
#include "browser/human_input.h"

#include "browser/input_names.h"
#include "chrome/click.h"
#include "core/calls.h"
#include "scraper.h"

namespace tarnwick {
namespace {

Ref call0(PyObject* fn) { return Ref::checked(PyObject_CallNoArgs(fn)); }
Ref call1(PyObject* fn, PyObject* a) { return Ref::checked(PyObject_CallOneArg(fn, a)); }
Ref call2(PyObject* fn, PyObject* a, PyObject* b) {
    PyObject* args[] = {a, b};
    return Ref::checked(PyObject_Vectorcall(fn, args, 2, nullptr));
}

// getattr(self.driver, name), with self.driver read anew as the code does on each use.
Ref driver_method(Call& c, PyObject* name) { return getattr(c.attr(c.st.core.driver).get(), name); }

// WebDriverWait(self.driver, 15).until(EC.presence_of_element_located((By.NAME, field)))
Ref wait_for_field(Call& c, PyObject* field) {
    const InputNames& n = input_names(c.st);
    Ref wait_class = c.global(c.st.core.WebDriverWait);
    Ref driver = c.attr(c.st.core.driver);
    Ref timeout = number(15L);
    Ref wait = call2(wait_class.get(), driver.get(), timeout.get());
    Ref until = getattr(wait.get(), n.until);
    Ref presence = getattr(c.global(c.st.core.EC).get(), n.presence_of_element_located);
    Ref by_name = getattr(c.global(c.st.core.By).get(), n.NAME);
    Ref locator = Ref::checked(PyTuple_Pack(2, by_name.get(), field));
    Ref condition = call1(presence.get(), locator.get());
    return call1(until.get(), condition.get());
}

// Waits for the form field named `field`, pauses, types self.<attribute> into
// it through simulate_human_typing and pauses again. The credential is let go
// as soon as it is typed.
void type_credential(Call& c, PyObject* field, PyObject* attribute) {
    Ref input = wait_for_field(c, field);
    sleep_uniform(c, number(0.5), number(1L));
    {
        Ref credential = c.attr(attribute);
        c.method(Method::simulate_human_typing, {input.get(), credential.get()});
    }
    sleep_uniform(c, number(1L), number(2L));
}

}  // namespace

void sleep_for(Call& c, PyObject* seconds) {
    Ref sleep = getattr(c.global(c.st.core.str_time).get(), input_names(c.st).sleep);
    call1(sleep.get(), seconds);
}

void sleep_uniform(Call& c, const Ref& low, const Ref& high) {
    Ref sleep = getattr(c.global(c.st.core.str_time).get(), input_names(c.st).sleep);
    Ref uniform = getattr(c.global(c.st.core.str_random).get(), input_names(c.st).uniform);
    Ref seconds = call2(uniform.get(), low.get(), high.get());
    call1(sleep.get(), seconds.get());
}

// simulate_human_typing(element, text): one key at a time, each followed by a
// short pause and, about one time in twenty, a longer one.
Ref method_simulate_human_typing(Call& c, PyObject* const* args) {
    const InputNames& n = input_names(c.st);
    PyObject* element = args[0];
    Ref iterator = Ref::checked(PyObject_GetIter(args[1]));
    const Ref key_low = number(0.02), key_high = number(0.08);
    const Ref extra_low = number(0.1), extra_high = number(0.2);
    const Ref extra_chance = number(0.05);
    while (Ref ch = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref send_keys = getattr(element, n.send_keys);
        call1(send_keys.get(), ch.get());
        sleep_uniform(c, key_low, key_high);
        Ref draw = call0(getattr(c.global(c.st.core.str_random).get(), n.random).get());
        if (check(PyObject_RichCompareBool(draw.get(), extra_chance.get(), Py_LT)))
            sleep_uniform(c, extra_low, extra_high);
    }
    if (PyErr_Occurred()) throw_error_set();
    return Ref::borrow(Py_None);
}

constexpr char kLoginUrl[] = "https://www.facebook.com/login";
constexpr char kSubmitButton[] = "//button[@type='submit']";

// login(): opens the login page, types both credentials, clicks the submit
// button and waits for the site. Success is not checked.
Ref method_login(Call& c, PyObject* const*) {
    const InputNames& n = input_names(c.st);
    const CoreNames& core = c.st.core;

    call1(driver_method(c, n.get).get(), text(kLoginUrl).get());
    sleep_uniform(c, number(1.5), number(2.5));

    type_credential(c, n.email_field, core.email);
    type_credential(c, n.password_field, core.password);

    Ref find_element = driver_method(c, n.find_element);
    Ref by_xpath = getattr(c.global(core.By).get(), n.XPATH);
    Ref login_button = call2(find_element.get(), by_xpath.get(), text(kSubmitButton).get());
    Ref driver = c.attr(core.driver);
    chrome::human_click(c.module, click_names(c.st), driver.get(), login_button.get());

    sleep_uniform(c, number(8L), number(12L));
    return Ref::borrow(Py_None);
}

// navigate_to_profile(profile_url): the address goes to the browser unchanged.
Ref method_navigate_to_profile(Call& c, PyObject* const* args) {
    call1(driver_method(c, input_names(c.st).get).get(), args[0]);
    sleep_uniform(c, number(2L), number(4L));
    return Ref::borrow(Py_None);
}

// slow_scroll(step=500): two or three equal steps of step // steps pixels
// (the remainder is not scrolled), each followed by a short pause.
Ref method_slow_scroll(Call& c, PyObject* const* args) {
    const InputNames& n = input_names(c.st);
    Ref randint = getattr(c.global(c.st.core.str_random).get(), n.randint);
    Ref steps = call2(randint.get(), number(2L).get(), number(3L).get());
    Ref step_size = Ref::checked(PyNumber_FloorDivide(args[0], steps.get()));
    Ref step_text = Ref::checked(PyObject_Str(step_size.get()));
    Ref script = Ref::checked(PyUnicode_FromFormat("window.scrollBy(0, %U);", step_text.get()));
    // for _ in range(steps): the interpreter's range, so a non-integer count fails the same way.
    Ref counter = Ref::checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), steps.get()));
    Ref iterator = Ref::checked(PyObject_GetIter(counter.get()));
    const Ref step_low = number(0.1), step_high = number(0.3);
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        call1(driver_method(c, n.execute_script).get(), script.get());
        sleep_uniform(c, step_low, step_high);
    }
    if (PyErr_Occurred()) throw_error_set();
    sleep_uniform(c, number(0.5), number(1.0));
    return Ref::borrow(Py_None);
}

}  // namespace tarnwick
