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

constexpr auto kReplyTimeout = 1s;
constexpr auto kSilenceLimit = 2s;
constexpr auto kScanWait = 250ms;
constexpr std::chrono::milliseconds kReaderPoll{100};
// The scanner takes no request for 1 ms after STOP; leave it a little more.
constexpr auto kAfterStop = 2ms;
constexpr std::size_t kRotationCapacity = 4;

// What the reader thread does with the bytes that arrive.
struct Ignore {};
struct AwaitDescriptor {
  protocol::Descriptor expected;
};
struct AwaitPayload {
  std::size_t length;
};
struct Scan {};
using Expectation = std::variant<Ignore, AwaitDescriptor, AwaitPayload, Scan>;

// One open link and the descriptor that wakes its reader. Shared with the reader thread, which may
// outlive the bounded wait for it; `closed` (written under the driver's mutex_) tells such a reader
// that its bytes and its failures no longer belong to the driver.
struct Connection {
  Link link;
  sysutil::FileDescriptor wake;
  bool closed = false;
};

}  // namespace

// Shared with the reader thread, so that a reader which outlives the bounded wait at close never
// touches a destroyed driver.
class RplidarDriver::Impl : public std::enable_shared_from_this<RplidarDriver::Impl> {
 public:
  explicit Impl(std::variant<SerialLink, UdpLink> where) : where_(std::move(where)) {}
  // Closes the link; the owner calls it before letting go.
  void close();

  bool connect();
  bool is_connected() const { return connected_; }
  bool is_scanning() const { return scanning_; }
  std::optional<std::vector<std::uint8_t>> query(std::uint8_t command, std::uint8_t type,
                                                 std::size_t length);
  bool start_scan();
  std::optional<ScanArrays> get_scan_data();
  void stop_scan();
  void disconnect();
  std::uint64_t rejected_samples() const { return rejected_; }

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

  const std::variant<SerialLink, UdpLink> where_;

  std::mutex command_mutex_;  // one request at a time, as the scanner wants
  std::shared_ptr<Connection> connection_;
  sysutil::OwnedThread reader_;

  mutable std::mutex mutex_;  // guards what the reader thread shares, below
  std::condition_variable changed_;
  Expectation expectation_;
  std::vector<std::uint8_t> pending_;
  std::optional<std::vector<std::uint8_t>> reply_;
  bool scan_acknowledged_ = false;
  SampleStream stream_;
  std::deque<ScanArrays> rotations_;
  Clock::time_point last_data_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> scanning_{false};
  std::atomic<std::uint64_t> rejected_{0};
};

void RplidarDriver::Impl::close() {
  std::lock_guard command(command_mutex_);
  close_link();
}

bool RplidarDriver::Impl::connect() {
  std::lock_guard command(command_mutex_);
  close_link();
  auto link = std::visit(
      [](const auto& where) {
        if constexpr (std::is_same_v<std::decay_t<decltype(where)>, SerialLink>) {
          return Link::open_serial(where.port, where.baudrate);
        } else {
          return Link::open_udp(where.ip_address, where.udp_port);
        }
      },
      where_);
  sysutil::FileDescriptor wake(sysutil::posix_call<DriverError>(
      "cannot create an eventfd", [] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }));
  connection_ = std::make_shared<Connection>(Connection{std::move(link), std::move(wake)});
  {
    std::lock_guard lock(mutex_);
    expectation_ = Ignore{};
    stream_.reset();
    rotations_.clear();
  }
  rejected_ = 0;
  connected_ = true;
  reader_ = sysutil::OwnedThread(
      "rplidar-reader",
      [self = shared_from_this(), connection = connection_] { self->read_loop(connection); });
  // A previous host may have left the scanner scanning; its samples are ignored until the next
  // request.
  send(protocol::encode_request(protocol::command::kStop));
  std::this_thread::sleep_for(kAfterStop);
  return true;
}

void RplidarDriver::Impl::require_connected() const {
  if (!connected_) throw DriverError("the scanner is not connected");
}

void RplidarDriver::Impl::send(std::span<const std::uint8_t> bytes) {
  try {
    connection_->link.write(bytes);
  } catch (const DriverError&) {
    lose_link();
    throw;
  }
}

void RplidarDriver::Impl::expect(Expectation expectation) {
  std::lock_guard lock(mutex_);
  expectation_ = expectation;
  pending_.clear();
  reply_.reset();
  scan_acknowledged_ = false;
}

std::optional<std::vector<std::uint8_t>> RplidarDriver::Impl::query(std::uint8_t command,
                                                                    std::uint8_t type,
                                                                    std::size_t length) {
  std::lock_guard command_lock(command_mutex_);
  require_connected();
  if (scanning_) throw DriverError("the scanner answers no query while it scans");
  expect(AwaitDescriptor{{static_cast<std::uint32_t>(length), protocol::SendMode::single, type}});
  send(protocol::encode_request(command));
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kReplyTimeout, [&] { return reply_ || !connected_; });
  expectation_ = Ignore{};
  if (!connected_) throw DriverError("the scanner's link was lost");
  return std::exchange(reply_, std::nullopt);
}

bool RplidarDriver::Impl::start_scan() {
  std::lock_guard command_lock(command_mutex_);
  require_connected();
  {
    std::lock_guard lock(mutex_);
    stream_.reset();
    rotations_.clear();
  }
  expect(AwaitDescriptor{{protocol::kSampleSize, protocol::SendMode::multiple,
                          protocol::data_type::kScanSample}});
  send(protocol::encode_request(protocol::command::kScan));
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kReplyTimeout, [&] { return scan_acknowledged_ || !connected_; });
  if (!scan_acknowledged_ || !connected_) {
    expectation_ = Ignore{};
    return false;
  }
  last_data_ = Clock::now();
  scanning_ = true;
  return true;
}

std::optional<ScanArrays> RplidarDriver::Impl::get_scan_data() {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kScanWait,
                    [&] { return !rotations_.empty() || !scanning_ || !connected_; });
  if (rotations_.empty()) return std::nullopt;
  ScanArrays rotation = std::move(rotations_.front());
  rotations_.pop_front();
  return rotation;
}

void RplidarDriver::Impl::stop_scan() {
  std::lock_guard command_lock(command_mutex_);
  {
    std::lock_guard lock(mutex_);
    expectation_ = Ignore{};
    scanning_ = false;
    rotations_.clear();
  }
  changed_.notify_all();
  if (!connected_) return;
  try {
    send(protocol::encode_request(protocol::command::kStop));
  } catch (const DriverError&) {
    return;  // the link is gone, and with it the scan
  }
  std::this_thread::sleep_for(kAfterStop);
}

void RplidarDriver::Impl::disconnect() {
  if (scanning_) stop_scan();
  std::lock_guard command_lock(command_mutex_);
  close_link();
}

void RplidarDriver::Impl::lose_link() {
  {
    std::lock_guard lock(mutex_);
    connected_ = false;
    scanning_ = false;
    expectation_ = Ignore{};
  }
  changed_.notify_all();
}

void RplidarDriver::Impl::lose_link(const Connection& connection) {
  {
    std::lock_guard lock(mutex_);
    if (connection.closed) return;
    connected_ = false;
    scanning_ = false;
    expectation_ = Ignore{};
  }
  changed_.notify_all();
}

void RplidarDriver::Impl::close_link() {
  if (connection_) {
    {
      std::lock_guard lock(mutex_);
      connection_->closed = true;
    }
    const std::uint64_t one = 1;
    // The eventfd counter cannot overflow from one write, so this cannot fail.
    [[maybe_unused]] const auto written = ::write(connection_->wake.get(), &one, sizeof one);
    // Waits a bounded time for the reader; one that does not end by then is abandoned, keeps its
    // own connection and lets go of it when it ends.
    reader_ = sysutil::OwnedThread();
  }
  lose_link();
  connection_.reset();
}

void RplidarDriver::Impl::read_loop(const std::shared_ptr<Connection>& connection) {
  std::array<std::uint8_t, 4096> buffer;
  const int fd = connection->link.fd();
  while (connected_) {
    std::array<pollfd, 2> watched{{{fd, POLLIN, 0}, {connection->wake.get(), POLLIN, 0}}};
    const int ready = sysutil::retry_eintr_for(kReaderPoll, [&](std::chrono::milliseconds left) {
      return ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
    });
    if (watched[1].revents != 0) return;
    if (ready < 0) {
      lose_link(*connection);
      return;
    }
    if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      try {
        if (const std::size_t count = connection->link.read(buffer)) {
          take_bytes(*connection, std::span(buffer).first(count));
        }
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
      std::lock_guard lock(mutex_);
      silent = scanning_ && Clock::now() - last_data_ > kSilenceLimit;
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
    std::lock_guard lock(mutex_);
    if (connection.closed) return;
    last_data_ = Clock::now();
    if (std::holds_alternative<Scan>(expectation_)) {
      notify = feed_scan(bytes);
    } else if (!std::holds_alternative<Ignore>(expectation_)) {
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
      match_descriptor();
      notify = reply_.has_value() || scan_acknowledged_;
      if (std::holds_alternative<Scan>(expectation_)) {
        feed_scan(pending_);
        pending_.clear();
      }
    }
  }
  if (notify) changed_.notify_all();
}

// Called with mutex_ held; true when a rotation was completed.
bool RplidarDriver::Impl::feed_scan(std::span<const std::uint8_t> bytes) {
  std::vector<ScanArrays> completed;
  stream_.feed(bytes, completed);
  rejected_ = stream_.rejected();
  for (auto& rotation : completed) {
    if (rotations_.size() == kRotationCapacity) rotations_.pop_front();
    rotations_.push_back(std::move(rotation));
  }
  return !completed.empty();
}

// Called with mutex_ held. Finds the awaited descriptor in pending_, then the single reply after it
// or the first samples of a scan; anything else before it (stale samples) is dropped.
void RplidarDriver::Impl::match_descriptor() {
  if (const auto* awaited = std::get_if<AwaitDescriptor>(&expectation_)) {
    std::size_t pos = 0;
    while (pending_.size() - pos >= protocol::kDescriptorSize) {
      const auto descriptor = protocol::decode_descriptor(
          std::span(pending_).subspan(pos).first<protocol::kDescriptorSize>());
      if (descriptor && *descriptor == awaited->expected) break;
      ++pos;
    }
    const bool found = pending_.size() - pos >= protocol::kDescriptorSize;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    if (!found) return;
    const auto length = awaited->expected.length;
    const bool scan = awaited->expected.mode == protocol::SendMode::multiple;
    pending_.erase(pending_.begin(), pending_.begin() + protocol::kDescriptorSize);
    if (scan) {
      expectation_ = Scan{};
      scan_acknowledged_ = true;
      return;
    }
    expectation_ = AwaitPayload{length};
  }
  if (const auto* awaited = std::get_if<AwaitPayload>(&expectation_)) {
    if (pending_.size() < awaited->length) return;
    reply_.emplace(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(awaited->length));
    pending_.clear();
    expectation_ = Ignore{};
  }
}

RplidarDriver::RplidarDriver(SerialLink link) : impl_(std::make_shared<Impl>(std::move(link))) {}
RplidarDriver::RplidarDriver(UdpLink link) : impl_(std::make_shared<Impl>(std::move(link))) {}
RplidarDriver::~RplidarDriver() { impl_->close(); }

bool RplidarDriver::connect() { return impl_->connect(); }
bool RplidarDriver::is_connected() const { return impl_->is_connected(); }
bool RplidarDriver::is_scanning() const { return impl_->is_scanning(); }
bool RplidarDriver::start_scan() { return impl_->start_scan(); }
std::optional<ScanArrays> RplidarDriver::get_scan_data() { return impl_->get_scan_data(); }
void RplidarDriver::stop_scan() { impl_->stop_scan(); }
void RplidarDriver::disconnect() { impl_->disconnect(); }
std::uint64_t RplidarDriver::rejected_samples() const { return impl_->rejected_samples(); }

std::optional<DeviceInfo> RplidarDriver::get_device_info() {
  const auto reply = impl_->query(protocol::command::kGetInfo, protocol::data_type::kDeviceInfo,
                                  protocol::kDeviceInfoSize);
  if (!reply) return std::nullopt;
  return protocol::decode_device_info(std::span(*reply).first<protocol::kDeviceInfoSize>());
}

std::optional<HealthInfo> RplidarDriver::get_health() {
  const auto reply = impl_->query(protocol::command::kGetHealth, protocol::data_type::kHealth,
                                  protocol::kHealthSize);
  if (!reply) return std::nullopt;
  return protocol::decode_health(std::span(*reply).first<protocol::kHealthSize>());
}

}  // namespace rplidar
