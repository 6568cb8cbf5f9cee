/*
 * Opens the byte link to the scanner and moves bytes over it without blocking. A serial port is
 * opened, switched to raw 8N1 and set to the baud rate. A UDP socket is connected to one numeric
 * address. Both end as a non-blocking descriptor in a Link, whose _datagram flag picks send and
 * recv or write and read, and failures become DriverError.
 */
#include "rplidar_driver/link.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "rplidar_driver/rplidar_driver.hpp"
#include "rplidar_driver/serial_speed.hpp"
#include "sysutil/posix_call.hpp"

namespace rplidar {
namespace {

using sysutil::retry_eintr;

// Bounds each single wait for room in the serial output queue; every EAGAIN starts a fresh wait,
// so a long write can take longer in total.
constexpr std::chrono::milliseconds WRITE_TIMEOUT{1000};

[[noreturn]] void fail(const std::string& what, int error) {
  throw DriverError(sysutil::error_text(what, error));
}

void make_raw(int fd, const std::string& port) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) fail("cannot read the settings of " + port, errno);
  cfmakeraw(&settings);
  // 8N1, receiver on, modem lines ignored, no hardware or software flow control.
  settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With O_NONBLOCK, VMIN 1 makes an empty line read as EAGAIN, so 0 bytes can only mean hang-up.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &settings) != 0) fail("cannot configure " + port, errno);
}

}  // namespace

Link Link::open_serial(const std::string& port, int baudrate) {
  if (port.empty()) throw DriverError("no serial port given");
  if (baudrate <= 0) throw DriverError("invalid baud rate " + std::to_string(baudrate));
  // O_NOCTTY: a hang-up of this line must not deliver SIGHUP to the process.
  sysutil::FileDescriptor fd(retry_eintr(
      [&] { return ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd) fail("cannot open " + port, errno);
  make_raw(fd.get(), port);
  if (!set_serial_speed(fd.get(), baudrate)) {
    fail("cannot set " + port + " to " + std::to_string(baudrate) + " baud", errno);
  }
  // Discards bytes queued in either direction before the link is handed out, so the first read
  // sees only what arrives after opening.
  tcflush(fd.get(), TCIOFLUSH);
  return Link(std::move(fd), false);
}

Link Link::open_udp(const std::string& address, int port) {
  if (port <= 0 || port > 65535) throw DriverError("invalid UDP port " + std::to_string(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Both flags rule out name lookups: the address must be a numeric IPv4 or IPv6 literal and the
  // service a port number, so opening never waits on DNS.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int error = getaddrinfo(address.c_str(), service.c_str(), &hints, &found); error != 0) {
    throw DriverError("invalid scanner address '" + address + "': " + gai_strerror(error));
  }
  sysutil::FileDescriptor fd(
      ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // errno is saved right after socket and after connect, because later calls such as freeaddrinfo
  // may overwrite it before the failure is reported.
  const int socket_error = errno;
  // Connecting the socket makes the kernel drop datagrams from any other sender.
  const int connected = !fd ? -1 : ::connect(fd.get(), found->ai_addr, found->ai_addrlen);
  const int connect_error = errno;
  // The address list is freed before either throw below, so both failure paths release it.
  freeaddrinfo(found);
  if (!fd) fail("cannot create a UDP socket", socket_error);
  if (connected != 0) fail("cannot reach " + address + ":" + service, connect_error);
  return Link(std::move(fd), true);
}

void Link::write(std::span<const std::uint8_t> bytes) const {
  if (_datagram) {
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; the whole span goes out as one
    // datagram.
    if (retry_eintr([&] { return ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }) < 0) {
      fail("cannot send to the scanner", errno);
    }
    return;
  }
  while (!bytes.empty()) {
    const auto written = retry_eintr([&] { return ::write(fd(), bytes.data(), bytes.size()); });
    if (written >= 0) {
      // A partial write drops the bytes already written and loops: of 7 bytes with 4 written, the
      // next write carries the last 3.
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      continue;
    }
    if (errno != EAGAIN) fail("cannot write to the scanner", errno);
    pollfd room{fd(), POLLOUT, 0};
    const int ready = sysutil::retry_eintr_for(WRITE_TIMEOUT, [&](std::chrono::milliseconds left) {
      return ::poll(&room, 1, static_cast<int>(left.count()));
    });
    if (ready == 0) throw DriverError("cannot write to the scanner: timed out");
    if (ready < 0) fail("cannot write to the scanner", errno);
    // A hang-up or error reported by poll ends the write instead of looping back into write.
    if ((room.revents & (POLLHUP | POLLERR)) != 0) throw DriverError("the scanner's line hung up");
  }
}

std::size_t Link::read(std::span<std::uint8_t> buffer) const {
  const auto count = retry_eintr([&] {
    return _datagram ? ::recv(fd(), buffer.data(), buffer.size(), 0)
                     : ::read(fd(), buffer.data(), buffer.size());
  });
  if (count > 0) return static_cast<std::size_t>(count);
  // EAGAIN and EWOULDBLOCK may be distinct values, so both mean nothing is waiting.
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (count < 0) fail("cannot read from the scanner", errno);
  // A serial line that is readable yet yields nothing has hung up; an empty datagram is just empty.
  if (!_datagram) throw DriverError("the scanner's line hung up");
  return 0;
}

}  // namespace rplidar
