/*
 * Runs one viewer's signalling over its websocket on the loop thread. begin connects the message,
 * closed and pong signals and a one-second liveness timer, each holding only a weak pointer, so a
 * session the streamer has dropped is never called back. Messages are queued and handled in order.
 * An offer sets _busy, which holds the queue until its answer or failure calls resume. Overflow, a
 * closed socket and missing pongs all end the session through the streamer's _end_session.
 */
#include "korvane/sensors/cameras/viewer_session.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "korvane/sensors/cameras/rtc_streamer.hpp"
#include "korvane/utils/log.hpp"

namespace korvane {

namespace {

using Weak = std::weak_ptr<ViewerSession>;

std::string random_client_id() {
  gchar* text = g_uuid_string_random();
  std::string id = text;
  g_free(text);
  return id;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelt out for clang 14, which does not deduce aggregate template arguments by itself.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// GLib calls this when a handler is disconnected, freeing the weak pointer that connect allocated
// for it.
void delete_weak(gpointer data, GClosure* /*closure*/) { delete static_cast<Weak*>(data); }

// Each handler owns a heap copy of the weak pointer as its user data.
gulong connect(SoupWebsocketConnection* connection, const char* signal, GCallback callback,
               Weak session) {
  return g_signal_connect_data(connection, signal, callback, new Weak(std::move(session)),
                               delete_weak, GConnectFlags{});
}

std::shared_ptr<ViewerSession> lock(gpointer data) { return static_cast<Weak*>(data)->lock(); }

}  // namespace

ViewerSession::ViewerSession(RTCStreamer& streamer, SoupWebsocketConnection* connection)
    : _streamer(streamer),
      _connection(static_cast<SoupWebsocketConnection*>(g_object_ref(connection))),
      _client_id(random_client_id()) {}

ViewerSession::~ViewerSession() { end(); }

void ViewerSession::begin(std::shared_ptr<PeerConnection> peer) {
  _peer = std::move(peer);
  SoupWebsocketConnection* connection = _connection.get();
  soup_websocket_connection_set_max_incoming_payload_size(connection, MAX_MESSAGE_SIZE);
  soup_websocket_connection_set_keepalive_interval(connection,
                                                   static_cast<guint>(KEEPALIVE_INTERVAL.count()));
  _handlers.push_back(connect(
      connection, "message",
      G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* bytes, gpointer data) noexcept {
        glib::guard([&] {
          if (auto self = lock(data)) self->on_message(bytes);
        });
      }),
      weak_from_this()));
  _handlers.push_back(connect(connection, "closed",
                              G_CALLBACK(+[](SoupWebsocketConnection*, gpointer data) noexcept {
                                glib::guard([&] {
                                  if (auto self = lock(data)) self->on_closed();
                                });
                              }),
                              weak_from_this()));
  _handlers.push_back(
      connect(connection, "pong",
              G_CALLBACK(+[](SoupWebsocketConnection*, GBytes*, gpointer data) noexcept {
                // Each pong restarts the liveness window.
                if (auto self = lock(data)) self->_last_pong = std::chrono::steady_clock::now();
              }),
              weak_from_this()));
  // Runs every second. Returning false removes the timer, which happens once the session is gone
  // or check_liveness reports the viewer dead.
  _liveness_timer = glib::add_timer(g_main_context_get_thread_default(), std::chrono::seconds(1),
                                    [weak = weak_from_this()] {
                                      auto self = weak.lock();
                                      return self && self->check_liveness();
                                    });
}

// Disconnecting the handlers lets GLib free their weak pointers. A second call does nothing, so
// the destructor may repeat it.
bool ViewerSession::end() {
  if (_ended) return false;
  _ended = true;
  _liveness_timer.reset();
  for (gulong handler : _handlers) g_signal_handler_disconnect(_connection.get(), handler);
  _handlers.clear();
  _inbox.clear();
  _inbox_bytes = 0;
  return true;
}

void ViewerSession::close_websocket(unsigned short code) {
  if (soup_websocket_connection_get_state(_connection.get()) == SOUP_WEBSOCKET_STATE_OPEN) {
    soup_websocket_connection_close(_connection.get(), code, nullptr);
  }
}

// The queue only fills while an offer is pending, since process_queue empties it otherwise.
// Example: with 1,000,000 bytes queued, a 100,000-byte message exceeds MAX_QUEUED_BYTES
// (1,048,576) and closes the viewer. With 64 messages already queued, the next one does the same.
void ViewerSession::on_message(GBytes* bytes) {
  if (_ended) return;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (_inbox.size() >= MAX_QUEUED_MESSAGES || _inbox_bytes + size > MAX_QUEUED_BYTES) {
    on_overflow();
    return;
  }
  _inbox.emplace_back(data, size);
  _inbox_bytes += size;
  process_queue();
}

void ViewerSession::on_overflow() {
  // _end_session may drop the streamer's reference; this keeps the session alive until the
  // websocket is closed.
  auto keep = shared_from_this();
  log::warning(
      "Closing WebRTC client {}: it sent more than {} messages or {} bytes while its offer "
      "was answered",
      short_id(), MAX_QUEUED_MESSAGES, MAX_QUEUED_BYTES);
  _streamer._end_session(*this, false);
  close_websocket(SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
}

void ViewerSession::on_closed() {
  // Only the normal and going-away close codes count as an orderly close; any other code is passed
  // to _end_session as true.
  const gushort code = soup_websocket_connection_get_close_code(_connection.get());
  const bool normal =
      code == SOUP_WEBSOCKET_CLOSE_NORMAL || code == SOUP_WEBSOCKET_CLOSE_GOING_AWAY;
  _streamer._end_session(*this, !normal);
}

bool ViewerSession::check_liveness() {
  if (_ended) return false;
  if (std::chrono::steady_clock::now() - _last_pong < LIVENESS_TIMEOUT) return true;
  // A frozen viewer or one that vanished without closing its socket: free its pipeline now.
  auto keep = shared_from_this();
  _streamer._end_session(*this, true);
  close_websocket(SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
  return false;
}

void ViewerSession::process_queue() {
  // handle may end the session and lead the streamer to release it; the local reference keeps this
  // object alive through the loop.
  auto keep = shared_from_this();
  // Stops at an offer (busy) until resume, and for good after end.
  while (!_busy && !_ended && !_inbox.empty()) {
    std::string text = std::move(_inbox.front());
    _inbox.pop_front();
    _inbox_bytes -= text.size();
    handle(text);
  }
}

void ViewerSession::resume() {
  _busy = false;
  process_queue();
}

// Parse and handling errors are only logged; the viewer stays connected and the queue moves on.
void ViewerSession::handle(const std::string& text) {
  try {
    std::visit(
        Overloaded{
            [](const IgnoredMessage&) {}, [&](const OfferMessage& offer) { handle_offer(offer); },
            [&](const CandidateMessage& message) { _peer->add_ice_candidate(message.candidate); }},
        parse_signalling_message(text));
  } catch (const InvalidJson&) {
    log::error("Invalid JSON from client {}", short_id());
  } catch (const std::exception& error) {
    log::error("Error handling message from {}: {}", short_id(), error.what());
  }
}

// The new track is registered under the client id, replacing any earlier track of this viewer. It
// is then handed to the peer connection with callbacks that hold the session weakly.
void ViewerSession::handle_offer(const OfferMessage& offer) {
  auto track = std::make_shared<VideoTrack>(_streamer._config);
  {
    std::lock_guard lock(_streamer._mutex);
    _streamer._video_tracks[_client_id] = track;
  }
  // Thrown before _busy is set, so handle logs it and the queue keeps draining.
  if (!offer.sdp) throw KeyError("missing 'sdp'");
  _peer->answer_offer(
      track, *offer.sdp,
      [weak = weak_from_this()](std::string sdp) {
        if (auto self = weak.lock()) self->on_answer(sdp);
      },
      [weak = weak_from_this()](std::string error) {
        if (auto self = weak.lock()) self->on_answer_failed(error);
      });
  _busy = true;
}

// A socket that closed during the answer is treated as a failed answer; either way the queue
// resumes.
void ViewerSession::on_answer(const std::string& sdp) {
  if (_ended) return;
  if (soup_websocket_connection_get_state(_connection.get()) != SOUP_WEBSOCKET_STATE_OPEN) {
    on_answer_failed("the websocket is closed");
    return;
  }
  const nlohmann::ordered_json answer{{"type", "answer"}, {"sdp", sdp}};
  soup_websocket_connection_send_text(_connection.get(), answer.dump().c_str());
  resume();
}

void ViewerSession::on_answer_failed(const std::string& error) {
  if (_ended) return;
  log::error("Error handling message from {}: {}", short_id(), error);
  resume();
}

}  // namespace korvane
