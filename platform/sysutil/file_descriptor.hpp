#pragma once
// FileDescriptor: owns one open descriptor and closes it on every way out. Movable, not copyable.

#include <unistd.h>

#include <utility>

namespace sysutil {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : _fd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      _fd = std::exchange(other._fd, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return _fd; }
  explicit operator bool() const { return _fd >= 0; }
  void reset() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }
  // Closes now and reports what close() says: a deferred write error may only show here.
  int close() { return ::close(std::exchange(_fd, -1)); }

 private:
  int _fd;
};

}  // namespace sysutil
