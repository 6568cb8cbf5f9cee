#pragma once
// Asks the query services on a key and collects every reply.
//
// Owns one socket to the router; get() is for one thread at a time (concurrent calls take turns).
// Destruction closes the socket with linger 0.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "quilnet/bytes.hpp"
#include "quilnet/config.hpp"
#include "quilnet/wire.hpp"

namespace quilnet {

struct Reply {
  std::string key;
  Header header;
  Bytes payload;  // the service's reply; for an error reply, JSON {"error": text}
  bool ok = true;
};

namespace detail {
struct QuerySocket;
}

class QueryClient {
 public:
  explicit QueryClient(const Config& config = Config::from_environment());
  ~QueryClient();
  QueryClient(const QueryClient&) = delete;
  QueryClient& operator=(const QueryClient&) = delete;

  // Every reply that arrives within `timeout`: one per service on `key`. Returns as soon as every
  // service has answered; with no service (or no router) it returns what it has after `timeout`.
  std::vector<Reply> get(const std::string& key, std::chrono::milliseconds timeout,
                         std::span<const std::uint8_t> request = {});

 private:
  std::mutex _mutex;
  std::unique_ptr<detail::QuerySocket> _socket;
};

}  // namespace quilnet
