/*
 * Drives a scanner over a Link, with one reader thread doing all the receiving. Caller-side
 * methods hold _command_mutex for one request at a time, set an Expectation, send the request and
 * wait on _changed. The reader matches incoming bytes against that expectation under _mutex,
 * producing a query reply, a scan acknowledgement or completed rotations, or marks the link lost.
 * Locks go _command_mutex first, then _mutex, and the reader takes only _mutex. Impl lives in a
 * shared_ptr the reader also holds, so a reader abandoned at close still finds its object.
 */
#include "rplidar_driver/rplidar_driver.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "rplidar_driver/link.hpp"
#include "rplidar_driver/protocol.hpp"
#include "rplidar_driver/sample_stream.hpp"
#include "sysutil/file_descriptor.hpp"
#include "sysutil/posix_call.hpp"
#include "sysutil/thread.hpp"

namespace rplidar {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long query and start_scan wait for the descriptor and, for a query, its payload.
constexpr auto REPLY_TIMEOUT = 1s;
// While scanning, a reader that has taken no bytes for longer than this marks the link lost.
constexpr auto SILENCE_LIMIT = 2s;
// How long one get_scan_data call waits for a rotation before returning none.
constexpr auto SCAN_WAIT = 250ms;
// Each poll lasts at most this long, so the reader rechecks _connected and the silence limit at
// least every 100 ms.
constexpr std::chrono::milliseconds READER_POLL{100};
// The scanner takes no request for 1 ms after STOP; leave it a little more.
constexpr auto AFTER_STOP = 2ms;
// At most this many unread rotations are queued; a fifth completed one evicts the oldest.
constexpr std::size_t ROTATION_CAPACITY = 4;

// What the reader thread does with the bytes that arrive.
struct Ignore {};
// expect sets AwaitDescriptor; match_descriptor turns it into AwaitPayload for a single reply or
// Scan for a multiple-mode stream, and a complete payload returns to Ignore, whose bytes are
// dropped.
struct AwaitDescriptor {
  protocol::Descriptor expected;
};
struct AwaitPayload {
  // Payload length the reply must reach before it is taken.
  std::size_t length;
};
struct Scan {};
using Expectation = std::variant<Ignore, AwaitDescriptor, AwaitPayload, Scan>;

// One open link and the descriptor that wakes its reader. Shared with the reader thread, which may
// outlive the bounded wait for it; `closed` (written under the driver's _mutex) tells such a reader
// that its bytes and its failures no longer belong to the driver.
struct Connection {
  Link link;
  // Written by close_link to end the reader's poll at once.
  sysutil::FileDescriptor wake;
  bool closed = false;
};

}  // namespace

// Shared with the reader thread, so that a reader which outlives the bounded wait at close never
// touches a destroyed driver.
class RplidarDriver::Impl : public std::enable_shared_from_this<RplidarDriver::Impl> {
 public:
  // _where only chooses which kind of link connect opens and never changes.
  explicit Impl(std::variant<SerialLink, UdpLink> where) : _where(std::move(where)) {}
  // Closes the link; the owner calls it before letting go.
  void close();

  bool connect();
  bool is_connected() const { return _connected; }
  bool is_scanning() const { return _scanning; }
  std::optional<std::vector<std::uint8_t>> query(std::uint8_t command, std::uint8_t type,
                                                 std::size_t length);
  bool start_scan();
  std::optional<ScanArrays> get_scan_data();
  void stop_scan();
  void disconnect();
  std::uint64_t rejected_samples() const { return _rejected; }

 private:
  void require_connected() const;
  void send(std::span<const std::uint8_t> bytes);
  void expect(Expectation expectation);
  void lose_link();
  // The reader's own loss of its link; nothing once that link was closed.
  void lose_link(const Connection& connection);
  void close_link();
  void read_loop(const std::shared_ptr<Connection>& connection);
  void take_bytes(const Connection& connection, std::span<const std::uint8_t> bytes);
  void match_descriptor();
  bool feed_scan(std::span<const std::uint8_t> bytes);

  const std::variant<SerialLink, UdpLink> _where;

  std::mutex _command_mutex;  // one request at a time, as the scanner wants
  // Replaced on each connect; the reader holds its own reference to its connection.
  std::shared_ptr<Connection> _connection;
  sysutil::OwnedThread _reader;

  mutable std::mutex _mutex;  // guards what the reader thread shares, below
  // Notified when a reply, a scan acknowledgement or a rotation arrives, and when the link is lost
  // or scanning stops.
  std::condition_variable _changed;
  Expectation _expectation;
  // Bytes received while a descriptor or payload is awaited.
  std::vector<std::uint8_t> _pending;
  std::optional<std::vector<std::uint8_t>> _reply;
  bool _scan_acknowledged = false;
  SampleStream _stream;
  std::deque<ScanArrays> _rotations;
  // Time of the last bytes of any kind, read by the reader's silence check.
  Clock::time_point _last_data;

  // Atomic so the is_ accessors read them without _mutex; they are still written under _mutex
  // where waiters test them.
  std::atomic<bool> _connected{false};
  std::atomic<bool> _scanning{false};
  std::atomic<std::uint64_t> _rejected{0};
};

// Taking _command_mutex lets a request in progress finish before the link closes.
void RplidarDriver::Impl::close() {
  std::lock_guard command(_command_mutex);
  close_link();
}

bool RplidarDriver::Impl::connect() {
  std::lock_guard command(_command_mutex);
  // A reconnect first drops any earlier link and its reader.
  close_link();
  auto link = std::visit(
      [](const auto& where) {
        if constexpr (std::is_same_v<std::decay_t<decltype(where)>, SerialLink>) {
          return Link::open_serial(where.port, where.baudrate);
        } else {
          return Link::open_udp(where.ip_address, where.udp_port);
        }
      },
      _where);
  // The eventfd starts at zero; close_link's write makes it readable and wakes the reader.
  sysutil::FileDescriptor wake(sysutil::posix_call<DriverError>(
      "cannot create an eventfd", [] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }));
  _connection = std::make_shared<Connection>(Connection{std::move(link), std::move(wake)});
  {
    std::lock_guard lock(_mutex);
    _expectation = Ignore{};
    _stream.reset();
    _rotations.clear();
  }
  _rejected = 0;
  // Set before the reader starts, since read_loop runs only while _connected holds.
  _connected = true;
  // shared_from_this works because each RplidarDriver constructor makes Impl with make_shared; the
  // copy keeps Impl alive as long as the reader runs.
  _reader = sysutil::OwnedThread(
      "rplidar-reader",
      [self = shared_from_this(), connection = _connection] { self->read_loop(connection); });
  // A previous host may have left the scanner scanning; its samples are ignored until the next
  // request.
  send(protocol::encode_request(protocol::command::STOP));
  std::this_thread::sleep_for(AFTER_STOP);
  // Failures throw, so connect returns true on every return.
  return true;
}

void RplidarDriver::Impl::require_connected() const {
  if (!_connected) throw DriverError("the scanner is not connected");
}

void RplidarDriver::Impl::send(std::span<const std::uint8_t> bytes) {
  try {
    _connection->link.write(bytes);
  } catch (const DriverError&) {
    // Marking the link lost wakes any waiter before the error reaches the caller.
    lose_link();
    throw;
  }
}

void RplidarDriver::Impl::expect(Expectation expectation) {
  std::lock_guard lock(_mutex);
  // Set before the request goes out, so a reply that arrives at once is matched instead of dropped
  // under Ignore; leftovers of the previous request go with it.
  _expectation = expectation;
  _pending.clear();
  _reply.reset();
  _scan_acknowledged = false;
}

std::optional<std::vector<std::uint8_t>> RplidarDriver::Impl::query(std::uint8_t command,
                                                                    std::uint8_t type,
                                                                    std::size_t length) {
  std::lock_guard command_lock(_command_mutex);
  require_connected();
  if (_scanning) throw DriverError("the scanner answers no query while it scans");
  expect(AwaitDescriptor{{static_cast<std::uint32_t>(length), protocol::SendMode::single, type}});
  send(protocol::encode_request(command));
  std::unique_lock lock(_mutex);
  // Ends at a reply, a lost link or after REPLY_TIMEOUT; a timeout returns no value.
  _changed.wait_for(lock, REPLY_TIMEOUT, [&] { return _reply || !_connected; });
  // Back to Ignore, so a late reply is dropped instead of answering the next request.
  _expectation = Ignore{};
  if (!_connected) throw DriverError("the scanner's link was lost");
  return std::exchange(_reply, std::nullopt);
}

bool RplidarDriver::Impl::start_scan() {
  std::lock_guard command_lock(_command_mutex);
  require_connected();
  {
    std::lock_guard lock(_mutex);
    _stream.reset();
    _rotations.clear();
  }
  // The awaited descriptor is the standard scan's: 5-byte samples, multiple mode, type 0x81.
  expect(AwaitDescriptor{
      {protocol::SAMPLE_SIZE, protocol::SendMode::multiple, protocol::data_type::SCAN_SAMPLE}});
  send(protocol::encode_request(protocol::command::SCAN));
  std::unique_lock lock(_mutex);
  _changed.wait_for(lock, REPLY_TIMEOUT, [&] { return _scan_acknowledged || !_connected; });
  if (!_scan_acknowledged || !_connected) {
    _expectation = Ignore{};
    return false;
  }
  // The silence limit counts from the acknowledgement, not from whatever bytes came before it.
  _last_data = Clock::now();
  _scanning = true;
  return true;
}

std::optional<ScanArrays> RplidarDriver::Impl::get_scan_data() {
  std::unique_lock lock(_mutex);
  // Also ends when scanning stops or the link is lost, so such a change is seen at once.
  _changed.wait_for(lock, SCAN_WAIT,
                    [&] { return !_rotations.empty() || !_scanning || !_connected; });
  // Rotations queued before a loss are still handed out; only stop_scan and a new connect or scan
  // clear them.
  if (_rotations.empty()) return std::nullopt;
  ScanArrays rotation = std::move(_rotations.front());
  _rotations.pop_front();
  return rotation;
}

void RplidarDriver::Impl::stop_scan() {
  std::lock_guard command_lock(_command_mutex);
  {
    std::lock_guard lock(_mutex);
    _expectation = Ignore{};
    // Cleared before STOP is sent, so waiting get_scan_data calls wake on the notify below and
    // stray samples are ignored.
    _scanning = false;
    _rotations.clear();
  }
  _changed.notify_all();
  // Without a link no STOP is sent; the scan state is already cleared.
  if (!_connected) return;
  try {
    send(protocol::encode_request(protocol::command::STOP));
  } catch (const DriverError&) {
    return;  // the link is gone, and with it the scan
  }
  std::this_thread::sleep_for(AFTER_STOP);
}

void RplidarDriver::Impl::disconnect() {
  // stop_scan takes _command_mutex itself and std::mutex is not recursive, so it runs before the
  // lock below.
  if (_scanning) stop_scan();
  std::lock_guard command_lock(_command_mutex);
  close_link();
}

void RplidarDriver::Impl::lose_link() {
  {
    std::lock_guard lock(_mutex);
    // Written under _mutex, although atomic, so a waiter that has just tested its predicate cannot
    // miss the notify that follows.
    _connected = false;
    _scanning = false;
    _expectation = Ignore{};
  }
  _changed.notify_all();
}

void RplidarDriver::Impl::lose_link(const Connection& connection) {
  {
    std::lock_guard lock(_mutex);
    // A reader abandoned at close must not mark a newer connection lost.
    if (connection.closed) return;
    _connected = false;
    _scanning = false;
    _expectation = Ignore{};
  }
  _changed.notify_all();
}

void RplidarDriver::Impl::close_link() {
  if (_connection) {
    {
      std::lock_guard lock(_mutex);
      // Set under _mutex, so take_bytes and lose_link(connection), which test closed under the
      // same lock, see it before the reader is waited for.
      _connection->closed = true;
    }
    const std::uint64_t one = 1;
    // The eventfd counter cannot overflow from one write, so this cannot fail.
    [[maybe_unused]] const auto written = ::write(_connection->wake.get(), &one, sizeof one);
    // Waits a bounded time for the reader; one that does not end by then is abandoned, keeps its
    // own connection and lets go of it when it ends.
    _reader = sysutil::OwnedThread();
  }
  // Runs even without a connection, leaving the flags cleared and waiters woken.
  lose_link();
  // Only the driver's reference goes; an abandoned reader still holds its own.
  _connection.reset();
}

void RplidarDriver::Impl::read_loop(const std::shared_ptr<Connection>& connection) {
  std::array<std::uint8_t, 4096> buffer;
  const int fd = connection->link.fd();
  // Ends within one READER_POLL once anyone marks the link lost.
  while (_connected) {
    std::array<pollfd, 2> watched{{{fd, POLLIN, 0}, {connection->wake.get(), POLLIN, 0}}};
    const int ready = sysutil::retry_eintr_for(READER_POLL, [&](std::chrono::milliseconds left) {
      return ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
    });
    // The wake descriptor means close_link is waiting; return without touching shared state.
    if (watched[1].revents != 0) return;
    if (ready < 0) {
      lose_link(*connection);
      return;
    }
    // POLLHUP, POLLERR and POLLNVAL arrive even unrequested, so a dead line is read too, which
    // either fails or returns the bytes left.
    if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      try {
        if (const std::size_t count = connection->link.read(buffer)) {
          take_bytes(*connection, std::span(buffer).first(count));
        }
        // The hang-up is raised only after the bytes read with it were taken, so the last data
        // still reaches the driver.
        if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
          throw DriverError("the scanner's line hung up");
        }
      } catch (const DriverError&) {
        lose_link(*connection);
        return;
      }
    }
    bool silent;
    {
      std::lock_guard lock(_mutex);
      // Any bytes reset _last_data, so a scanner sending only rejected samples is not counted as
      // silent.
      silent = _scanning && Clock::now() - _last_data > SILENCE_LIMIT;
    }
    if (silent) {
      lose_link(*connection);
      return;
    }
  }
}

void RplidarDriver::Impl::take_bytes(const Connection& connection,
                                     std::span<const std::uint8_t> bytes) {
  bool notify = false;
  {
    std::lock_guard lock(_mutex);
    // Bytes for a closed connection belong to no one.
    if (connection.closed) return;
    _last_data = Clock::now();
    if (std::holds_alternative<Scan>(_expectation)) {
      notify = feed_scan(bytes);
    } else if (!std::holds_alternative<Ignore>(_expectation)) {
      _pending.insert(_pending.end(), bytes.begin(), bytes.end());
      match_descriptor();
      // Wakes a query or start_scan waiter only when its result is ready.
      notify = _reply.has_value() || _scan_acknowledged;
      // Bytes after a scan descriptor are already samples, so they go straight to the stream
      // instead of waiting for the next read.
      if (std::holds_alternative<Scan>(_expectation)) {
        feed_scan(_pending);
        _pending.clear();
      }
    }
  }
  if (notify) _changed.notify_all();
}

// Called with _mutex held; true when a rotation was completed.
bool RplidarDriver::Impl::feed_scan(std::span<const std::uint8_t> bytes) {
  std::vector<ScanArrays> completed;
  _stream.feed(bytes, completed);
  // Mirrors the stream's count into the atomic, so rejected_samples reads it without _mutex.
  _rejected = _stream.rejected();
  for (auto& rotation : completed) {
    // A full queue drops its oldest rotation: with four queued, a fifth evicts the first.
    if (_rotations.size() == ROTATION_CAPACITY) _rotations.pop_front();
    _rotations.push_back(std::move(rotation));
  }
  return !completed.empty();
}

// Called with _mutex held. Finds the awaited descriptor in _pending, then the single reply after it
// or the first samples of a scan; anything else before it (stale samples) is dropped.
void RplidarDriver::Impl::match_descriptor() {
  if (const auto* awaited = std::get_if<AwaitDescriptor>(&_expectation)) {
    std::size_t pos = 0;
    // Slides one byte at a time and stops at the awaited descriptor or when fewer than 7 bytes
    // remain, which are kept as a possible start of one. With 10 bytes and the descriptor at
    // offset 3, pos stops at 3 and three bytes are dropped.
    while (_pending.size() - pos >= protocol::DESCRIPTOR_SIZE) {
      const auto descriptor = protocol::decode_descriptor(
          std::span(_pending).subspan(pos).first<protocol::DESCRIPTOR_SIZE>());
      if (descriptor && *descriptor == awaited->expected) break;
      ++pos;
    }
    const bool found = _pending.size() - pos >= protocol::DESCRIPTOR_SIZE;
    _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(pos));
    if (!found) return;
    const auto length = awaited->expected.length;
    const bool scan = awaited->expected.mode == protocol::SendMode::multiple;
    _pending.erase(_pending.begin(), _pending.begin() + protocol::DESCRIPTOR_SIZE);
    if (scan) {
      _expectation = Scan{};
      _scan_acknowledged = true;
      return;
    }
    _expectation = AwaitPayload{length};
  }
  // Not an else: after a descriptor the payload may already sit in _pending and is taken in the
  // same call.
  if (const auto* awaited = std::get_if<AwaitPayload>(&_expectation)) {
    if (_pending.size() < awaited->length) return;
    // Exactly length bytes make the reply; anything after them is dropped with _pending.
    _reply.emplace(_pending.begin(),
                   _pending.begin() + static_cast<std::ptrdiff_t>(awaited->length));
    _pending.clear();
    _expectation = Ignore{};
  }
}

RplidarDriver::RplidarDriver(SerialLink link) : _impl(std::make_shared<Impl>(std::move(link))) {}
RplidarDriver::RplidarDriver(UdpLink link) : _impl(std::make_shared<Impl>(std::move(link))) {}
// close waits, bounded, for the reader before the driver lets go of Impl.
RplidarDriver::~RplidarDriver() { _impl->close(); }

bool RplidarDriver::connect() { return _impl->connect(); }
bool RplidarDriver::is_connected() const { return _impl->is_connected(); }
bool RplidarDriver::is_scanning() const { return _impl->is_scanning(); }
bool RplidarDriver::start_scan() { return _impl->start_scan(); }
std::optional<ScanArrays> RplidarDriver::get_scan_data() { return _impl->get_scan_data(); }
void RplidarDriver::stop_scan() { _impl->stop_scan(); }
void RplidarDriver::disconnect() { _impl->disconnect(); }
std::uint64_t RplidarDriver::rejected_samples() const { return _impl->rejected_samples(); }

std::optional<DeviceInfo> RplidarDriver::get_device_info() {
  const auto reply = _impl->query(protocol::command::GET_INFO, protocol::data_type::DEVICE_INFO,
                                  protocol::DEVICE_INFO_SIZE);
  if (!reply) return std::nullopt;
  // The reply holds exactly the length query was given, DEVICE_INFO_SIZE here, which first<>
  // requires.
  return protocol::decode_device_info(std::span(*reply).first<protocol::DEVICE_INFO_SIZE>());
}

std::optional<HealthInfo> RplidarDriver::get_health() {
  const auto reply = _impl->query(protocol::command::GET_HEALTH, protocol::data_type::HEALTH,
                                  protocol::HEALTH_SIZE);
  if (!reply) return std::nullopt;
  return protocol::decode_health(std::span(*reply).first<protocol::HEALTH_SIZE>());
}

}  // namespace rplidar
