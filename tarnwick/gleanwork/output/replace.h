// Writing a file's bytes so that a failure never leaves it half-written.
#pragma once

#include "scraper.h"

namespace tarnwick {

// Writes `content` (bytes) as the whole of the file `filename`, opened with
// the module-level open. A regular file, or a name not yet taken, gets the
// bytes through a temporary file in the same folder that is flushed, synced
// and renamed over it: a write that fails half-way leaves the previous file
// as it was and no temporary file behind. A new file gets the mode open()
// would have given it, an existing one keeps its own. Anything else (a file
// descriptor number, a symbolic link, a device, a pipe, a name the temporary
// file cannot be made next to) is opened and written directly.
void write_whole_file(Call& c, PyObject* filename, PyObject* content);

}  // namespace tarnwick
