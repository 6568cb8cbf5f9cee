#pragma once
// ZeroMQ plumbing shared by quilnet's sockets.
//
// The context is made once per process and never terminated: terminating a context waits for
// every socket, and a process may end with live nodes. Sockets have linger 0, so the process
// ends without waiting for unsent messages. Every call retries when a signal interrupts it.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zmq.hpp>

#include "quilnet/wire.hpp"

namespace quilnet::detail {

zmq::context_t& context();

// A socket of `type` with linger 0 whose TCP connections drop a vanished peer (see protocol.hpp).
zmq::socket_t make_socket(zmq::socket_type type);

// Waits for events; retries on EINTR with the time left. Returns the number of ready items.
int poll(std::span<zmq::pollitem_t> items, std::chrono::milliseconds timeout);

// Sends every frame as one message. `dontwait`: false when the socket cannot take it now.
bool send_parts(zmq::socket_t& socket, std::span<zmq::message_t> parts, bool dontwait);

// Receives one whole message (every frame). False when nothing is waiting (dontwait).
bool recv_parts(zmq::socket_t& socket, std::vector<zmq::message_t>& parts, bool dontwait);

std::string random_hex(std::size_t bytes);
std::uint32_t random_u32();

inline zmq::message_t text_frame(std::string_view text) {
  return zmq::message_t(text.data(), text.size());
}
zmq::message_t header_frame(const Header& header);
inline zmq::message_t copy_frame(const zmq::message_t& frame) {
  return zmq::message_t(frame.data(), frame.size());
}

inline std::string to_string(const zmq::message_t& message) {
  return std::string(static_cast<const char*>(message.data()), message.size());
}
inline std::span<const std::uint8_t> to_span(const zmq::message_t& message) {
  return {static_cast<const std::uint8_t*>(message.data()), message.size()};
}

}  // namespace quilnet::detail
