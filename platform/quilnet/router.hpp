#pragma once
// The router: one thread that joins publishers to subscribers and queries to services.
//
// For each endpoint tcp/H:P it binds P (subscribers), P+1 (drop publishers), P+2 (block
// publishers) and P+3 (queries and the handshake); unixsock-stream/PATH binds ipc://PATH.0 to
// PATH.3. The constructor either binds everything or throws quilnet::Error naming what is taken.
// Destruction stops the thread (bounded wait) and closes the sockets with linger 0.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quilnet/config.hpp"
#include "sysutil/thread.hpp"

namespace quilnet {

namespace detail {
struct RouterCore;
}  // namespace detail

struct RouterStats {
  std::uint64_t forwarded = 0;
  std::uint64_t malformed = 0;  // frames dropped: short, of another version, reserved keys
  std::uint64_t queries = 0;
  std::uint64_t refused = 0;  // queries and sync subscriptions beyond what may wait at the router
};

class Router {
 public:
  explicit Router(const Config& config = Config::from_environment());
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  const std::vector<Endpoint>& endpoints() const { return _endpoints; }
  RouterStats stats() const;

 private:
  std::vector<Endpoint> _endpoints;
  std::shared_ptr<detail::RouterCore> _core;
  sysutil::OwnedThread _thread;
};

enum class RouterProbe {
  absent,   // nothing listens on the query port
  ours,     // a quilnet router answered the handshake
  foreign,  // something listens there but does not answer as a router
};

// Asks the endpoint's query port for the handshake.
RouterProbe probe_router(const Endpoint& endpoint, std::chrono::milliseconds timeout);

// Makes sure a router serves `config`: nullptr when one of ours answers the handshake, otherwise
// a router hosted by the caller for as long as it keeps the result. A port held by something that
// is not our router throws quilnet::Error.
std::unique_ptr<Router> ensure_router(const Config& config = Config::from_environment());

}  // namespace quilnet
