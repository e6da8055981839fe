// The output formats: json, ndjson and csv encoders.
#pragma once

#include "harvest/state.h"

#include <span>
#include <string>

namespace tarnwick::harvest {

enum class Format { json, ndjson, csv };

// Which records: their csv columns. figures: a store's time series.
enum class RecordKind { post, comment, figures };

// "json", "ndjson" or "csv"; ValueError otherwise.
Format parse_format(PyObject* name);

// The bytes of the records in a format: json as the class's writers make it
// (indent 2, non-ASCII kept, UTF-8), ndjson one compact record a line, csv
// with the fixed columns of the kind of record (RFC 4180, CRLF).
Ref encode_records(State& st, PyObject* module, PyObject* records, Format format,
                   RecordKind kind = RecordKind::post);

// The same for rows of other columns: csv has these columns, in this order.
Ref encode_rows(State& st, PyObject* module, PyObject* rows, Format format, std::span<const char* const> columns);

// The text of one value as an ndjson line holds it (without the line end):
// json.dumps(value, separators=(",", ":"), ensure_ascii=False).
Ref compact_json(State& st, PyObject* module, PyObject* value);
// The same text as UTF-8 bytes, made in `buffer` (scratch space that a
// caller writing many keeps from one call to the next).
Ref compact_json_utf8(State& st, PyObject* module, PyObject* value, std::string& buffer);

// json.loads(text) through the module's json; an empty Ref when the text is
// not JSON (malformed, or nested deeper than the decoder goes).
Ref decoded_json(State& st, PyObject* module, PyObject* text);

// loads(text) with json.loads, or an empty Ref when the text is not JSON (or
// nests too deep to read); any other error is raised.
Ref loads_json(PyObject* loads, PyObject* text);

// encode_records, written atomically to output ("-": standard output).
void write_records(State& st, PyObject* module, PyObject* records, Format format, PyObject* output,
                   RecordKind kind = RecordKind::post);

}  // namespace tarnwick::harvest
