// The output formats: json, ndjson and csv encoders.
#pragma once

#include "harvest/state.h"

namespace tarnwick::harvest {

enum class Format { json, ndjson, csv };

// "json", "ndjson" or "csv"; ValueError otherwise.
Format parse_format(PyObject* name);

// The bytes of the records in a format: json as the class's writers make it
// (indent 2, non-ASCII kept, UTF-8), ndjson one compact record a line, csv
// with the fixed record columns (RFC 4180, CRLF).
Ref encode_records(State& st, PyObject* module, PyObject* records, Format format);

// encode_records, written atomically to output ("-": standard output).
void write_records(State& st, PyObject* module, PyObject* records, Format format, PyObject* output);

}  // namespace tarnwick::harvest
