/*
 * Sends one QUERY to the router and gathers the replies to it until the router's DONE or the
 * time-out. Each get() numbers its query from a per-client counter, so late replies to earlier,
 * timed-out queries are told apart by id and skipped. The mutex serializes get(), since the socket
 * and counter are shared.
 */
#include "quilnet/query.hpp"

#include <array>

#include "quilnet/detail/protocol.hpp"
#include "quilnet/detail/zmq.hpp"

namespace quilnet {

namespace detail {

struct QuerySocket {
  zmq::socket_t socket = make_socket(zmq::socket_type::dealer);
  std::uint64_t next_id = 1;
};

}  // namespace detail

QueryClient::QueryClient(const Config& config) : _socket(std::make_unique<detail::QuerySocket>()) {
  const auto endpoint = config.client_endpoint();
  auto& socket = _socket->socket;
  // A random identity, by which the router addresses replies to this client.
  socket.set(zmq::sockopt::routing_id, "query-" + detail::random_hex(8));
  socket.set(zmq::sockopt::sndhwm, detail::query_hwm);
  socket.set(zmq::sockopt::rcvhwm, detail::query_hwm);
  if (endpoint.ipv6()) socket.set(zmq::sockopt::ipv6, 1);
  socket.connect(endpoint.address(Plane::query));
}

QueryClient::~QueryClient() = default;

std::vector<Reply> QueryClient::get(const std::string& key, std::chrono::milliseconds timeout,
                                    std::span<const std::uint8_t> request) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard lock(_mutex);
  auto& socket = _socket->socket;
  const auto id = std::to_string(_socket->next_id++);
  Header header;
  header.timestamp = now_ns();
  // A negative time-out is sent as 0: for -5 ms the router gets the text "0".
  const auto timeout_text = std::to_string(std::max<long long>(timeout.count(), 0));
  std::array<zmq::message_t, 6> ask{zmq::message_t(detail::query.data(), detail::query.size()),
                                    zmq::message_t(id.data(), id.size()),
                                    zmq::message_t(key.data(), key.size()),
                                    zmq::message_t(timeout_text.data(), timeout_text.size()),
                                    detail::header_frame(header),
                                    zmq::message_t(request.data(), request.size())};
  std::vector<Reply> replies;
  // When the send fails, get returns an empty list at once, without waiting for the time-out.
  if (!detail::send_parts(socket, ask, true)) return replies;
  // The deadline counts from after the send.
  const auto deadline = Clock::now() + timeout;
  std::vector<zmq::message_t> parts;
  for (;;) {
    while (detail::recv_parts(socket, parts, true)) {
      // Answers to earlier queries that timed out arrive late: their ids do not match.
      if (parts.size() < 2 || detail::to_string(parts[1]) != id) continue;
      const auto command = detail::to_string(parts[0]);
      if (command == detail::done) return replies;
      // Only REPLY id key header body becomes a reply; anything else with this id is skipped.
      if (command != detail::reply || parts.size() != 5) continue;
      const auto reply_header = decode_header(detail::to_span(parts[3]));
      if (!reply_header) continue;
      const auto body = detail::to_span(parts[4]);
      replies.push_back(Reply{detail::to_string(parts[2]), *reply_header,
                              Bytes(body.begin(), body.end()), !reply_header->has(flags::error)});
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The deadline ends the wait even when no DONE arrived, as with no router.
    if (left.count() <= 0) return replies;
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    detail::poll(std::span(&item, 1), left);
  }
}

}  // namespace quilnet
