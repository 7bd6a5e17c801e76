#include "files/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "files/fd.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

namespace {

// The OS takes NUL-terminated names, so an embedded NUL would silently cut
// the path short; it is refused instead.
Result<std::string> os_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(CoreError::io_message("path contains a NUL byte"));
  return std::string(path);
}

int open_retrying(const char* path, int flags, mode_t mode = 0) noexcept {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A name no other writer in this or another process is using right now:
// process id, a per-process counter and the clock. O_EXCL settles any clash.
std::string temporary_name(const std::string& directory) {
  static std::atomic<std::uint64_t> counter{0};
  const auto ticks = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char suffix[80];
  std::snprintf(suffix, sizeof suffix, ".tessarline-%x-%llx-%llx.tmp", static_cast<unsigned>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1, std::memory_order_relaxed)), ticks & 0xFFFFFFFFULL);
  return directory + suffix;
}

// The directory part of a path, with its trailing slash ("" for a bare name).
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The path a write should replace: a chain of symbolic links is followed to
// the name it ends at, so that the links stay links and that name (which a
// dangling link may not have created yet) gets the new content.
Result<std::string> resolve_target(std::string path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit (ELOOP)
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    if (n < 0) return std::unexpected(CoreError::io_errno(errno));
    if (static_cast<std::size_t>(n) == sizeof link) return std::unexpected(CoreError::io_errno(ENAMETOOLONG));
    const std::string_view points_to(link, static_cast<std::size_t>(n));
    path = points_to.starts_with('/') ? std::string(points_to) : directory_of(path) + std::string(points_to);
  }
  return std::unexpected(CoreError::io_errno(ELOOP));
}

void sync_directory(const std::string& directory) noexcept {
  const int fd = open_retrying(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename has happened either way
  ::close(fd);
}

}  // namespace

namespace {

// Whole-file reads take regular files only: a FIFO, a device or a socket has
// no end that a reader can rely on (/dev/zero never ends, a FIFO waits for a
// writer), so it is refused before anything is read. A bounded read of a
// file's first bytes takes any file but a directory. The open itself never
// blocks (O_NONBLOCK), which matters for a FIFO without a writer (it then
// reads as empty); reads from a FIFO or device then block as usual. Returns
// the descriptor and the size the file reports (0 for anything but a regular
// file).
Result<std::pair<int, std::size_t>> open_for_reading(std::string_view path, bool regular_only) {
  const std::string name = TALVIK_TRY(os_path(path));
  Fd fd(open_retrying(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(CoreError::io_errno(errno));
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(CoreError::io_errno(errno));
  if (S_ISDIR(status.st_mode)) return std::unexpected(CoreError::io_errno(EISDIR));
  if (S_ISREG(status.st_mode)) {
    return std::pair{fd.release(), static_cast<std::size_t>(std::max<off_t>(status.st_size, 0))};
  }
  if (regular_only) return std::unexpected(CoreError::io_message("not a regular file"));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(CoreError::io_errno(errno));
  }
  return std::pair{fd.release(), std::size_t{0}};
}

// Files such as those under /proc report a size of 0 and still hold a little
// text; they are read to their end, but never beyond this.
constexpr std::size_t kUnsizedFileLimit = std::size_t{1} << 20;

// Reads at most `limit` bytes from the start of a file, and never more than
// the size a regular file reported when it was opened: a file that grows
// meanwhile (a log being appended) cannot make the read unbounded. The one
// read loop of this module, retried after signals.
Result<std::string> read_from_start(std::string_view path, std::size_t limit, bool regular_only) {
  const auto [descriptor, size] = TALVIK_TRY(open_for_reading(path, regular_only));
  Fd fd(descriptor);
  limit = std::min(limit, size > 0 ? size : kUnsizedFileLimit);
  // A sized file is read into a buffer of its size, with no regrowth.
  std::string out(size > 0 ? limit : std::min<std::size_t>(limit, 8192), '\0');
  std::size_t used = 0;
  while (used < limit) {
    if (used == out.size()) out.resize(std::min(out.size() * 2, limit));
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CoreError::io_errno(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace

Result<std::string> read_file(std::string_view path) {
  return read_from_start(path, std::string::npos, true);
}

Result<std::string> read_file_head(std::string_view path, std::size_t max_bytes) {
  return read_from_start(path, max_bytes, false);
}

CoreError not_utf8_error() { return CoreError::io_message("stream did not contain valid UTF-8"); }

Result<std::string> read_text_file(std::string_view path) {
  auto bytes = read_file(path);
  if (bytes && !utf8::is_valid(*bytes)) return std::unexpected(not_utf8_error());
  return bytes;
}

namespace {

// A FIFO or a device is written in place, as a shell redirection would: it
// is no file that could be replaced, and putting a regular file in its place
// would take it away from everyone else (think of /dev/null). Opening a FIFO
// waits for its reader.
Result<void> write_in_place(const std::string& target, std::string_view bytes) {
  Fd fd(open_retrying(target.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(CoreError::io_errno(errno));
  if (!write_all(fd.get(), bytes)) return std::unexpected(CoreError::io_errno(errno));
  if (::close(fd.release()) != 0) return std::unexpected(CoreError::io_errno(errno));
  return {};
}

// Content, mode and data on disk, before the file gets its final name.
bool fill(int fd, std::string_view bytes, const struct stat* previous) noexcept {
  if (previous != nullptr) {
    ::fchmod(fd, previous->st_mode & 07777);  // best effort: the content matters more than the mode
  }
  return write_all(fd, bytes) && ::fsync(fd) == 0;
}

// Gives an open unnamed file (O_TMPFILE) a name. Linking by descriptor needs
// a privilege; the /proc path of the descriptor does the same for anyone.
bool give_name(int fd, const std::string& name) noexcept {
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  char proc_path[40];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

Result<void> rename_into_place(const std::string& temporary, const std::string& target, const std::string& directory) {
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(CoreError::io_errno(error_number));
  }
  sync_directory(directory);
  return {};
}

// Linux: the bytes go into an unnamed file in the target's directory, which
// gets a name only just before the rename, so a writer killed on the way
// (SIGKILL, a power cut before the data reached the disk) leaves nothing
// behind but in that one instant. Nothing means "use a named temporary
// instead": a file system or kernel without O_TMPFILE, or no way to link it.
std::optional<Result<void>> write_through_unnamed_file(const std::string& target, const std::string& directory,
                                                       std::string_view bytes, const struct stat* previous) {
#ifdef O_TMPFILE
  Fd fd(open_retrying(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::nullopt;
  if (!fill(fd.get(), bytes, previous)) return std::unexpected(CoreError::io_errno(errno));
  for (int attempt = 0; attempt <= 16; ++attempt) {
    const std::string temporary = temporary_name(directory);
    if (give_name(fd.get(), temporary)) {
      ::close(fd.release());  // the name now holds the data
      return rename_into_place(temporary, target, directory);
    }
    if (errno != EEXIST) return std::nullopt;
  }
#else
  static_cast<void>(target), static_cast<void>(directory), static_cast<void>(bytes), static_cast<void>(previous);
#endif
  return std::nullopt;
}

Result<void> write_through_named_file(const std::string& target, const std::string& directory,
                                      std::string_view bytes, const struct stat* previous) {
  std::string temporary;
  int raw_fd = -1;
  for (int attempt = 0; raw_fd < 0; ++attempt) {
    temporary = temporary_name(directory);
    raw_fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw_fd < 0 && (errno != EEXIST || attempt == 16)) return std::unexpected(CoreError::io_errno(errno));
  }
  Fd fd(raw_fd);
  const bool filled = fill(fd.get(), bytes, previous);
  const int fill_error = errno;
  if (!filled || ::close(fd.release()) != 0) {
    const int error_number = filled ? errno : fill_error;
    ::unlink(temporary.c_str());
    return std::unexpected(CoreError::io_errno(error_number));
  }
  return rename_into_place(temporary, target, directory);
}

}  // namespace

namespace {

// mkdir with its missing parents first, as `mkdir -p` does; the error is the
// one mkdir itself gives for `path`, unless a directory stands there anyway
// (made meanwhile by another process, or an existing one).
int make_directories(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int error_number = errno;
  if (error_number == ENOENT) {
    std::size_t end = path.find_last_not_of('/');
    end = end == std::string::npos ? std::string::npos : path.find_last_of('/', end);
    end = end == std::string::npos ? std::string::npos : path.find_last_not_of('/', end);
    if (end != std::string::npos) {
      if (const int parent_error = make_directories(path.substr(0, end + 1)); parent_error != 0) return parent_error;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      error_number = errno;
    }
  }
  struct stat status;
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return 0;
  return error_number;
}

}  // namespace

Result<void> create_directories(std::string_view path) {
  const std::string name = TALVIK_TRY(os_path(path));
  if (name.empty()) return std::unexpected(CoreError::io_errno(ENOENT));
  if (const int error_number = make_directories(name); error_number != 0) {
    return std::unexpected(CoreError::io_errno(error_number));
  }
  return {};
}

Result<void> write_file_atomic(std::string_view path, std::string_view bytes) {
  std::string name = TALVIK_TRY(os_path(path));
  const std::string target = TALVIK_TRY(resolve_target(std::move(name)));

  struct stat status;
  const bool exists = ::stat(target.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) return std::unexpected(CoreError::io_errno(EISDIR));
  if (exists && !S_ISREG(status.st_mode)) return write_in_place(target, bytes);
  const struct stat* previous = exists ? &status : nullptr;

  const std::string directory = directory_of(target);
  if (auto written = write_through_unnamed_file(target, directory, bytes, previous)) return std::move(*written);
  return write_through_named_file(target, directory, bytes, previous);
}

}  // namespace talvik
