// rplidar_sim: plays a laser scanner on a pseudo-terminal or a loopback UDP port, for tests and by
// hand. See --help.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "scanner.hpp"
#include "sysutil/file_descriptor.hpp"

namespace {

using rplidar_sim::Clock;
using rplidar_sim::Faults;
using rplidar_sim::Scanner;
using namespace std::chrono_literals;

// How often samples go out while scanning, and how long an idle scanner sleeps between looks.
constexpr int TICK_MS = 5;
constexpr int IDLE_MS = 100;

const char* const DESCRIPTION =
    R"(Plays a laser scanner (standard scan mode) for the scanner driver.

Link: a pseudo-terminal (default; its path is printed, and written to --path-file) or, with
--udp, a UDP port on 127.0.0.1 (the port is printed and written to --path-file; the scanner answers
whoever sent the last request).

Faults at run time, one command a line written to the --control fifo:
  health good|warning|error [CODE]   what GET_HEALTH reports (error: SCAN is refused)
  garbage on|off                      random bytes between samples
  corrupt on|off                      samples with bad flags, check bit or angle
  silent on|off                       send nothing at all
  stall on|off                        answer requests (SCAN too) but send no samples
  drop SECONDS                        drop the link for SECONDS, then come back idle
                                      (pty: a new terminal behind the same --link path)
  quit                                end the simulator
SIGINT or SIGTERM end it too.)";

// Filled by CLI11 in main. Port and Simulator each keep a reference to this one instance, so it
// must outlive both.
struct Options {
  bool udp = false;
  int udp_port = 0;
  std::string link;
  std::string path_file;
  std::string control;
  double rate = 10.0;
  int samples = 360;
  std::string health = "good";
  int error_code = 0;
  bool garbage = false;
  bool corrupt = false;
  double garbage_rate = 0.025;
  double corrupt_rate = 0.04;
  bool silent = false;
  // Seconds after the first SCAN before the single automatic drop; 0 disables it. Any positive
  // value keeps the poll loop on the short tick.
  double drop_after = 0.0;
  double down_for = 1.0;
  unsigned seed = 1;
};

// Appends strerror(errno), so call it straight after the failing system call, before anything else
// can change errno.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "rplidar_sim: " << what << ": " << std::strerror(errno) << "\n";
  std::exit(1);
}

// The number is the status GET_HEALTH reports; status 2 makes the scanner refuse SCAN and
// FORCE_SCAN.
std::optional<int> health_status(const std::string& name) {
  if (name == "good") return 0;
  if (name == "warning") return 1;
  if (name == "error") return 2;
  return std::nullopt;
}

// Written whole or not at all, so a test polling for the file never reads half of it.
void write_atomically(const std::string& path, const std::string& text) {
  // The temporary sits beside the target, so the rename stays within one directory and replaces
  // the file in a single step.
  const std::string temporary = path + ".tmp";
  std::ofstream(temporary) << text << "\n";
  std::filesystem::rename(temporary, path);
}

// The line the scanner talks on: a pty master (with the slave held open, so the master never
// hangs up while no host is attached) or a UDP socket.
class Port {
 public:
  explicit Port(const Options& options) : _options(options) {}

  void open() {
    if (_options.udp) {
      open_udp();
    } else {
      open_pty();
    }
  }

  // Simulator treats a negative fd() as a link that is down. Forgetting the UDP peer means nothing
  // is sent until a new request arrives.
  void close() {
    _fd.reset();
    _slave.reset();
    _has_peer = false;
  }

  int fd() const { return _fd.get(); }

  // Returns 0 both for no data and for an error. In UDP mode each received datagram records its
  // sender as the peer, so replies go to whoever sent last.
  std::size_t read(std::span<std::uint8_t> buffer) {
    ssize_t count;
    if (_options.udp) {
      socklen_t length = sizeof _peer;
      count = ::recvfrom(_fd.get(), buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&_peer), &length);
      if (count >= 0) _has_peer = true;
    } else {
      count = ::read(_fd.get(), buffer.data(), buffer.size());
    }
    return count > 0 ? static_cast<std::size_t>(count) : 0;
  }

  // Like a UART, the scanner never waits for its host: what does not fit is lost.
  void write(std::span<const std::uint8_t> bytes) {
    // No bytes, or no descriptor because the link is dropped: nothing to do.
    if (bytes.empty() || !_fd) return;
    if (_options.udp) {
      if (_has_peer) {
        ::sendto(_fd.get(), bytes.data(), bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&_peer), sizeof _peer);
      }
      return;
    }
    [[maybe_unused]] const auto written = ::write(_fd.get(), bytes.data(), bytes.size());
  }

 private:
  void open_pty() {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) die("openpty");
    _fd = sysutil::FileDescriptor(master);
    _slave = sysutil::FileDescriptor(slave);
    // Raw mode on the slave, so the terminal neither echoes nor translates bytes of the binary
    // protocol.
    termios raw{};
    tcgetattr(_slave.get(), &raw);
    cfmakeraw(&raw);
    tcsetattr(_slave.get(), TCSANOW, &raw);
    ::fcntl(_fd.get(), F_SETFL, ::fcntl(_fd.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(_fd.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(_slave.get(), F_SETFD, FD_CLOEXEC);
    // ptsname of the master gives the slave path that a driver opens.
    std::string path = ::ptsname(_fd.get());
    std::cout << "pty: " << path << std::endl;
    if (!_options.link.empty()) {
      // The symlink is made under a temporary name and renamed over --link, so a driver reopening
      // the link never finds a half-made one. The remove comes first because create_symlink fails
      // when the name exists.
      const std::string temporary = _options.link + ".tmp";
      std::filesystem::remove(temporary);
      std::filesystem::create_symlink(path, temporary);
      std::filesystem::rename(temporary, _options.link);
      path = _options.link;
      std::cout << "link: " << path << std::endl;
    }
    // When --link is set, the path file holds the link rather than the changing pty path.
    if (!_options.path_file.empty()) write_atomically(_options.path_file, path);
  }

  void open_udp() {
    _fd = sysutil::FileDescriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!_fd) die("socket");
    const int yes = 1;
    ::setsockopt(_fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On first open, port 0 (the default) lets the kernel pick a free port. On reopen after a
    // drop, _bound_port asks for the same one again.
    address.sin_port =
        htons(static_cast<std::uint16_t>(_bound_port ? _bound_port : _options.udp_port));
    if (::bind(_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    socklen_t length = sizeof address;
    ::getsockname(_fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // After a drop the scanner comes back on the same port.
    _bound_port = ntohs(address.sin_port);
    std::cout << "udp: 127.0.0.1:" << _bound_port << std::endl;
    if (!_options.path_file.empty())
      write_atomically(_options.path_file, std::to_string(_bound_port));
  }

  const Options& _options;
  sysutil::FileDescriptor _fd;
  sysutil::FileDescriptor _slave;
  // 0 until the first successful bind.
  int _bound_port = 0;
  sockaddr_in _peer{};
  bool _has_peer = false;
};

// Owns the Port and the Scanner and runs a single-threaded poll loop over the link, the control
// fifo and a signalfd. The Scanner never touches a descriptor; Simulator carries bytes between it
// and the Port.
class Simulator {
 public:
  explicit Simulator(const Options& options)
      : _options(options), _port(options), _scanner(options.samples, options.rate, options.seed) {
    // The dereference has a value because CLI::IsMember in main limits --health to the three names
    // health_status knows.
    _scanner.faults.health = {*health_status(options.health), options.error_code};
    _scanner.faults.garbage = options.garbage;
    _scanner.faults.corrupt = options.corrupt;
    _scanner.faults.garbage_rate = options.garbage_rate;
    _scanner.faults.corrupt_rate = options.corrupt_rate;
    _scanner.faults.silent = options.silent;
  }

  // Each pass waits, then applies control commands, then feeds host bytes to the scanner and sends
  // its replies, then handles drop timing, and last sends the samples now due. Returns 0 after
  // quit or a signal, removing --link on the way out.
  int run() {
    // Signals are blocked first, so SIGINT and SIGTERM queue on the signalfd instead of killing
    // the process before cleanup.
    const int signals = open_signals();
    // -1 when there is no fifo. poll ignores negative descriptors, as it does the port's while
    // dropped.
    const int control = open_control();
    _port.open();
    std::string control_text;
    while (!_quit) {
      std::array<pollfd, 3> watched{
          {{_port.fd(), POLLIN, 0}, {control, POLLIN, 0}, {signals, POLLIN, 0}}};
      // Short ticks while scanning, while waiting to reopen, or while a drop may still come. At 10
      // rotations per second and 360 samples, a sample falls due every ~278 µs, so each 5 ms tick
      // sends about 18.
      const bool busy = _scanner.scanning() || _back_at || _options.drop_after > 0;
      ::poll(watched.data(), watched.size(), busy ? TICK_MS : IDLE_MS);
      const auto now = Clock::now();
      // Any readiness on the signalfd ends the loop; the signal itself is never read.
      if (watched[2].revents != 0) break;
      if (watched[1].revents & POLLIN) read_control(control, control_text, now);
      if (_port.fd() >= 0 && (watched[0].revents & POLLIN)) {
        std::array<std::uint8_t, 512> buffer;
        if (const auto count = _port.read(buffer)) {
          _port.write(_scanner.receive(std::span(buffer).first(count), now));
          // Set once, at the first request that leaves the scanner scanning; it times
          // --drop-after.
          if (_scanner.scanning() && !_first_scan) _first_scan = now;
        }
      }
      handle_drops(now);
      // Runs whether or not bytes came in, because samples are paced by the clock, not by
      // requests.
      if (_port.fd() >= 0) _port.write(_scanner.emit(now));
    }
    _port.close();
    if (!_options.link.empty()) std::filesystem::remove(_options.link);
    return 0;
  }

 private:
  // Blocks the signals for this thread and returns a non-blocking descriptor that becomes readable
  // when one arrives.
  static int open_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) die("signalfd");
    return fd;
  }

  int open_control() const {
    if (_options.control.empty()) return -1;
    // An existing fifo, EEXIST, is reused as it is.
    if (::mkfifo(_options.control.c_str(), 0600) != 0 && errno != EEXIST) die("mkfifo");
    // Read-write, so the fifo never reports end-of-file between two writers.
    const int fd = ::open(_options.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) die("open " + _options.control);
    return fd;
  }

  // text carries any partial line across calls, so a command split over two reads is applied only
  // when its newline arrives.
  void read_control(int fd, std::string& text, Clock::time_point now) {
    std::array<char, 256> buffer;
    const auto count = ::read(fd, buffer.data(), buffer.size());
    if (count <= 0) return;
    text.append(buffer.data(), static_cast<std::size_t>(count));
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
      apply(text.substr(0, end), now);
      text.erase(0, end + 1);
    }
  }

  void apply(const std::string& line, Clock::time_point now) {
    std::istringstream words(line);
    std::string command, value;
    // value is the second word. For health the optional third word is read below, and a missing
    // code leaves 0.
    words >> command >> value;
    auto& faults = _scanner.faults;
    // An unknown health word skips this branch and reaches the unknown-command branch.
    if (command == "health" && health_status(value)) {
      int code = 0;
      words >> code;
      faults.health = {*health_status(value), code};
    } else if (command == "garbage" || command == "corrupt" || command == "silent" ||
               command == "stall") {
      bool& flag = command == "garbage"   ? faults.garbage
                   : command == "corrupt" ? faults.corrupt
                   : command == "silent"  ? faults.silent
                                          : faults.stalled;
      // Any value but "on" clears the flag, a missing value included.
      flag = value == "on";
    } else if (command == "drop") {
      // SECONDS may be fractional, e.g. "drop 0.5" keeps the link down for half a second.
      drop(now, std::chrono::duration<double>(std::stod(value)));
    } else if (command == "quit") {
      _quit = true;
    } else {
      std::cerr << "rplidar_sim: unknown control command: " << line << "\n";
      return;
    }
    // Only commands that were applied are echoed to stdout; unknown ones go to stderr alone.
    std::cout << "control: " << line << std::endl;
  }

  // The link disappears, and the scanner forgets its scan and any partial request, so it comes
  // back idle. Reopening is left to handle_drops once _back_at passes.
  void drop(Clock::time_point now, std::chrono::duration<double> down) {
    _port.close();
    if (!_options.link.empty()) std::filesystem::remove(_options.link);
    _scanner.power_cycle();
    _back_at = now + std::chrono::duration_cast<Clock::duration>(down);
    std::cout << "dropped" << std::endl;
  }

  // The automatic drop happens at most once. With --drop-after 2 and --down 1, a first SCAN at t
  // drops the link at the first tick after t+2 and reopens it at the first tick after t+3.
  void handle_drops(Clock::time_point now) {
    const auto drop_after = std::chrono::duration<double>(_options.drop_after);
    if (_options.drop_after > 0 && _first_scan && !_dropped_once &&
        now - *_first_scan >= drop_after) {
      _dropped_once = true;
      drop(now, std::chrono::duration<double>(_options.down_for));
    }
    if (_back_at && now >= *_back_at) {
      _back_at.reset();
      // A pty reopen makes a new terminal and points --link at it again; UDP binds the same port.
      _port.open();
    }
  }

  const Options& _options;
  Port _port;
  Scanner _scanner;
  std::optional<Clock::time_point> _first_scan;
  std::optional<Clock::time_point> _back_at;
  bool _dropped_once = false;
  bool _quit = false;
};

}  // namespace

int main(int argc, char** argv) {
  // A simulator left behind by a crashed test must not keep a terminal or a port.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::signal(SIGPIPE, SIG_IGN);

  Options options;
  CLI::App app(DESCRIPTION, "rplidar_sim");
  // Makes --help show each option's default value.
  app.option_defaults()->always_capture_default();
  app.add_flag("--udp", options.udp, "Serve on a UDP port instead of a pseudo-terminal");
  app.add_option("--udp-port", options.udp_port, "UDP port (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--link", options.link, "Symlink to the pseudo-terminal, kept across drops");
  app.add_option("--path-file", options.path_file,
                 "File to write the pty path (or the link) or the UDP port to");
  app.add_option("--control", options.control, "Control fifo (created if missing), see above");
  app.add_option("--rate", options.rate, "Rotations per second")->check(CLI::Range(0.1, 100.0));
  // Range of samples per rotation that --samples accepts.
  app.add_option("--samples", options.samples, "Samples per rotation")->check(CLI::Range(24, 8000));
  app.add_option("--health", options.health, "Health status")
      ->check(CLI::IsMember({"good", "warning", "error"}));
  app.add_option("--error-code", options.error_code, "Health error code")
      ->check(CLI::Range(0, 65535));
  app.add_flag("--garbage", options.garbage, "Insert random bytes between samples");
  app.add_flag("--corrupt", options.corrupt, "Corrupt some samples");
  app.add_option("--garbage-rate", options.garbage_rate, "Share of samples preceded by garbage")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--corrupt-rate", options.corrupt_rate, "Share of samples corrupted")
      ->check(CLI::Range(0.0, 1.0));
  app.add_flag("--silent", options.silent, "Send nothing at all");
  app.add_option("--drop-after", options.drop_after,
                 "Drop the link this many seconds after the first scan starts (0: never)");
  app.add_option("--down", options.down_for, "How long a dropped link stays down, seconds");
  app.add_option("--seed", options.seed, "Seed of the fault generator");
  // Returns from main with CLI11's exit code on --help or bad arguments.
  CLI11_PARSE(app, argc, argv);
  // options lives until run returns, which keeps the references held by Simulator and Port valid.
  return Simulator(options).run();
}
