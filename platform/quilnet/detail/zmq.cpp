#include "quilnet/detail/zmq.hpp"

#include <cerrno>
#include <mutex>
#include <random>

#include "quilnet/detail/protocol.hpp"
#include "sysutil/posix_call.hpp"

// libzmq is not built for the thread sanitizer: its lock-free queues between a socket and its I/O
// thread look like races to it. Only a sanitizer build reads this; every program on the bus gets
// it.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so.5\nrace:libzmq.so.5\n";
}

namespace quilnet::detail {

zmq::context_t& context() {
  // Deliberately never destroyed: no teardown may wait at exit.
  static zmq::context_t* const instance = [] {
    auto* made = new zmq::context_t(2);
    made->set(zmq::ctxopt::blocky, 0);
    return made;
  }();
  return *instance;
}

zmq::socket_t make_socket(zmq::socket_type type) {
  zmq::socket_t socket(context(), type);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::tcp_keepalive, 1);
  socket.set(zmq::sockopt::tcp_keepalive_idle, keepalive_idle_s);
  socket.set(zmq::sockopt::tcp_keepalive_intvl, keepalive_interval_s);
  socket.set(zmq::sockopt::tcp_keepalive_cnt, keepalive_probes);
  socket.set(zmq::sockopt::tcp_maxrt, unacknowledged_timeout_ms);
  return socket;
}

// libzmq's calls fail as system calls do, with -1 and errno (zmq_errno() is errno here), so the
// same wrappers retry them.
int poll(std::span<zmq::pollitem_t> items, std::chrono::milliseconds timeout) {
  const int rc = sysutil::retry_eintr_for(timeout, [&](std::chrono::milliseconds left) {
    return zmq_poll(items.data(), static_cast<int>(items.size()), static_cast<long>(left.count()));
  });
  if (rc < 0) throw zmq::error_t();
  return rc;
}

namespace {

bool send_one(zmq::socket_t& socket, zmq::message_t& part, int flags) {
  if (sysutil::retry_eintr([&] { return zmq_msg_send(part.handle(), socket.handle(), flags); }) >=
      0)
    return true;
  if (zmq_errno() == EAGAIN) return false;
  throw zmq::error_t();
}

bool recv_one(zmq::socket_t& socket, zmq::message_t& part, int flags) {
  if (sysutil::retry_eintr([&] { return zmq_msg_recv(part.handle(), socket.handle(), flags); }) >=
      0)
    return true;
  if (zmq_errno() == EAGAIN) return false;
  throw zmq::error_t();
}

}  // namespace

bool send_parts(zmq::socket_t& socket, std::span<zmq::message_t> parts, bool dontwait) {
  const int wait_flag = dontwait ? ZMQ_DONTWAIT : 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool more = i + 1 < parts.size();
    // Once the first frame is taken the rest of the message is taken too.
    const int flags = (i == 0 ? wait_flag : 0) | (more ? ZMQ_SNDMORE : 0);
    if (!send_one(socket, parts[i], flags)) return false;
  }
  return true;
}

bool recv_parts(zmq::socket_t& socket, std::vector<zmq::message_t>& parts, bool dontwait) {
  parts.clear();
  zmq::message_t first;
  if (!recv_one(socket, first, dontwait ? ZMQ_DONTWAIT : 0)) return false;
  bool more = first.more();
  parts.push_back(std::move(first));
  while (more) {
    zmq::message_t next;
    recv_one(socket, next, 0);
    more = next.more();
    parts.push_back(std::move(next));
  }
  return true;
}

namespace {

std::mt19937_64& generator(std::unique_lock<std::mutex>& lock) {
  static std::mutex* const mutex = new std::mutex;
  static std::mt19937_64* const engine = new std::mt19937_64(std::random_device{}());
  lock = std::unique_lock(*mutex);
  return *engine;
}

}  // namespace

zmq::message_t header_frame(const Header& header) {
  zmq::message_t frame(header_size);
  encode_header(header, std::span<std::uint8_t, header_size>(
                            static_cast<std::uint8_t*>(frame.data()), header_size));
  return frame;
}

std::string random_hex(std::size_t bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::unique_lock<std::mutex> lock;
  auto& engine = generator(lock);
  std::string text;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto byte = static_cast<unsigned>(engine() & 0xFF);
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

std::uint32_t random_u32() {
  std::unique_lock<std::mutex> lock;
  return static_cast<std::uint32_t>(generator(lock)());
}

}  // namespace quilnet::detail
