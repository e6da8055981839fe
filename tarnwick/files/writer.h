// The package's one way of writing files: whole files replaced atomically,
// and files that grow a line at a time.
#pragma once

#include "core/ref.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::files {

// The mode of a file the writer creates: what open() gives (0666 less the
// umask, which is never changed), or owner-only for files that hold a session
// or posts still being gathered. An existing file keeps its own mode.
enum class NewFile { shared, private_only };

// Writes `data` as the whole content of `path` (str, bytes or os.PathLike).
// - A regular file, or a name not yet taken, is replaced atomically: a
//   temporary file beside it, created exclusively with the final mode,
//   written, synced and renamed over it, so a reader (or a crash) sees the old
//   file or the new one, never a part.
// - A symbolic link is followed and its final target replaced so; the link
//   stays a link.
// - A pipe, a device or anything else that is not a regular file is written
//   directly, as a stream. So is an int, an open descriptor, which is closed
//   afterwards as open(fd, "wb") closes it.
// - A temporary file of this writer left in that folder by a killed run, more
//   than an hour old, is removed.
// Failures raise what open() would raise for the name (OSError naming it,
// ValueError or TypeError for what is not a path). The system calls run
// without the GIL; a signal's handler runs between them, and its exception
// ends the write with the file as it was.
void write_whole(PyObject* path, std::string_view data, NewFile mode = NewFile::shared);

// A file that grows by appended lines, each on the disk before append()
// returns, so that a killed process loses nothing it appended. Created
// owner-only when missing.
class AppendFile {
public:
    AppendFile() = default;
    // Opens `path` for appending; when `length` is given and the file is
    // longer, it is cut to that length first (a last line left half-written).
    explicit AppendFile(PyObject* path, std::int64_t length = -1);
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    explicit operator bool() const noexcept { return fd_ >= 0; }
    void append(std::string_view data);
    void close();

private:
    int fd_ = -1;
    Ref name_;
    std::string path_;
};

// The file-system bytes of a path (str, bytes or os.PathLike), as os.fsencode gives them.
std::string fs_path(PyObject* path);

// Creates a folder and its missing parents, owner-only (0700).
void make_private_folders(const std::string& folder);

// The folder a path's file is in ("." for a bare name).
std::string folder_of(const std::string& path);

// Raises OSError unless the writer can put `path` in place: not a folder, its
// folder there and open to new files (a file is made there and removed), and
// its name with `longest_suffix` added short enough for that folder's file
// system. Returns whether `path`
// is a file replaced whole (false: a pipe or a device, written as a stream).
bool check_writable(PyObject* path, std::string_view longest_suffix = {});

}  // namespace tarnwick::files
