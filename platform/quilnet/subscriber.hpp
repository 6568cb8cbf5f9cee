#pragma once
// Receives the messages published on a key expression: an exact key or "prefix/**".
//
// Two forms: with a callback, the subscriber owns a thread that calls it for every message
// (never under a lock of ours); without one, the owner pulls with receive(). The pull form is for
// one thread at a time. wait_ready() tells when the router applies the subscription, so that every
// message published afterwards arrives. Malformed frames are dropped and counted; losses are
// counted from the sequence numbers of each publisher. The connection to the router is re-made by
// ZeroMQ after a router restart. Destruction stops the thread (bounded) and closes the socket.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quilnet/bytes.hpp"
#include "quilnet/config.hpp"
#include "quilnet/wire.hpp"
#include "sysutil/thread.hpp"

namespace quilnet {

struct Sample {
  std::string key;
  Header header;
  Bytes payload;
};

namespace detail {
struct SubscriberCore;
}  // namespace detail

class Subscriber {
 public:
  using Callback = std::function<void(const Sample& sample)>;

  explicit Subscriber(std::string key_expr, const Config& config = Config::from_environment());
  Subscriber(std::string key_expr, Callback callback,
             const Config& config = Config::from_environment());
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // True once the router applies the subscription (at most `timeout` of waiting).
  bool wait_ready(std::chrono::milliseconds timeout);

  // Pull form only (throws quilnet::Error with a callback): the next message, or nothing after
  // `timeout`.
  std::optional<Sample> receive(std::chrono::milliseconds timeout);

  const std::string& key_expr() const { return _key_expr; }
  std::uint64_t received() const;
  // Messages that publishers sent and this subscriber never saw (gaps in their sequences).
  std::uint64_t lost() const;
  // Frames dropped because they were short, of another version or not a message.
  std::uint64_t malformed() const;

 private:
  std::string _key_expr;
  std::shared_ptr<detail::SubscriberCore> _core;
  sysutil::OwnedThread _thread;
};

}  // namespace quilnet
