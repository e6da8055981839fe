// Writing one value as a JSON file.
#pragma once

#include "scraper.h"

namespace tarnwick {

// Writes `value` as the whole content of the file `filename`: the module-level
// json.dumps(value, indent=2, ensure_ascii=False), UTF-8, written by the
// package's file writer (a regular file is replaced atomically). The value is encoded completely before any file is
// opened, so a value that cannot be encoded raises with the file system untouched.
void write_json_file(Call& c, PyObject* filename, PyObject* value);

}  // namespace tarnwick
