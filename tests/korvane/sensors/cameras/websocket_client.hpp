#pragma once
// A minimal blocking websocket client for tests (RFC 6455 text frames, masked as a client must).
// Answers pings while it waits; every wait has a time-out.

#include <chrono>
#include <optional>
#include <string>

namespace korvane::testing {

class WebsocketClient {
 public:
  WebsocketClient() = default;
  ~WebsocketClient();
  WebsocketClient(const WebsocketClient&) = delete;
  WebsocketClient& operator=(const WebsocketClient&) = delete;

  // Connects to ws://127.0.0.1:port/ and completes the handshake; false on failure.
  bool connect(int port);
  void send(const std::string& text);
  // The next text message, or nothing when none came within `timeout` or the server closed.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);
  // Waits for the server to close the connection.
  bool wait_closed(std::chrono::milliseconds timeout);
  // A normal close (code 1000), then the socket is shut.
  void close();
  bool closed() const { return _closed; }
  // The code of the server's close frame; 0 when none came.
  unsigned close_code() const { return _close_code; }

 private:
  void send_frame(unsigned char opcode, const std::string& payload);
  bool read_exact(char* data, size_t size, std::chrono::steady_clock::time_point deadline);

  int _fd = -1;
  bool _closed = false;
  unsigned _close_code = 0;
};

}  // namespace korvane::testing
