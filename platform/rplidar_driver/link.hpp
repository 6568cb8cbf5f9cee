#pragma once
// The open byte link to a scanner: a serial line in raw mode, or a UDP socket connected to the
// scanner's address. Non-blocking: the reader polls fd() before read().

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "sysutil/file_descriptor.hpp"

namespace rplidar {

class Link {
 public:
  // Both throw DriverError with the reason (errno's text, or the bad setting).
  static Link open_serial(const std::string& port, int baudrate);
  static Link open_udp(const std::string& address, int port);

  int fd() const { return _fd.get(); }

  // Sends the bytes: all of them on a serial line (waiting at most 1 s for room), one datagram on
  // UDP. Throws DriverError on failure.
  void write(std::span<const std::uint8_t> bytes) const;

  // Reads what is waiting, without blocking. Returns the byte count; 0 when nothing is waiting.
  // Throws DriverError when the line hung up or failed.
  std::size_t read(std::span<std::uint8_t> buffer) const;

 private:
  Link(sysutil::FileDescriptor fd, bool datagram) : _fd(std::move(fd)), _datagram(datagram) {}

  sysutil::FileDescriptor _fd;
  bool _datagram;
};

}  // namespace rplidar
