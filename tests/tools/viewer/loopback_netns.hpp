#pragma once
// Moves the calling process into a private network namespace with only loopback up, so that
// WebRTC's candidate gathering and checks never reach an address but 127.0.0.1. Needs root
// (CAP_SYS_ADMIN); call before any thread starts, since a namespace is per thread and only
// threads created afterwards inherit it.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvane::testing {

// Empty on success, otherwise why the namespace could not be made.
inline std::string enter_loopback_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot create a private network namespace (unshare(CLONE_NEWNET): ") +
           std::strerror(errno) + "); the WebRTC browser test must run as root";
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::string("cannot open a socket in the new namespace: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("cannot read the loopback flags: ") + std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      failure = std::string("cannot bring loopback up: ") + std::strerror(errno);
    }
  }
  ::close(fd);
  return failure;
}

}  // namespace korvane::testing
