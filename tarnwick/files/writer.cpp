// The file writer. Every system call runs without the GIL: a slow disk, a
// full pipe or a reader that is late never holds up the interpreter's other
// threads.
#include "files/writer.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tarnwick::files {
namespace {

// A temporary file is ".<name>.<12 hex digits>.tarnwick-tmp" beside its target.
constexpr std::string_view kTemporarySuffix = ".tarnwick-tmp";
constexpr std::size_t kRandomDigits = 12;
// A temporary file this old belongs to a run that was killed: no write takes an hour.
constexpr time_t kStaleSeconds = 3600;
constexpr int kMaxLinks = 40;  // as the kernel's own limit (ELOOP)

[[noreturn]] void raise_errno(int err, PyObject* name) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    throw_error_set();
}

// A system call run without the GIL. When a signal interrupts it, its
// handler runs (an exception of the handler is thrown) and the call is made
// again, as the interpreter's own I/O does.
template <class F>
auto blocking(F&& call) {
    for (;;) {
        decltype(call()) result;
        int err;
        Py_BEGIN_ALLOW_THREADS
        result = call();
        err = errno;
        Py_END_ALLOW_THREADS
        if (result != -1 || err != EINTR) {
            errno = err;
            return result;
        }
        if (PyErr_CheckSignals() < 0) throw_error_set();
    }
}

void write_all(int fd, std::string_view data, PyObject* name) {
    while (!data.empty()) {
        const ssize_t n = blocking([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0) raise_errno(errno, name);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Closes on every path; close_checked() reports the error of a close that is asked for.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // No retry after EINTR: on Linux the descriptor is gone either way.
    void close_checked(PyObject* name) {
        const int fd = std::exchange(fd_, -1);
        int rc, err;
        Py_BEGIN_ALLOW_THREADS
        rc = ::close(fd);
        err = errno;
        Py_END_ALLOW_THREADS
        if (rc != 0 && err != EINTR) raise_errno(err, name);
    }

private:
    int fd_;
};

// Writes straight into the file, pipe or device at `path`, as open(path, "wb") would.
void write_stream(const std::string& path, PyObject* name, std::string_view data) {
    Descriptor fd(blocking([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
    if (fd.get() < 0) raise_errno(errno, name);
    write_all(fd.get(), data, name);
    fd.close_checked(name);
}

std::string_view base_of(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder part of a path with its slash ("" for a bare name), to put a name after.
std::string_view folder_prefix(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

long name_max(const std::string& folder) {
    const long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return max > 0 ? max : NAME_MAX;
}

// Where a write goes, found without the GIL.
struct Plan {
    enum Kind { replace, stream } kind = replace;
    std::string target;  // the file replaced, links followed; for a stream, the path as given
    bool exists = false;
    mode_t mode = 0;     // an existing target's permissions
    int error = 0;
};

// The name a dangling link ends in: each link's text read against its own folder.
int link_end(std::string path, std::string& end) {
    for (int hops = 0; hops < kMaxLinks; ++hops) {
        char text[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
        if (n < 0) {
            if (errno != EINVAL && errno != ENOENT) return errno;
            end = std::move(path);  // not a link (EINVAL) or not there: the end
            return 0;
        }
        if (static_cast<std::size_t>(n) == sizeof text) return ENAMETOOLONG;
        std::string link(text, static_cast<std::size_t>(n));
        path = link.front() == '/' ? std::move(link) : std::string(folder_prefix(path)) + link;
    }
    return ELOOP;
}

Plan plan_for_path(const std::string& path) {
    Plan plan;
    plan.target = path;
    struct stat info;
    if (path.empty()) {
        plan.error = ENOENT;
        return plan;
    }
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) plan.error = errno;
        return plan;  // a new file
    }
    if (S_ISLNK(info.st_mode)) {
        if (::stat(path.c_str(), &info) != 0) {
            plan.error = errno == ENOENT ? link_end(path, plan.target) : errno;
            return plan;  // a dangling link: a new file where it points
        }
        if (S_ISREG(info.st_mode)) {
            char* real = ::realpath(path.c_str(), nullptr);
            if (!real) {
                plan.error = errno;
                return plan;
            }
            plan.target = real;
            std::free(real);
        }
    }
    if (S_ISDIR(info.st_mode)) {
        plan.error = EISDIR;
    } else if (!S_ISREG(info.st_mode)) {
        plan.kind = Plan::stream;
    } else if (::faccessat(AT_FDCWD, plan.target.c_str(), W_OK, AT_EACCESS) != 0) {
        plan.error = errno;  // a file the user may not write stays refused, as open() refuses it
    } else {
        plan.exists = true;
        plan.mode = info.st_mode & 07777;
    }
    return plan;
}

// plan_for_path, run without the GIL, where nothing may throw.
Plan plan_for(const std::string& path) noexcept {
    try {
        return plan_for_path(path);
    } catch (const std::bad_alloc&) {
        Plan failed;
        failed.error = ENOMEM;
        return failed;
    }
}

bool is_temporary_name(std::string_view name) {
    if (name.size() < 1 + 1 + 1 + kRandomDigits + kTemporarySuffix.size() || name.front() != '.') return false;
    if (name.substr(name.size() - kTemporarySuffix.size()) != kTemporarySuffix) return false;
    name.remove_suffix(kTemporarySuffix.size());
    const std::string_view digits = name.substr(name.size() - kRandomDigits);
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return name[name.size() - kRandomDigits - 1] == '.';
}

// Removes this writer's temporary files in `folder` that a killed run left:
// regular files of ours, untouched for an hour.
void remove_stale_temporaries(const std::string& folder) noexcept {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    const int dir_fd = ::dirfd(dir);
    const time_t limit = ::time(nullptr) - kStaleSeconds;
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temporary_name(entry->d_name)) continue;
        struct stat info;
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode) && info.st_uid == me && info.st_mtime < limit) ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

std::atomic<std::uint64_t> temporary_count{0};

// A name unlikely to be taken; O_EXCL settles the rest.
std::string temporary_name(const std::string& target, long max_name) {
    std::uint64_t x = (static_cast<std::uint64_t>(::getpid()) << 40) ^ temporary_count.fetch_add(1);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    x ^= static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    // A long name is cut, so the temporary name fits wherever the name itself does.
    std::string_view base = base_of(target);
    const std::size_t room = static_cast<std::size_t>(max_name) - (2 + kRandomDigits + kTemporarySuffix.size());
    if (base.size() > room) base = base.substr(0, room);
    std::string name(folder_prefix(target));
    name += '.';
    name += base;
    name += '.';
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < kRandomDigits; ++i) name.push_back(kHex[(x >> (4 * i)) & 15]);
    name += kTemporarySuffix;
    return name;
}

// The temporary file until it is renamed: removed on every other way out.
struct Temporary {
    Descriptor fd;
    std::string path;
    ~Temporary() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// A rename lasts through a crash only once its folder is synced.
void sync_folder(const std::string& folder) {
    Py_BEGIN_ALLOW_THREADS
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    Py_END_ALLOW_THREADS
}

void replace(const Plan& plan, PyObject* name, std::string_view data, NewFile mode) {
    const std::string folder = folder_of(plan.target);
    long max_name;
    Py_BEGIN_ALLOW_THREADS
    remove_stale_temporaries(folder);
    max_name = name_max(folder);
    Py_END_ALLOW_THREADS
    // Created with its final mode: an existing file's is set below, before a byte is written.
    const mode_t create_mode = plan.exists || mode == NewFile::private_only ? 0600 : 0666;
    Temporary temporary;
    for (int attempt = 0;; ++attempt) {
        std::string path = temporary_name(plan.target, max_name);
        const int fd = blocking([&] {
            return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
        });
        if (fd >= 0) {
            temporary.fd.reset(fd);
            temporary.path = std::move(path);
            break;
        }
        const int err = errno;
        if (err == EEXIST && attempt < 100) continue;
        // A folder closed to new files: a file already there is still written, in place.
        if (plan.exists && (err == EACCES || err == EPERM)) return write_stream(plan.target, name, data);
        raise_errno(err, name);
    }
    const int fd = temporary.fd.get();
    if (plan.exists && blocking([&] { return ::fchmod(fd, plan.mode); }) != 0) raise_errno(errno, name);
    write_all(fd, data, name);
    if (blocking([&] { return ::fsync(fd); }) != 0) raise_errno(errno, name);
    temporary.fd.close_checked(name);
    if (blocking([&] { return ::rename(temporary.path.c_str(), plan.target.c_str()); }) != 0) raise_errno(errno, name);
    temporary.path.clear();
    sync_folder(folder);
}

// An open descriptor: written, then closed as open(fd, "wb").close() closes it.
void write_descriptor(PyObject* number, std::string_view data) {
    const long value = PyLong_AsLong(number);
    if (value == -1 && PyErr_Occurred()) throw_error_set();
    if (value < 0 || value > INT_MAX) {
        PyErr_SetString(PyExc_ValueError, "negative file descriptor");
        throw_error_set();
    }
    Descriptor fd(static_cast<int>(value));
    write_all(fd.get(), data, number);
    fd.close_checked(number);
}

}  // namespace

std::string fs_path(PyObject* path) {
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(path, &converted)) throw_error_set();
    Ref bytes = Ref::steal(converted);
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// Where a write of `path` goes; raises what open() would for a path that cannot be written.
Plan checked_plan(PyObject* path, const std::string& name) {
    Plan plan;
    Py_BEGIN_ALLOW_THREADS
    plan = plan_for(name);
    Py_END_ALLOW_THREADS
    if (plan.error) raise_errno(plan.error, path);
    return plan;
}

[[noreturn]] void raise_errno_in(int err, const std::string& folder) {
    Ref shown = Ref::checked(PyUnicode_DecodeFSDefaultAndSize(folder.data(), static_cast<Py_ssize_t>(folder.size())));
    raise_errno(err, shown.get());
}

}  // namespace

void write_whole(PyObject* path, std::string_view data, NewFile mode) {
    if (PyLong_Check(path)) return write_descriptor(path, data);
    const std::string name = fs_path(path);
    const Plan plan = checked_plan(path, name);
    if (plan.kind == Plan::stream) return write_stream(name, path, data);
    replace(plan, path, data, mode);
}

bool check_writable(PyObject* path, std::string_view longest_suffix) {
    const Plan plan = checked_plan(path, fs_path(path));
    if (plan.kind == Plan::stream) return false;
    const std::string folder = folder_of(plan.target);
    long max_name;
    Py_BEGIN_ALLOW_THREADS
    max_name = name_max(folder);
    Py_END_ALLOW_THREADS
    // A file made and removed at once: the folder's permissions alone do not
    // tell (root passes them all, a read-only mount does not).
    const std::string probe = temporary_name(plan.target, max_name);
    const int fd = blocking([&] { return ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); });
    if (fd < 0) raise_errno_in(errno, folder);
    ::close(fd);
    ::unlink(probe.c_str());
    if (base_of(plan.target).size() + longest_suffix.size() > static_cast<std::size_t>(max_name))
        raise_errno(ENAMETOOLONG, path);
    return true;
}

void make_private_folders(const std::string& folder) {
    if (folder.empty()) return;
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0) return;
    const std::size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0) make_private_folders(folder.substr(0, slash));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) raise_errno_in(errno, folder);
}

AppendFile::AppendFile(PyObject* path, std::int64_t length) : name_(Ref::borrow(path)), path_(fs_path(path)) {
    Descriptor fd(blocking([&] { return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }));
    if (fd.get() < 0) raise_errno(errno, path);
    if (length >= 0) {
        struct stat info;
        if (::fstat(fd.get(), &info) != 0) raise_errno(errno, path);
        if (info.st_size > length && blocking([&] { return ::ftruncate(fd.get(), length); }) != 0)
            raise_errno(errno, path);
    }
    fd_ = fd.release();
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)), path_(std::move(other.path_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

void AppendFile::append(std::string_view data) {
    write_all(fd_, data, name_.get());
    if (blocking([&] { return ::fdatasync(fd_); }) != 0) raise_errno(errno, name_.get());
}

void AppendFile::close() {
    if (fd_ < 0) return;
    Descriptor fd(std::exchange(fd_, -1));
    fd.close_checked(name_.get());
}

}  // namespace tarnwick::files
