// Reading the performance log and fetching the bodies of what it shows loaded.
#include "harvest/capture.h"

#include "graphql/capture.h"
#include "harvest/prefetch.h"

namespace tarnwick::harvest {
namespace {

// PyUnicode_Find gives -2 on error, which check_size turns into a throw. Otherwise it gives -1
// when absent, so only a found index of 0 or more counts.
bool text_contains(PyObject* text, PyObject* part) {
    return check_size(PyUnicode_Find(text, part, 0, PY_SSIZE_T_MAX, 1)) >= 0;
}

bool is_text_equal(PyObject* value, PyObject* text) {
    return value && PyUnicode_Check(value) && PyUnicode_Compare(value, text) == 0;
}

// A mapping's member, or an empty Ref when either is missing.
Ref member(PyObject* mapping, PyObject* key) {
    // Guards every level of the decoded log, so a missing or non-dict level ends the chain as an
    // empty Ref instead of failing.
    if (!mapping || !PyDict_Check(mapping)) return {};
    return dict_item(mapping, key);
}

}  // namespace

// pending_ maps each request id whose response was seen but whose loading has not finished to True
// for the page's document or False for GraphQL.
LogCapture::LogCapture(State& st, PyObject* module, PyObject* driver)
    : st_(st), n_(st.round), module_(module), driver_(driver), pending_(Ref::checked(PyDict_New())) {}

// Reads one log batch, then fetches every ready body. Each row in ready is (request id, is
// document). The result holds one list of decoded documents per response.
Ref LogCapture::read(bool last, ReadingTimes& times) {
    Ref ready = Ref::checked(PyList_New(0));  // (request id, is document)
    Ref log;
    {
        Timed timed(times.browser);
        log = call_method(driver_, n_.get_log, n_.performance);
    }
    Ref entries = Ref::checked(PySequence_Fast(log.get(), "the performance log must be a list"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(entries.get()); ++i) {
        Ref entry = Ref::borrow(PySequence_Fast_GET_ITEM(entries.get(), i));
        // An entry that fails with an Exception drops only itself; the rest of the log is still
        // read.
        swallow_exception([&] { read_entry(entry.get(), ready.get()); });
    }
    // On the last read, responses still pending are fetched even without a loadingFinished event.
    // Clearing pending_ afterwards keeps a later read from fetching them twice.
    if (last) {
        Py_ssize_t pos = 0;
        PyObject *request_id, *document;
        while (PyDict_Next(pending_.get(), &pos, &request_id, &document)) {
            Ref row = Ref::checked(PyTuple_Pack(2, request_id, document));
            check(PyList_Append(ready.get(), row.get()));
        }
        PyDict_Clear(pending_.get());
    }
    Ref batch = Ref::checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ready.get()); ++i) {
        Ref row = Ref::borrow(PyList_GET_ITEM(ready.get(), i));
        // A body Chrome no longer holds costs only itself.
        swallow_exception([&] {
            fetch(PyTuple_GET_ITEM(row.get(), 0), PyTuple_GET_ITEM(row.get(), 1) == Py_True, batch.get(), times);
        });
    }
    return batch;
}

void LogCapture::read_entry(PyObject* entry, PyObject* ready) {
    Ref text = member(entry, n_.message);
    if (!text || !PyUnicode_Check(text.get())) return;
    // Most of the log is other network events: skip them undecoded.
    if (!text_contains(text.get(), n_.response_received) && !text_contains(text.get(), n_.loading_prefix)) return;
    // json is looked up in the module namespace at each entry, so a rebound json is used from then
    // on.
    Ref json = global(module_, st_.n.str_json);
    Ref decoded = Ref::checked(PyObject_CallMethodOneArg(json.get(), st_.n.loads, text.get()));
    Ref event = member(decoded.get(), n_.message);
    Ref method = member(event.get(), n_.method);
    Ref params = member(event.get(), n_.params);
    Ref request_id = member(params.get(), n_.requestId);
    if (!method || !request_id || !PyUnicode_Check(request_id.get())) return;
    if (is_text_equal(method.get(), n_.response_received)) {
        Ref response = member(params.get(), n_.response);
        Ref url = member(response.get(), n_.url);
        if (!url || !PyUnicode_Check(url.get())) return;
        Ref type = member(params.get(), n_.type);
        const bool document = is_text_equal(type.get(), n_.Document);
        // document_status_ is set only while it is 0, so the first Document response with a
        // numeric status wins. A status of 200 becomes 200.0 and then 200. A status of 0 leaves it
        // open for the next one.
        if (document && document_status_ == 0) {  // the page's own document comes first
            Ref status = member(response.get(), n_.status);
            if (status && (PyLong_Check(status.get()) || PyFloat_Check(status.get()))) {
                const double value = PyFloat_AsDouble(status.get());
                if (value == -1.0 && PyErr_Occurred()) throw_error_set();
                document_status_ = static_cast<long>(value);
            }
        }
        // Only the page's document and GraphQL addresses become pending. A repeated request id
        // overwrites its flag.
        if (!document && !graphql::is_graphql_url(st_.graphql, url.get())) return;
        check(PyDict_SetItem(pending_.get(), request_id.get(), document ? Py_True : Py_False));
    } else if (is_text_equal(method.get(), n_.loading_finished) ||
               is_text_equal(method.get(), n_.loading_failed)) {
        Ref document = dict_item(pending_.get(), request_id.get());
        if (!document) return;
        check(PyDict_DelItem(pending_.get(), request_id.get()));
        // A failed load is removed from pending_ but never fetched.
        if (is_text_equal(method.get(), n_.loading_failed)) return;
        Ref row = Ref::checked(PyTuple_Pack(2, request_id.get(), document.get()));
        check(PyList_Append(ready, row.get()));
    }
}

// Asks the browser for the body over CDP and decodes it into documents, then adds them to batch.
// An empty or missing body adds nothing.
void LogCapture::fetch(PyObject* request_id, bool document, PyObject* batch, ReadingTimes& times) {
    Ref params = Ref::checked(PyDict_New());
    check(PyDict_SetItem(params.get(), n_.requestId, request_id));
    Ref reply;
    {
        Timed timed(times.browser);
        reply = call_method(driver_, st_.n.execute_cdp_cmd, n_.get_response_body, params.get());
    }
    Ref body = member(reply.get(), n_.body);
    if (!body || !PyUnicode_Check(body.get()) || PyUnicode_GET_LENGTH(body.get()) == 0) return;
    times.body_chars += PyUnicode_GET_LENGTH(body.get());
    Ref documents = Ref::checked(PyList_New(0));
    {
        Timed timed(times.decode);
        Ref encoded = member(reply.get(), n_.base64Encoded);
        // A base64 body is decoded to bytes and then read as UTF-8. Invalid bytes become
        // replacement characters instead of failing.
        if (encoded && check(PyObject_IsTrue(encoded.get()))) {
            Ref base64 = import_attr("base64");
            Ref raw = call_method(base64.get(), "b64decode", body.get());
            body = Ref::checked(PyUnicode_FromEncodedObject(raw.get(), "utf-8", "replace"));
        }
        if (document)
            prefetched_documents(st_, module_, body.get(), documents.get());
        else
            graphql::decode_body_lines(st_.graphql, graphql::JsonLoads(module_, st_.graphql), body.get(),
                                       documents.get());
    }
    if (PyList_GET_SIZE(documents.get()) == 0) return;
    // A GraphQL response goes into batch as one list. A document's results are split instead: [a,
    // b, c] adds [a], [b] and [c].
    if (!document) {
        check(PyList_Append(batch, documents.get()));
        return;
    }
    // The parser gives up the rest of a response at a document it cannot
    // read; the page's results are unrelated queries, so each is a response.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(documents.get()); ++i) {
        Ref one = Ref::checked(PyList_GetSlice(documents.get(), i, i + 1));
        check(PyList_Append(batch, one.get()));
    }
}

// Reads the performance log and discards what the driver returns.
void drain_log(State& st, PyObject* driver) {
    Ref ignored = call_method(driver, st.round.get_log, st.round.performance);
}

}  // namespace tarnwick::harvest
