// Reading a whole file back.
#pragma once

#include "core/ref.h"

namespace tarnwick::files {

// The bytes of the file at `path` (str, bytes or os.PathLike), read without
// the GIL; an empty Ref when there is no such file. Other failures raise
// OSError naming the path.
Ref read_whole(PyObject* path);

}  // namespace tarnwick::files
