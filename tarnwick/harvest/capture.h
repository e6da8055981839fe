// Reading the performance log: which GraphQL answers and documents the page
// loaded, and their bodies decoded.
#pragma once

#include "harvest/state.h"
#include "harvest/timing.h"

namespace tarnwick::harvest {

// Follows one page's requests across readings of the log. A body is fetched
// as soon as the log shows it loaded, so none is asked for after Chrome has
// dropped it, and each body is read and parsed once.
class LogCapture {
public:
    LogCapture(State& st, PyObject* module, PyObject* driver);

    // Reads the log and returns the decoded documents of the bodies now
    // loaded (all those still pending when `last`): a list of responses, each
    // a list of documents that the parser reads in one go.
    // Adds its waits on the browser, its decoding and the body characters to times.
    Ref read(bool last, ReadingTimes& times);

    // The HTTP status of the first document the log showed (the page's own),
    // or 0 before one was seen.
    long document_status() const { return document_status_; }

private:
    void read_entry(PyObject* entry, PyObject* ready);
    void fetch(PyObject* request_id, bool document, PyObject* batch, ReadingTimes& times);

    State& st_;
    const RoundNames& n_;
    PyObject* module_;
    PyObject* driver_;
    Ref pending_;  // request id -> whether a document, answered but not yet loaded
    long document_status_ = 0;
};

// Discards what the performance log holds so far.
void drain_log(State& st, PyObject* driver);

}  // namespace tarnwick::harvest
