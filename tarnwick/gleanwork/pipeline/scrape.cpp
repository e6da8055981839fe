// The scrape pipeline and its scroll plan. Neither method catches anything:
// the capture and the parser absorb data errors themselves, and everything
// else reaches the caller.
#include "pipeline/scrape.h"

#include "browser/human_input.h"
#include "pipeline/names.h"
#include "scraper.h"

namespace tarnwick {

Ref clamp(Call& c, long low, long high, PyObject* value) {
    const PipelineNames& n = pipeline_names(c.st);
    Ref max = c.global(n.max);
    Ref min = c.global(n.min);
    Ref high_value = number(high);
    PyObject* min_args[] = {high_value.get(), value};
    Ref capped = Ref::checked(PyObject_Vectorcall(min.get(), min_args, 2, nullptr));
    Ref low_value = number(low);
    PyObject* max_args[] = {low_value.get(), capped.get()};
    return Ref::checked(PyObject_Vectorcall(max.get(), max_args, 2, nullptr));
}

// About 12/11 of a scroll per wanted post (1.1 posts per scroll plus a fifth
// as buffer), rounded half to even, from 1 to 15 scrolls.
Ref method_calculate_optimal_scrolls(Call& c, PyObject* const* args) {
    const Ref posts_per_scroll = number(1.1);
    Ref basic = Ref::checked(PyNumber_TrueDivide(args[0], posts_per_scroll.get()));
    const Ref buffer_share = number(0.2);
    Ref buffer = Ref::checked(PyNumber_Multiply(basic.get(), buffer_share.get()));
    Ref total = Ref::checked(PyNumber_Add(basic.get(), buffer.get()));
    Ref round = c.global(pipeline_names(c.st).round);
    Ref scrolls = Ref::checked(PyObject_CallOneArg(round.get(), total.get()));
    return clamp(c, 1, 15, scrolls.get());
}

Ref method_scrape_posts_graphql(Call& c, PyObject* const* args) {
    const PipelineNames& n = pipeline_names(c.st);
    PyObject* num_posts = args[0];
    PyObject* output_filename = args[1];

    // Let the page settle; the first capture drains what the page load logged.
    sleep_for(c, number(7L).get());
    Ref initial = c.method(Method::capture_graphql_responses, {});
    if (!check(PyObject_IsTrue(initial.get()))) {
        sleep_for(c, number(3L).get());
        initial = c.method(Method::capture_graphql_responses, {});
    }
    initial.reset();

    Ref scroll_count = c.method(Method::calculate_optimal_scrolls, {num_posts});
    Ref counter = Ref::checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), scroll_count.get()));
    Ref iterator = Ref::checked(PyObject_GetIter(counter.get()));
    const Ref step = number(150L);
    const Ref between_scrolls = number(1.5);
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        c.method(Method::slow_scroll, {}, {{n.step, step.get()}});
        sleep_for(c, between_scrolls.get());
    }
    if (PyErr_Occurred()) throw_error_set();

    // 0.4 s per scroll for the site to answer, at least 2 and at most 5 seconds.
    const Ref per_scroll = number(0.4);
    Ref scaled = Ref::checked(PyNumber_Multiply(scroll_count.get(), per_scroll.get()));
    Ref wait_time = clamp(c, 2, 5, scaled.get());
    sleep_for(c, wait_time.get());

    Ref graphql_data = c.method(Method::capture_graphql_responses, {});
    if (!check(PyObject_IsTrue(graphql_data.get()))) return Ref::checked(PyList_New(0));

    Ref organized = c.method(Method::parse_graphql_manually, {graphql_data.get()}, {{n.num_posts, num_posts}});
    if (!check(PyObject_IsTrue(organized.get()))) return Ref::checked(PyList_New(0));

    c.method(Method::save_graphql_organized, {organized.get(), output_filename});
    return organized;
}

}  // namespace tarnwick
