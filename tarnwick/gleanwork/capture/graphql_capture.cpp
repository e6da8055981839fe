// GraphQL responses read out of Chrome's performance log: one response entry
// per logged GraphQL response, holding the JSON documents of its body.
//
// Four nested guards keep one bad item from costing more than itself: a body
// line, a qualifying response, a log entry and the whole call, each on an
// `Exception` only, so that an interrupt or an exit request reaches the caller.
#include "capture/names.h"
#include "capture/stock_json.h"
#include "core/reading.h"
#include "graphql/capture.h"
#include "scraper.h"

namespace tarnwick {
namespace {

namespace rd = reading;
using graphql::JsonLoads;

// Fetches one qualifying response's body and appends its entry to result
// when at least one body line decodes.
void capture_response(Call& c, JsonLoads& loads, PyObject* url, PyObject* request_id, PyObject* result) {
    const CaptureNames& n = capture_names(c.st);
    Ref driver = c.attr(c.st.core.driver);
    rd::NewMapping params;
    params.set(n.requestId, request_id);
    PyObject* cdp_args[] = {driver.get(), n.get_response_body, params.get()};
    Ref reply = Ref::checked(PyObject_VectorcallMethod(n.execute_cdp_cmd, cdp_args, 3, nullptr));
    Ref body = rd::get(n, reply.get(), n.body, n.empty);
    if (!rd::truthy(body.get())) return;

    Ref documents = Ref::checked(PyList_New(0));
    const GraphqlNames& g = graphql_names(c.st);
    graphql::decode_body_lines(g, loads, body.get(), documents.get());
    if (PyList_GET_SIZE(documents.get()) == 0) return;
    graphql::append_response_entry(g, c.module, result, url, request_id, documents.get());
}

// Whether a log entry whose message text is `text` is surely skipped, so
// that the text need not be decoded at all; most of the log is other network
// events and responses from elsewhere, and decoding them all shows in the
// capture's time against json.loads of the bodies (bench/bench_capture.py).
// Holds only while json.loads is the stock function decoding with the stock
// decoder (no side effects; see StockJson), on a str without escapes and
// without the byte order mark it refuses: each string it decodes to is then
// a piece of the text as written. Such an entry is skipped whatever the
// text holds (invalid JSON, missing members, another event) when the text
// lacks "Network.responseReceived", or when it is ASCII (so lower() changes
// only A-Z) and lacks "graphql" in every letter case, since a URL that passes
// the GraphQL test would contain it.
bool surely_skipped(const CaptureNames& n, PyObject* text) {
    if (!PyUnicode_CheckExact(text)) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t escape = PyUnicode_FindChar(text, '\\', 0, length, 1);
    if (escape == -2) throw_error_set();
    if (escape >= 0) return false;
    if (length > 0 && PyUnicode_READ_CHAR(text, 0) == 0xFEFF) return false;
    if (check_size(PyUnicode_Find(text, n.response_received, 0, length, 1)) == -1) return true;
    return PyUnicode_IS_ASCII(text) && !rd::ascii_contains_lowered(text, "graphql");
}

// One performance-log entry: a GraphQL response logged as received gives an entry.
void capture_log_entry(Call& c, JsonLoads& loads, PyObject* log_entry, PyObject* result) {
    const CaptureNames& n = capture_names(c.st);
    Ref decode = loads.function();  // json.loads(entry["message"]) looks json.loads up first
    Ref text = rd::subscript(log_entry, n.message);
    if (stock_json(c.st).holds(n, decode.get()) && surely_skipped(n, text.get())) return;
    Ref event = rd::subscript(JsonLoads::call(decode, text.get()).get(), n.message);
    if (!rd::equals_text(rd::subscript(event.get(), n.method).get(), n.response_received)) return;
    Ref response = rd::subscript(rd::subscript(event.get(), n.params).get(), n.response);
    Ref request_id = rd::subscript(rd::subscript(event.get(), n.params).get(), n.requestId);
    Ref url = rd::get(n, response.get(), n.url, n.empty);
    if (!graphql::is_graphql_url(graphql_names(c.st), url.get())) return;
    swallow_exception([&] { capture_response(c, loads, url.get(), request_id.get(), result); });
}

Ref capture_log(Call& c) {
    Ref result = Ref::checked(PyList_New(0));
    JsonLoads loads(c.module, graphql_names(c.st));
    Ref driver = c.attr(c.st.core.driver);
    Ref logs = Ref::checked(PyObject_CallMethodOneArg(driver.get(), capture_names(c.st).get_log, capture_names(c.st).performance));
    SignalCheck signals;
    rd::for_each_element(logs.get(), [&](PyObject* log_entry) {
        signals.tick();
        swallow_exception([&] { capture_log_entry(c, loads, log_entry, result.get()); });
        return false;
    });
    check(PyObject_SetAttr(c.self, c.st.core.graphql_responses, result.get()));
    return result;
}

}  // namespace

Ref method_capture_graphql_responses(Call& c, PyObject* const*) {
    Ref result;
    if (swallow_exception([&] { result = capture_log(c); })) return result;
    // Any failure outside the per-entry guards: a new empty list, and the
    // previous capture stays in place.
    return Ref::checked(PyList_New(0));
}

}  // namespace tarnwick
