/*
 * Receives bus messages on one SUB socket held by SubscriberCore, which the Subscriber and its
 * delivery thread share through a shared_ptr. The constructor subscribes to a key prefix and then
 * to a private sync key; the router's echo of that key marks the subscription live. Each message
 * goes through take(), which checks the frames, drops foreign keys, counts sequence gaps and
 * builds a Sample. In the callback form a thread polls in 100 ms slices under socket_mutex and
 * calls the callback after releasing it. In the pull form, wait_ready() reads the socket itself
 * and parks samples in `kept`, which receive() drains first.
 */
#include "quilnet/subscriber.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "quilnet/detail/protocol.hpp"
#include "quilnet/detail/threads.hpp"
#include "quilnet/detail/zmq.hpp"
#include "quilnet/error.hpp"
#include "quilnet/log.hpp"

namespace quilnet {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// What ZeroMQ filters on: a prefix of the key frame. The exact match is checked here afterwards.
std::string prefix_filter(const std::string& key_expr) {
  if (key_expr == "**") return "";
  if (key_expr.ends_with("/**")) return key_expr.substr(0, key_expr.size() - 2);
  return key_expr;
}

// Samples kept while wait_ready() looks for the sync echo in the pull form.
constexpr std::size_t MOST_KEPT = 4096;
// Sequence trackers kept (one per publisher seen); beyond that they start afresh.
constexpr std::size_t MOST_SOURCES = 4096;

}  // namespace

struct SubscriberCore {
  std::string key_expr;
  // Each subscriber gets its own suffix, so an echo of another subscriber's sync key is not
  // mistaken for this one's.
  std::string sync_key = std::string(sync_prefix) + random_hex(8);
  std::mutex socket_mutex;  // the socket and `kept`
  zmq::socket_t socket = make_socket(zmq::socket_type::sub);
  std::deque<Sample> kept;

  std::mutex ready_mutex;
  std::condition_variable ready_cv;
  bool ready = false;

  // Atomic because the accessors read them from the owner's thread while the delivery thread
  // writes them.
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> malformed{0};
  // Maps each (key, source) pair to the sequence number expected next.
  std::map<std::pair<std::string, std::uint32_t>, std::uint64_t>
      next_sequence;  // under socket_mutex

  SubscriberCore(std::string expr, const Endpoint& endpoint) : key_expr(std::move(expr)) {
    if (key_expr.empty()) throw Error("a subscription needs a key expression");
    socket.set(zmq::sockopt::rcvhwm, subscriber_hwm);
    if (endpoint.ipv6()) socket.set(zmq::sockopt::ipv6, 1);
    socket.connect(endpoint.address(Plane::subscribe));
    socket.set(zmq::sockopt::subscribe, prefix_filter(key_expr));
    // Last: when the router echoes this one, the subscriptions above are applied.
    socket.set(zmq::sockopt::subscribe, sync_key);
  }

  // Reads one message; a sample that matches, or nothing (sync echo, foreign key, bad frames).
  std::optional<Sample> take(std::vector<zmq::message_t>& parts) {
    // A message is exactly three frames: key, header, body.
    if (parts.size() != 3) {
      ++malformed;
      return std::nullopt;
    }
    auto key = to_string(parts[0]);
    const auto header = decode_header(to_span(parts[1]));
    if (!header) {
      ++malformed;
      return std::nullopt;
    }
    // Tested after the header, so a sync echo with a bad header counts as malformed and does not
    // mark readiness.
    if (key == sync_key) {
      mark_ready();
      return std::nullopt;
    }
    // ZeroMQ's prefix filter lets "a/bc" through for "a/b"; such keys are dropped without being
    // counted.
    if (!key_matches(key_expr, key)) return std::nullopt;
    count_sequence(key, *header);
    ++received;
    const auto body = to_span(parts[2]);
    return Sample{std::move(key), *header, Bytes(body.begin(), body.end())};
  }

  void mark_ready() {
    // Called with socket_mutex held by every caller of next(), so touching the socket here is
    // serialized.
    socket.set(zmq::sockopt::unsubscribe, sync_key);
    std::lock_guard lock(ready_mutex);
    ready = true;
    ready_cv.notify_all();
  }

  void count_sequence(const std::string& key, const Header& header) {
    // A full table is emptied whole; each source then starts afresh and its next gap goes
    // uncounted.
    if (next_sequence.size() >= MOST_SOURCES) next_sequence.clear();
    // A source's first message only records it. Later, expected 5 and sequence 8 adds 3 lost and
    // expects 9; a lower sequence adds nothing and resets the expectation.
    const auto [entry, fresh] =
        next_sequence.try_emplace({key, header.source}, header.sequence + 1);
    if (fresh) return;
    auto& expected = entry->second;
    if (header.sequence > expected) lost += header.sequence - expected;
    expected = header.sequence + 1;
  }

  // Next sample within `timeout`, reading the socket on the calling thread. `until_ready`: also
  // returns (empty) once the subscription is live.
  std::optional<Sample> next(std::chrono::milliseconds timeout, bool until_ready = false) {
    const auto deadline = Clock::now() + timeout;
    std::vector<zmq::message_t> parts;
    for (;;) {
      // Takes every message recv_parts yields before polling again.
      while (recv_parts(socket, parts, true)) {
        if (auto sample = take(parts)) return sample;
        if (until_ready && is_ready()) return std::nullopt;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast truncates, so under 1 ms left ends the wait.
      if (left.count() <= 0) return std::nullopt;
      zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
      poll(std::span(&item, 1), left);
    }
  }

  bool is_ready() {
    std::lock_guard lock(ready_mutex);
    return ready;
  }
};

}  // namespace detail

Subscriber::Subscriber(std::string key_expr, const Config& config)
    : _key_expr(key_expr),
      _core(std::make_shared<detail::SubscriberCore>(std::move(key_expr),
                                                     config.client_endpoint())) {}

Subscriber::Subscriber(std::string key_expr, Callback callback, const Config& config)
    : Subscriber(std::move(key_expr), config) {
  if (!callback) throw Error("a subscriber callback must be callable");
  _thread = sysutil::OwnedThread(
      "quilnet-sub",
      [core = _core, callback = std::move(callback)](std::stop_token stop) {
        while (!stop.stop_requested()) {
          std::optional<Sample> sample;
          {
            std::lock_guard lock(core->socket_mutex);
            // The 100 ms slice bounds how long a stop request waits for the socket; the lock ends
            // before the callback runs.
            sample = core->next(std::chrono::milliseconds(100));
          }
          if (!sample) continue;
          try {
            callback(*sample);
          } catch (const std::exception& error) {
            log(LogLevel::error,
                "subscriber callback on " + sample->key + " failed: " + error.what());
          } catch (...) {
            // Anything else would end the delivery for good.
            log(LogLevel::error,
                "subscriber callback on " + sample->key + " failed: unknown error");
          }
        }
      },
      detail::thread_reports);
}

Subscriber::~Subscriber() = default;

bool Subscriber::wait_ready(std::chrono::milliseconds timeout) {
  // Here the delivery thread reads the socket and sets `ready`, so only the condition variable is
  // waited on.
  if (_thread.started()) {
    std::unique_lock lock(_core->ready_mutex);
    return _core->ready_cv.wait_for(lock, timeout, [&] { return _core->ready; });
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(_core->socket_mutex);
  while (!_core->is_ready()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Samples arriving before the echo are kept rather than lost; receive() returns them first.
    if (auto sample = _core->next(left, true)) {
      // The backlog is capped at MOST_KEPT; each oldest sample dropped counts as lost.
      if (_core->kept.size() >= detail::MOST_KEPT) {
        _core->kept.pop_front();
        ++_core->lost;
      }
      _core->kept.push_back(std::move(*sample));
    }
  }
  return true;
}

std::optional<Sample> Subscriber::receive(std::chrono::milliseconds timeout) {
  // With a callback the delivery thread consumes the socket, so pulling would compete with it.
  if (_thread.started()) throw Error("receive() is for subscribers without a callback");
  std::lock_guard lock(_core->socket_mutex);
  if (!_core->kept.empty()) {
    auto sample = std::move(_core->kept.front());
    _core->kept.pop_front();
    return sample;
  }
  return _core->next(timeout);
}

std::uint64_t Subscriber::received() const { return _core->received; }
std::uint64_t Subscriber::lost() const { return _core->lost; }
std::uint64_t Subscriber::malformed() const { return _core->malformed; }

}  // namespace quilnet
