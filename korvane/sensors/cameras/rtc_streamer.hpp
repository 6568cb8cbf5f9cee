#pragma once
// RTCStreamer: the WebRTC server of one camera stream. Runs a websocket signalling server on the
// stream's port (libsoup), holds one viewer session per websocket, one peer connection and one
// VideoTrack per viewer, and hands every camera frame to each viewer's track.
//
// Made, started, stopped and destroyed on the WebRTC loop thread, whose thread-default
// GMainContext serves every session; `distribute_frame` and `get_client_count` are for any
// thread. Destruction stops it.

#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <string>

#include "korvane/sensors/cameras/glib_support.hpp"
#include "korvane/sensors/cameras/peer_connection.hpp"
#include "korvane/sensors/cameras/rtc_config.hpp"
#include "korvane/sensors/cameras/video_track.hpp"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _SoupWebsocketConnection SoupWebsocketConnection;

namespace korvane {

class ViewerSession;

class RTCStreamer {
 public:
  // The close code of a connection refused because max_viewers are connected: an application code
  // after HTTP's 429 (libsoup refuses to send the registered "try again later", 1013).
  static constexpr unsigned short CLOSE_TOO_MANY_VIEWERS = 4029;

  // ImportError when the WebRTC stack is missing.
  explicit RTCStreamer(RTCConfig config);
  ~RTCStreamer();
  RTCStreamer(const RTCStreamer&) = delete;
  RTCStreamer& operator=(const RTCStreamer&) = delete;

  // Listens on signaling_host:signaling_port; throws (after logging) when it cannot.
  void start();
  // Stops every track, closes the server, every peer connection and every viewer websocket.
  void stop();
  // `frame`: H x W x 3 BGR. Converted to RGB once, only when some viewer has a track, and the
  // same RGB frame goes to every track. Any thread; conversion errors reach the caller.
  void distribute_frame(const cv::Mat& frame);
  // Open viewer websockets, offer made or not. Any thread.
  int get_client_count() const;

 private:
  friend class ViewerSession;

  static void on_websocket(SoupServer* server, SoupServerMessage* message, const char* path,
                           SoupWebsocketConnection* connection, gpointer self) noexcept;
  void _handle_websocket(SoupWebsocketConnection* connection);
  void _refuse(SoupWebsocketConnection* connection);
  void _close_peer_connection(const std::string& client_id);
  void _end_session(ViewerSession& session, bool disconnected);
  void _on_connection_state_change(const std::string& client_id, PeerConnection& peer);

  RTCConfig _config;
  // Guards _clients and _video_tracks, which the camera's thread reads.
  mutable std::mutex _mutex;
  std::map<std::string, std::shared_ptr<ViewerSession>> _clients;
  std::map<std::string, std::shared_ptr<PeerConnection>> _peer_connections;
  std::map<std::string, std::shared_ptr<VideoTrack>> _video_tracks;
  glib::ObjectPtr<SoupServer> _signaling_server;
  glib::Source _preparation;  // PeerConnection::prepare_next, from the moment the server listens
  // Connections refused for max_viewers, until their close completes.
  std::map<SoupWebsocketConnection*, glib::ObjectPtr<SoupWebsocketConnection>> _refused;
  bool _is_running = false;
};

}  // namespace korvane
