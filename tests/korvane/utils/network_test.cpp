/*
 * Checks port probing, batch port search and the RTC port list with fallback, using real sockets
 * on the loopback interface. Fd owns a descriptor so test sockets close on scope exit, and
 * listen_on_loopback keeps a kernel-chosen port busy while its Fd lives. A TIME_WAIT case closes
 * the server side first, then checks the port still counts as free. NoDescriptorsLeft exhausts the
 * descriptor table so no socket can be created, forcing get_rtc_ports_for_sensors onto its fixed
 * fallback list.
 */
#include "korvane/utils/network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "korvane/utils/errors.hpp"
#include "tests/support/log_capture.hpp"

namespace korvane {
namespace {

using testing::LogCapture;
using testing::LogLine;

// The constructor throws on a negative descriptor, so a failed socket or accept ends the test with
// an exception instead of running on -1.
class Fd {
 public:
  explicit Fd(int fd) : _fd(fd) {
    if (_fd < 0) throw std::runtime_error("descriptor");
  }
  // A moved-from Fd holds -1, so only the new owner closes the descriptor.
  Fd(Fd&& other) noexcept : _fd(other._fd) { other._fd = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  int get() const { return _fd; }

 private:
  int _fd;
};

// getsockname reports the bound port in network byte order, and ntohs converts it to a host
// integer.
int port_of(const Fd& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A socket listening on a port the kernel picked: the port is busy while it lives.
Fd listen_on_loopback(bool reuse_address = false) {
  Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
  const int reuse = reuse_address ? 1 : 0;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves port 0, so bind lets the kernel choose a free port, and listen with
  // a backlog of 4 keeps it busy.
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 4) != 0) {
    throw std::runtime_error("listen");
  }
  return socket;
}

TEST(FindAvailablePort, SkipsABusyPort) {
  const Fd busy = listen_on_loopback(true);
  const int port = port_of(busy);
  // A range of just the busy port yields nothing; a wider range finds a higher port because the
  // scan starts at the busy one.
  EXPECT_EQ(find_available_port(port, port), std::nullopt);
  const auto found = find_available_port(port, 65535);
  ASSERT_TRUE(found.has_value());
  EXPECT_GT(*found, port);
}

TEST(FindAvailablePort, ProbesOnePortOrNone) {
  // 49152 starts the dynamic port range; the port found is reused to probe single-port ranges.
  const int port = *find_available_port(49152, 65535);
  EXPECT_EQ(find_available_port(port, port), port);
  // An empty host binds every address, like "0.0.0.0"; it is no unresolvable name.
  EXPECT_EQ(find_available_port(port, port, ""), port);
  // A start above the end is an empty range and returns nullopt without throwing.
  EXPECT_EQ(find_available_port(port + 1, port), std::nullopt);
}

// Servers set address reuse too, which Linux requires of both sides to bind over TIME_WAIT.
TEST(FindAvailablePort, APortInTimeWaitCountsAsFree) {
  Fd server = listen_on_loopback(true);
  const int port = port_of(server);
  {
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    Fd accepted(::accept(server.get(), nullptr, nullptr));
    // The server side closes first, so its end of the connection waits in TIME_WAIT.
    { Fd drop_listener = std::move(server); }
    { Fd drop_accepted = std::move(accepted); }
    char byte;
    // A read returning 0 confirms the client saw the server's close, so the server side entered
    // TIME_WAIT first.
    ASSERT_EQ(::read(client.get(), &byte, 1), 0);
  }
  EXPECT_EQ(find_available_port(port, port), port);
}

TEST(FindAvailablePort, AnAddressNotOnThisHostIsSkipped) {
  EXPECT_EQ(find_available_port(50000, 50002, "192.0.2.1"), std::nullopt);
}

TEST(FindAvailablePort, AnInvalidPortNumberEndsTheSearch) {
  // 70000 is above 65535 and -1 is negative, so both ranges throw ValueError instead of returning
  // nullopt.
  EXPECT_THROW(find_available_port(70000, 70001), ValueError);
  EXPECT_THROW(find_available_port(-1, -1), ValueError);
}

TEST(FindNAvailablePorts, GivesDistinctAscendingPortsSkippingBusyOnes) {
  const Fd busy = listen_on_loopback();
  const int port = port_of(busy);
  // Shifts the 40-port window down when the busy port is within 40 of 65535, so the window never
  // passes the last port.
  const int first = port > 65535 - 40 ? port - 40 : port;
  const auto ports = find_n_available_ports(5, first, first + 40);
  ASSERT_EQ(ports.size(), 5u);
  for (std::size_t i = 1; i < ports.size(); ++i) EXPECT_LT(ports[i - 1], ports[i]);
  for (int p : ports) {
    EXPECT_NE(p, port);
    EXPECT_GE(p, first);
    EXPECT_LE(p, first + 40);
  }
}

TEST(FindNAvailablePorts, TooFewPortsNamesTheGivenRange) {
  try {
    // A range of two ports cannot provide three, and the error message names the requested count
    // and range.
    find_n_available_ports(3, 60000, 60001);
    FAIL() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Could not find 3 available ports in range 60000-60001");
  }
}

TEST(FindNAvailablePorts, NothingAskedNothingProbed) {
  // An invalid range would throw if anything were probed.
  EXPECT_TRUE(find_n_available_ports(0, 70000, 70001).empty());
  EXPECT_TRUE(find_n_available_ports(-2, 70000, 70001).empty());
}

TEST(GetRtcPortsForSensors, FindsPortsInTheDynamicRange) {
  LogCapture capture;
  const auto ports = get_rtc_ports_for_sensors(8);
  ASSERT_EQ(ports.size(), 8u);
  EXPECT_GE(ports.front(), 49152);
  // Builds the "[a, b, ...]" text the debug line must match exactly.
  std::string listed = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) listed += ", ";
    listed += std::to_string(ports[i]);
  }
  listed += "]";
  EXPECT_EQ(
      capture.lines(),
      (std::vector<LogLine>{{spdlog::level::debug, "Found 8 available RTC ports: " + listed}}));
}

TEST(GetRtcPortsForSensors, ZeroOrNegativeCountGivesNoPorts) {
  LogCapture capture;
  EXPECT_TRUE(get_rtc_ports_for_sensors(0).empty());
  EXPECT_TRUE(capture.contains("Found 0 available RTC ports: []"));
  EXPECT_TRUE(get_rtc_ports_for_sensors(-3).empty());
}

// Lowers the descriptor limit and fills every remaining descriptor, so no socket can be made.
class NoDescriptorsLeft {
 public:
  // Lowers the soft limit to 256 and then opens /dev/null until open fails, holding every
  // descriptor that succeeded.
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &_saved);
    rlimit lowered = _saved;
    lowered.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      _held.push_back(fd);
    }
  }
  // Closes the held descriptors before restoring the saved limit.
  ~NoDescriptorsLeft() {
    for (int fd : _held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &_saved);
  }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

 private:
  rlimit _saved{};
  std::vector<int> _held;
};

TEST(GetRtcPortsForSensors, FallsBackWhenNoSocketCanBeMade) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to check the error object";
#endif
  LogCapture capture;
  std::vector<int> ports;
  {
    NoDescriptorsLeft exhausted;
    // find_available_port throws OSError when no socket can be made, while
    // get_rtc_ports_for_sensors catches the error and logs a warning.
    EXPECT_THROW(find_available_port(50000, 50001), OSError);
    ports = get_rtc_ports_for_sensors(8);
  }
  // The fallback gives one consecutive port per sensor, starting at 50000.
  EXPECT_EQ(ports, (std::vector<int>{50000, 50001, 50002, 50003, 50004, 50005, 50006, 50007}));
  EXPECT_EQ(capture.lines(),
            (std::vector<LogLine>{{spdlog::level::warn,
                                   "Failed to find available ports dynamically: [Errno 24] Too "
                                   "many open files. Using fallback ports."}}));
}

}  // namespace
}  // namespace korvane
