// `tarnwick export`: what a store holds, written as a harvest writes it.
#pragma once

#include "harvest/formats.h"
#include "harvest/store/store.h"

namespace tarnwick::harvest {

enum class ExportWhat { posts, figures, comments };

struct ExportRequest {
    Selection selection;
    Format format = Format::json;
    ExportWhat what = ExportWhat::posts;
    PyObject* output = nullptr;  // a path; "-": standard output
};

// The encoded bytes of what the request selects from an open store, and how
// many items they hold. Posts give the bytes a scrape of the same records
// writes.
Ref export_bytes(State& st, PyObject* module, Store& store, const ExportRequest& request, Py_ssize_t& count);

// Opens the store at target (never making one), writes the selection to
// request.output and returns how many items it wrote.
Py_ssize_t export_store(State& st, PyObject* module, PyObject* target, const ExportRequest& request);

// `tarnwick export` with its parsed arguments: 0 when written.
int export_command(State& st, PyObject* module, PyObject* args);

}  // namespace tarnwick::harvest
