/*
 * Implements file helpers on plain POSIX calls, each retried on EINTR, with failures reported
 * through raise_os_error. replace_file follows links to the final target and makes an exclusively
 * opened temporary file beside it. It copies the target's permission bits, then writes, syncs and
 * closes the temporary and renames it over the target, removing it on any failure.
 */
#include "korvane/utils/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "korvane/utils/errors.hpp"
#include "korvane/utils/file_descriptor.hpp"
#include "korvane/utils/posix_call.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The number of links followed before giving up with ELOOP, so a cycle of links ends.
constexpr int MAX_SYMLINK_DEPTH = 40;

std::string random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  constexpr std::string_view digits = "0123456789abcdef";
  std::string suffix;
  // Twelve hex digits from a per-thread generator, so threads never share generator state.
  for (int i = 0; i < 12; ++i) suffix += digits[generator() % digits.size()];
  return suffix;
}

void write_all(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    // A short write continues from where it stopped; a negative count left after the EINTR retries
    // is a real error.
    const auto count = retry_eintr([&] { return ::write(fd, text.data(), text.size()); });
    if (count < 0) raise_os_error(errno, path);
    text.remove_prefix(static_cast<std::size_t>(count));
  }
}

// A new file beside `target` that no one else has opened.
FileDescriptor create_temporary(const fs::path& target, fs::path& temporary) {
  // A bare file name's temporary goes in the current folder, so the rename stays within one
  // folder.
  const auto folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (int attempt = 0;; ++attempt) {
    temporary = folder / ("." + target.filename().string() + ".tmp-" + random_suffix());
    FileDescriptor fd(retry_eintr(
        [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }));
    if (fd) return fd;
    // A name clash retries with a new suffix. After the 100th retry, or on any other error, it
    // throws, naming the target.
    if (errno != EEXIST || attempt == 100) raise_os_error(errno, target);
  }
}

}  // namespace

fs::path home_folder() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  // When an entry does not fit 16384 bytes, getpwuid_r fails with ERANGE, which leads to the
  // RuntimeError below.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    throw RuntimeError("Could not determine home directory");
  }
  return entry.pw_dir;
}

void raise_os_error(int error, const fs::path& path) {
  const std::string text =
      "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path.string() + "'";
  if (error == ENOENT) throw FileNotFoundError(text);
  throw OSError(text);
}

std::string read_text_file(const fs::path& path) {
  // Not blocking on open, so that a FIFO is refused below instead of waiting for a writer.
  FileDescriptor file(
      retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!file) raise_os_error(errno, path);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) raise_os_error(errno, path);
  // A folder opens read-only without error, so it is caught here by its status and reported as
  // EISDIR.
  if (S_ISDIR(status.st_mode)) raise_os_error(EISDIR, path);
  // A FIFO, a socket or a device (/dev/zero) may block or never end.
  if (!S_ISREG(status.st_mode)) throw OSError("Not a regular file: '" + path.string() + "'");
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const auto count = retry_eintr([&] { return ::read(file.get(), buffer, sizeof buffer); });
    if (count < 0) raise_os_error(errno, path);
    // A zero-byte read is end of file.
    if (count == 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

fs::path follow_links(fs::path path) {
  for (int depth = 0; depth < MAX_SYMLINK_DEPTH; ++depth) {
    std::error_code error;
    // A path that does not exist, or cannot be checked, is not a link and is returned as it is.
    if (!fs::is_symlink(path, error)) return path;
    const auto target = fs::read_symlink(path, error);
    if (error) raise_os_error(error.value(), path);
    // A relative target counts from the link's own folder: a link a/b pointing to "c" leads to
    // a/c.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  raise_os_error(ELOOP, path);
}

void replace_file(const fs::path& target_path, std::string_view text) {
  const auto target = follow_links(target_path);
  fs::path temporary;
  FileDescriptor file = create_temporary(target, temporary);
  try {
    struct stat existing {};
    // When the target does not exist, stat fails and the temporary keeps its mode from open, 0666
    // less the umask.
    if (::stat(target.c_str(), &existing) == 0 &&
        ::fchmod(file.get(), existing.st_mode & 07777) != 0) {
      raise_os_error(errno, temporary);
    }
    write_all(file.get(), text, temporary);
    if (retry_eintr([&] { return ::fsync(file.get()); }) != 0) raise_os_error(errno, temporary);
    // close may report a delayed write error, so its result is checked before the rename.
    if (file.close() != 0) raise_os_error(errno, temporary);
    // rename replaces the target in one step, so readers see either the old content or the new.
    if (::rename(temporary.c_str(), target.c_str()) != 0) raise_os_error(errno, target);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace korvane
