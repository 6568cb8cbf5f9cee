/*
 * Implements a blocking RFC 6455 client over a loopback TCP socket. connect sends a fixed upgrade
 * request and reads the reply until the blank line that ends its headers, accepting only a 101
 * status. send_frame builds every outgoing frame with a random client mask. receive parses
 * incoming frames through read_exact, which polls against one deadline and sets _closed on EOF or
 * a read error. _closed and _close_code are shared state: read_exact and receive write them, and
 * wait_closed, closed and close_code read them.
 */
#include "tests/korvane/sensors/cameras/websocket_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace korvane::testing {

WebsocketClient::~WebsocketClient() {
  // _fd stays -1 until connect runs, so a client that was never connected closes nothing.
  if (_fd >= 0) ::close(_fd);
}

bool WebsocketClient::connect(int port) {
  // If socket fails, _fd is -1, the ::connect below fails and connect returns false.
  _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
  // Only the status line of the reply is checked later; the Sec-WebSocket-Accept header the server
  // returns is not compared with this fixed key.
  const std::string request =
      "GET /any/path HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(_fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string response;
  char c = 0;
  // Reading one byte at a time stops exactly at the end of the headers. A frame the server sends
  // straight after the 101 therefore stays in the socket for receive.
  while (response.find("\r\n\r\n") == std::string::npos) {
    if (!read_exact(&c, 1, deadline)) return false;
    response += c;
  }
  // rfind from position 0 works as a starts-with test on the status line.
  return response.rfind("HTTP/1.1 101", 0) == 0;
}

void WebsocketClient::send(const std::string& text) { send_frame(0x1, text); }

void WebsocketClient::send_frame(unsigned char opcode, const std::string& payload) {
  std::string frame;
  // FIN is always set, so each message goes out as one unfragmented frame.
  frame += static_cast<char>(0x80 | opcode);
  const size_t size = payload.size();
  // Each length byte carries 0x80, the mask bit a client frame needs. A 200-byte payload gives
  // 0xFE followed by 0x00 0xC8. A 70000-byte payload gives 0xFF followed by eight big-endian
  // length bytes.
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  }
  // The generator is seeded once per thread and then draws a fresh four-byte mask for each frame.
  static thread_local std::mt19937 random{std::random_device{}()};
  char mask[4];
  for (char& m : mask) m = static_cast<char>(random());
  frame.append(mask, 4);
  // Payload byte i is XORed with mask byte i % 4, as masking requires.
  for (size_t i = 0; i < size; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = ::send(_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    // send_frame reports nothing. A failed or zero-byte send just stops writing, and a dropped
    // connection shows up only when a later read fails.
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Fills exactly size bytes, recomputing the time left in milliseconds before each wait.
bool WebsocketClient::read_exact(char* data, size_t size,
                                 std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A passed deadline returns false without setting _closed, so a time-out can be told apart
    // from a closed connection.
    if (left.count() <= 0) return false;
    pollfd p{_fd, POLLIN, 0};
    // A poll time-out or error loops back, and the next check of the remaining time ends the wait.
    // Less than 1 ms left truncates to 0 and counts as expired.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(_fd, data + got, size - got, 0);
    // recv returns 0 when the peer closed, and negative on error. Both mark the connection closed,
    // which also ends the frame loop in receive.
    if (n <= 0) {
      _closed = true;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// Every frame is read under one deadline. Pings are answered, and pongs, binary and continuation
// frames are consumed and skipped, until a text frame or a close frame arrives.
std::optional<std::string> WebsocketClient::receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!_closed) {
    unsigned char header[2];
    if (!read_exact(reinterpret_cast<char*>(header), 2, deadline)) return std::nullopt;
    // A 7-bit length of 126 means a 2-byte extended length follows, and 127 means an 8-byte one.
    // The loop below assembles either value big-endian.
    uint64_t size = header[1] & 0x7f;
    if (size >= 126) {
      unsigned char extended[8];
      const size_t bytes = size == 126 ? 2 : 8;
      if (!read_exact(reinterpret_cast<char*>(extended), bytes, deadline)) return std::nullopt;
      size = 0;
      for (size_t i = 0; i < bytes; ++i) size = (size << 8) | extended[i];
    }
    std::string payload(size, '\0');
    if (size > 0 && !read_exact(payload.data(), size, deadline)) return std::nullopt;
    switch (header[0] & 0x0f) {
      case 0x1:
        return payload;
      case 0x8:
        _closed = true;
        if (payload.size() >= 2) {
          // The close code is the first two payload bytes read big-endian; 0x03 0xE8 gives 1000.
          _close_code = static_cast<unsigned>(static_cast<unsigned char>(payload[0]) << 8 |
                                              static_cast<unsigned char>(payload[1]));
        }
        return std::nullopt;
      case 0x9:
        // The pong echoes the ping's payload.
        send_frame(0xA, payload);
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Calls receive with the remaining time until the server closes or the deadline passes. Any text
// messages that arrive meanwhile are discarded.
bool WebsocketClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!_closed && std::chrono::steady_clock::now() < deadline) {
    receive(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
  }
  return _closed;
}

void WebsocketClient::close() {
  // The two bytes 0x03 0xE8 encode close code 1000. Only the write half is shut, so wait_closed
  // can still read the server's answering close frame.
  send_frame(0x8, std::string("\x03\xe8", 2));
  ::shutdown(_fd, SHUT_WR);
}

}  // namespace korvane::testing
