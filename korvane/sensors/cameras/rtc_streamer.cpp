/*
 * Serves one stream's WebSocket signalling endpoint and keeps the per-viewer state: a
 * ViewerSession, a PeerConnection and a VideoTrack for each client id. start resolves the
 * configured host, listens on every address, and schedules PeerConnection preparation on the loop
 * thread's context. Each new websocket is either refused with a close code once max_viewers
 * sessions exist, or gets a session and a peer connection whose failure or closing tears it down.
 * _clients and _video_tracks are shared with other threads under _mutex, while _peer_connections
 * and _refused are used without it. stop tears down tracks, server, peers, sessions and refused
 * connections, in that order.
 */
#include "korvane/sensors/cameras/rtc_streamer.hpp"

#include <libsoup/soup.h>

#include <exception>
#include <utility>
#include <vector>

#include "korvane/sensors/cameras/viewer_session.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"

namespace korvane {

namespace {

// The addresses to listen on: an IP literal as it stands, a host name ("localhost", the robot's
// name) as it resolves, every address it resolves to.
std::vector<glib::ObjectPtr<GSocketAddress>> listen_addresses(const std::string& host,
                                                              guint16 port) {
  std::vector<glib::ObjectPtr<GSocketAddress>> addresses;
  if (glib::ObjectPtr<GInetAddress> literal{g_inet_address_new_from_string(host.c_str())}) {
    addresses.emplace_back(g_inet_socket_address_new(literal.get(), port));
    return addresses;
  }
  glib::ObjectPtr<GResolver> resolver(g_resolver_get_default());
  GError* error = nullptr;
  // A blocking lookup with no cancellable. A failed lookup becomes OSError with GLib's message, or
  // a generic one when GLib gives none.
  GList* found = g_resolver_lookup_by_name(resolver.get(), host.c_str(), nullptr, &error);
  if (found == nullptr) {
    std::string text = error != nullptr ? error->message : "cannot resolve " + host;
    g_clear_error(&error);
    throw OSError(text);
  }
  for (GList* item = found; item != nullptr; item = item->next) {
    // Every resolved address gets the same port, so a name that resolves to several addresses is
    // served on all of them.
    addresses.emplace_back(g_inet_socket_address_new(G_INET_ADDRESS(item->data), port));
  }
  g_resolver_free_addresses(found);
  return addresses;
}

}  // namespace

// The constructor throws before storing the settings when the stack is missing. _run_loop catches
// this and logs it.
RTCStreamer::RTCStreamer(RTCConfig config) {
  if (!webrtc_available()) {
    throw ImportError(
        "The WebRTC stack (GStreamer webrtcbin, libnice, libsoup) is required for WebRTC "
        "streaming");
  }
  _config = std::move(config);
}

RTCStreamer::~RTCStreamer() {
  try {
    stop();
  } catch (const std::exception& error) {
    log::error("Error stopping WebRTC server: {}", error.what());
  }
}

void RTCStreamer::start() {
  // A second start on a running streamer does nothing.
  if (_is_running) return;
  const std::string local_ip = get_local_ip();
  try {
    // The port is checked before anything listens. The range 0 to 65535 must hold for the cast to
    // guint16 below.
    if (_config.signaling_port < 0 || _config.signaling_port > 65535) {
      throw ValueError("Invalid signaling port: " + std::to_string(_config.signaling_port));
    }
    const auto addresses =
        listen_addresses(_config.signaling_host, static_cast<guint16>(_config.signaling_port));
    glib::ObjectPtr<SoupServer> server(soup_server_new(nullptr, nullptr));
    // Any path and any origin: a viewer learns only host and port.
    soup_server_add_websocket_handler(server.get(), nullptr, nullptr, nullptr, on_websocket, this,
                                      nullptr);
    for (const auto& address : addresses) {
      GError* error = nullptr;
      // A failure on any one address throws. The local ObjectPtr then releases the server, so no
      // half-listening server is kept.
      if (!soup_server_listen(server.get(), address.get(), SoupServerListenOptions{}, &error)) {
        std::string text = error->message;
        g_clear_error(&error);
        throw OSError(text);
      }
    }
    _signaling_server = std::move(server);
    // The flag is set only after every address listens, and it is what makes stop do any work.
    _is_running = true;
    log::info("✅ WebRTC server ready at ws://{}:{}", local_ip, _config.signaling_port);
    // The timer is attached to this thread's default context, which _run_loop has pushed as the
    // loop's own. Resetting _preparation in stop detaches it.
    _preparation =
        glib::add_timer(g_main_context_get_thread_default(), std::chrono::milliseconds(0),
                        [] { return PeerConnection::prepare_next(); });
  } catch (const std::exception& error) {
    log::error("Failed to start WebRTC server: {}", error.what());
    // The exception is rethrown after logging, so that _run_loop leaves the loop marked as not
    // running.
    throw;
  }
}

void RTCStreamer::stop() {
  if (!_is_running) return;
  log::info("Stopping WebRTC server");
  // The flag is cleared first, so a later stop, including the destructor's, returns at once.
  _is_running = false;
  _preparation.reset();
  // The tracks are swapped out under the lock and stopped outside it. From then on,
  // distribute_frame on the camera thread finds no tracks and never waits for a track to stop.
  std::map<std::string, std::shared_ptr<VideoTrack>> tracks;
  {
    std::lock_guard lock(_mutex);
    tracks.swap(_video_tracks);
  }
  for (auto& [id, track] : tracks) track->stop();
  // The server is disconnected before peers and sessions close, so no new viewer can arrive during
  // the tear-down.
  if (_signaling_server) {
    soup_server_disconnect(_signaling_server.get());
    _signaling_server.reset();
  }
  // std::exchange empties the member before any peer closes. A state-change callback that reaches
  // _close_peer_connection then finds no entry.
  for (auto& [id, peer] : std::exchange(_peer_connections, {})) peer->close();
  std::map<std::string, std::shared_ptr<ViewerSession>> sessions;
  {
    std::lock_guard lock(_mutex);
    sessions.swap(_clients);
  }
  for (auto& [id, session] : sessions) {
    session->end();
    session->close_websocket(SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
  }
  // Only the "closed" handlers are disconnected here. The references held in the map are dropped
  // when the exchanged map goes out of scope.
  for (auto& [raw, connection] : std::exchange(_refused, {})) {
    g_signal_handlers_disconnect_by_data(raw, this);
  }
  log::info("✅ WebRTC server stopped");
}

void RTCStreamer::distribute_frame(const cv::Mat& frame) {
  // The tracks are copied under the lock, so the conversion and the hand-off run without holding
  // it.
  std::vector<std::shared_ptr<VideoTrack>> tracks;
  {
    std::lock_guard lock(_mutex);
    for (const auto& [id, track] : _video_tracks) tracks.push_back(track);
  }
  // An empty frame, or no viewers at all, costs no conversion.
  if (tracks.empty() || frame.empty()) return;
  // One conversion for all viewers: every extra viewer must not slow the camera's thread.
  const auto rgb = to_rgb_frame(frame);
  for (const auto& track : tracks) track->on_new_frame(rgb);
}

int RTCStreamer::get_client_count() const {
  std::lock_guard lock(_mutex);
  return static_cast<int>(_clients.size());
}

void RTCStreamer::on_websocket(SoupServer* /*server*/, SoupServerMessage* /*message*/,
                               const char* /*path*/, SoupWebsocketConnection* connection,
                               gpointer self) noexcept {
  glib::guard([&] { static_cast<RTCStreamer*>(self)->_handle_websocket(connection); });
}

void RTCStreamer::_handle_websocket(SoupWebsocketConnection* connection) {
  // The limit counts sessions, whether or not they play. With max_viewers 16 and 16 clients
  // connected, the 17th is refused.
  if (get_client_count() >= _config.max_viewers) {
    log::warning("Refusing a WebRTC client: {} viewers already connected (max_viewers)",
                 _config.max_viewers);
    _refuse(connection);
    return;
  }
  auto session = std::make_shared<ViewerSession>(*this, connection);
  const std::string client_id = session->client_id();
  log::info("New WebRTC client: {}...", session->short_id());
  try {
    {
      std::lock_guard lock(_mutex);
      // The session is inserted under the lock, so get_client_count and the limit count it at
      // once.
      _clients[client_id] = session;
    }
    auto peer = PeerConnection::create(_config.ice_servers);
    _peer_connections[client_id] = peer;
    // The callback holds only a weak pointer, because the peer stores the callback. A strong one
    // would keep the peer alive through its own callback.
    peer->on_connection_state_change([this, client_id, weak = std::weak_ptr(peer)] {
      if (auto peer = weak.lock()) _on_connection_state_change(client_id, *peer);
    });
    session->begin(std::move(peer));
  } catch (const std::exception& error) {
    // This passes false because the client did not disconnect: the session ends without the
    // "disconnected" log, but its entries are still removed.
    _end_session(*session, false);
    log::error("Error in WebRTC session {}: {}", session->short_id(), error.what());
    session->close_websocket(SOUP_WEBSOCKET_CLOSE_SERVER_ERROR);
  }
}

// The close needs the connection alive until the viewer has answered it, or libsoup gave up
// waiting: the streamer holds it until then.
void RTCStreamer::_refuse(SoupWebsocketConnection* connection) {
  // An extra reference is held, keyed by the raw pointer that the "closed" handler receives.
  _refused.emplace(connection,
                   glib::ObjectPtr<SoupWebsocketConnection>(
                       static_cast<SoupWebsocketConnection*>(g_object_ref(connection))));
  g_signal_connect(connection, "closed",
                   G_CALLBACK(+[](SoupWebsocketConnection* closed, gpointer self) noexcept {
                     // Erasing the entry drops that extra reference once the close has finished.
                     static_cast<RTCStreamer*>(self)->_refused.erase(closed);
                   }),
                   this);
  soup_websocket_connection_close(connection, CLOSE_TOO_MANY_VIEWERS, "Too many viewers");
}

void RTCStreamer::_on_connection_state_change(const std::string& client_id, PeerConnection& peer) {
  const std::string state = peer.connection_state();
  log::debug("Connection state: {}", state);
  // A state change for a client whose peer is already gone does nothing.
  if ((state == "failed" || state == "closed") && _peer_connections.contains(client_id)) {
    _close_peer_connection(client_id);
  }
}

void RTCStreamer::_end_session(ViewerSession& session, bool disconnected) {
  // Erasing the session from _clients could destroy it in the middle of this call, so a reference
  // is held until the end.
  auto keep = session.shared_from_this();
  // end returns false for a session that has already ended, so the removal below runs once per
  // session.
  if (!session.end()) return;
  if (disconnected) log::debug("Client {} disconnected", session.short_id());
  {
    std::lock_guard lock(_mutex);
    if (auto it = _clients.find(session.client_id());
        it != _clients.end() && it->second.get() == &session) {
      _clients.erase(it);
    }
  }
  _close_peer_connection(session.client_id());
}

void RTCStreamer::_close_peer_connection(const std::string& client_id) {
  std::shared_ptr<VideoTrack> track;
  {
    std::lock_guard lock(_mutex);
    // The track is taken out under the lock and stopped outside it, so the camera thread is never
    // held up by the stop.
    if (auto it = _video_tracks.find(client_id); it != _video_tracks.end()) {
      track = std::move(it->second);
      _video_tracks.erase(it);
    }
  }
  if (track) {
    try {
      track->stop();
    } catch (const std::exception& error) {
      log::debug("Error stopping video track: {}", error.what());
    }
  }
  if (auto it = _peer_connections.find(client_id); it != _peer_connections.end()) {
    auto peer = it->second;
    _peer_connections.erase(it);
    try {
      // A peer that already reports "closed" is not closed again.
      if (peer->connection_state() != "closed") peer->close();
    } catch (const std::exception& error) {
      log::debug("Error closing peer connection: {}", error.what());
    }
  }
}

}  // namespace korvane
