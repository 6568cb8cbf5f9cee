#pragma once
// Host side of the laser scanner's serial protocol, standard scan mode, over a serial line or UDP.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "rplidar_driver/device.hpp"
#include "rplidar_driver/scan_processing.hpp"

namespace rplidar {

// A failure of the link itself (cannot open, write failed, line hung up) or a request the driver
// cannot make in its state. The message says what failed and, for system calls, errno's text.
class DriverError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the scanner is: a serial device at a baud rate (8N1, no flow control)...
struct SerialLink {
  std::string port;
  int baudrate = 115200;
};

// ...or a UDP address and port; the same byte stream travels in datagrams, and only datagrams from
// that address and port are read.
struct UdpLink {
  std::string ip_address;
  int udp_port = 0;
};

// RplidarDriver owns the link to one scanner and, while the link is open, one reader thread that
// drains it: it answers the pending request, decodes scan samples, rejects corrupted ones, and
// assembles full rotations into a small queue (capacity 4; when the caller falls behind the oldest
// rotation is dropped). How samples are checked and rotations cut: sample_stream.hpp. The protocol
// carries no checksum, so a burst of line noise that happens to read as a sample at exactly the
// expected angle and a fitting distance passes: with noise before 2 to 10 % of the samples, about
// one point in a million is wrong (bench/lidar_stream_bench).
//
// Made from a SerialLink or a UdpLink; the link opens at connect(). Destruction disconnects
// (stops the reader thread, closes the link) and never sends anything.
//
// Threads: the commands (connect, get_device_info, get_health, start_scan, stop_scan, disconnect)
// are serialised among themselves; get_scan_data may run on one thread while stop_scan or
// disconnect run on another, which makes it return at once. is_connected, is_scanning and
// rejected_samples may be called from any thread at any time.
class RplidarDriver {
 public:
  explicit RplidarDriver(SerialLink link);
  explicit RplidarDriver(UdpLink link);
  ~RplidarDriver();
  RplidarDriver(const RplidarDriver&) = delete;
  RplidarDriver& operator=(const RplidarDriver&) = delete;

  // Opens the link (a serial line in raw mode at the configured speed, or a UDP socket bound to the
  // scanner's address), stops any scan a previous host left running and starts the reader thread.
  // Returns true once the link is open; throws DriverError when it cannot be opened (bad address,
  // missing device, unsupported speed). Connecting an open driver reconnects it.
  bool connect();

  // True from connect() until disconnect(), an I/O error or a hang-up of the line, and, while
  // scanning, until 2 s pass without a byte from the scanner.
  bool is_connected() const;

  // Asks the scanner; no value when it does not answer within 1 s or answers nonsense. Throws
  // DriverError when the link is not connected or while scanning (the scanner answers no query
  // during a scan).
  std::optional<DeviceInfo> get_device_info();
  std::optional<HealthInfo> get_health();

  // Sends the standard scan request; true once the scanner has acknowledged it (within 1 s).
  // Throws DriverError when the link is not connected.
  bool start_scan();

  // True from a successful start_scan() until stop_scan(), disconnect() or the loss of the link.
  bool is_scanning() const;

  // The oldest full rotation not yet taken, as angles (radians, ascending), ranges (metres, 0.0 =
  // no return) and qualities (0..255); waits at most 0.25 s for one. No value when none is ready,
  // when not scanning, or when the link is lost.
  std::optional<ScanArrays> get_scan_data();

  // Sends the stop request when scanning; never throws on a lost link.
  void stop_scan();

  // Stops scanning if needed and closes the link. Safe to call at any time, more than once.
  void disconnect();

  // Five-byte sample candidates rejected since connect() (bad flag or check bits, an angle of
  // 360 degrees or more, or an angle that does not fit its neighbours).
  std::uint64_t rejected_samples() const;

 private:
  class Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace rplidar
