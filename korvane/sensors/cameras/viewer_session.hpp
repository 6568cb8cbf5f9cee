#pragma once
// ViewerSession: one viewer's websocket on the signalling server. Gives the viewer a client id,
// queues its messages and handles them one at a time in arrival order (an offer holds the queue
// until its answer is sent; a viewer that sends more than the queue holds meanwhile is closed),
// and watches the websocket's pongs: a viewer silent for LIVENESS_TIMEOUT counts as gone.
//
// Made and driven by RTCStreamer on the WebRTC loop thread, which outlives it; `end` detaches it
// from the websocket's signals. Destruction drops the websocket reference.

#include <libsoup/soup.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "korvane/sensors/cameras/glib_support.hpp"
#include "korvane/sensors/cameras/peer_connection.hpp"
#include "korvane/sensors/cameras/signalling_message.hpp"

namespace korvane {

class RTCStreamer;

class ViewerSession : public std::enable_shared_from_this<ViewerSession> {
 public:
  static constexpr std::chrono::seconds KEEPALIVE_INTERVAL{5};
  static constexpr std::chrono::seconds LIVENESS_TIMEOUT{15};
  // Far above any SDP offer; larger messages close the websocket.
  static constexpr guint64 MAX_MESSAGE_SIZE = 256 * 1024;
  // What may wait while an offer is answered: far above a viewer's trickled candidates.
  static constexpr size_t MAX_QUEUED_MESSAGES = 64;
  static constexpr size_t MAX_QUEUED_BYTES = 1024 * 1024;

  ViewerSession(RTCStreamer& streamer, SoupWebsocketConnection* connection);
  ~ViewerSession();
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  const std::string& client_id() const { return _client_id; }
  std::string short_id() const { return _client_id.substr(0, 8); }

  // Makes the peer connection and starts receiving. Throws when the peer connection cannot be made.
  void begin(std::shared_ptr<PeerConnection> peer);
  // Stops receiving. Idempotent; true the first time.
  bool end();
  // Closes the websocket (after `end`).
  void close_websocket(unsigned short code);

 private:
  void on_message(GBytes* bytes);
  void on_closed();
  void on_overflow();
  void process_queue();
  void handle(const std::string& text);
  void handle_offer(const OfferMessage& offer);
  void on_answer(const std::string& sdp);
  void on_answer_failed(const std::string& error);
  void resume();
  bool check_liveness();

  RTCStreamer& _streamer;
  glib::ObjectPtr<SoupWebsocketConnection> _connection;
  std::string _client_id;
  std::shared_ptr<PeerConnection> _peer;
  std::deque<std::string> _inbox;
  size_t _inbox_bytes = 0;
  bool _busy = false;
  bool _ended = false;
  std::chrono::steady_clock::time_point _last_pong = std::chrono::steady_clock::now();
  glib::Source _liveness_timer;
  std::vector<gulong> _handlers;
};

}  // namespace korvane
