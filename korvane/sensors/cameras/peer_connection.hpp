#pragma once
// PeerConnection: one viewer's WebRTC peer connection. From its first offer on, owns a GStreamer
// pipeline holding one webrtcbin and appsrc -> videoconvert -> queue (leaky) -> vp8enc ->
// rtpvp8pay feeding it from the viewer's VideoTrack. Until then it holds only its ICE servers: a
// websocket that never offers costs no pipeline and no thread.
//
// Made with `create` on the WebRTC loop thread (the thread-default GMainContext); every
// operation, callback and the destructor run on that loop. GStreamer's own threads only post
// work to it. Destruction (or `close`) tears the pipeline down.

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "korvane/sensors/cameras/glib_support.hpp"
#include "korvane/sensors/cameras/signalling_message.hpp"
#include "korvane/sensors/cameras/video_track.hpp"

namespace korvane {

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  using StateChange = std::function<void()>;
  using AnswerReady = std::function<void(std::string sdp)>;
  using Failed = std::function<void(std::string error)>;

  // The longest an answer waits for ICE gathering before it goes out with what was gathered.
  static constexpr std::chrono::milliseconds GATHERING_TIMEOUT{1500};

  // Loads the next of the elements that a peer connection is made of, and with them the DTLS
  // certificate that every connection shares (about half a second in all, once per process), so
  // that a process's first viewer waits no longer than later ones. False once all are loaded.
  // One element per call, so that a loop doing it goes on serving between two.
  static bool prepare_next();

  // `ice_servers`: list of maps of RTCIceServer members. Throws when an entry is not one.
  // webrtcbin takes one STUN server: the first listed; a warning names the others.
  static std::shared_ptr<PeerConnection> create(const nlohmann::ordered_json& ice_servers);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Called after each change of the connection state, `close` included.
  void on_connection_state_change(StateChange handler);
  // "new", "connecting", "connected", "disconnected", "failed" or "closed".
  std::string connection_state() const;

  // Sends `track` on this connection (replacing the track an earlier offer gave it), applies the
  // offer and reports the answer SDP once ICE gathering completed (bounded by GATHERING_TIMEOUT),
  // candidates included. Throws when the offer is empty, does not parse or offers no VP8 video; a
  // later failure of the WebRTC stack goes to `failed`. One offer at a time.
  void answer_offer(std::shared_ptr<VideoTrack> track, const std::string& offer_sdp,
                    AnswerReady ready, Failed failed);
  // A candidate without an m-line index goes to the media section of the offer that its sdpMid
  // names. Throws before any offer, and when neither tells the media section.
  void add_ice_candidate(const IceCandidate& candidate);
  // Tears the pipeline down; the state reads "closed" from then on, and the state-change handler
  // hears of it before `close` returns. Idempotent.
  void close();

 private:
  PeerConnection();
  void read_ice_servers(const nlohmann::ordered_json& ice_servers);
  void build();
  void configure_ice_servers();
  void connect_signals();
  void attach_track(std::shared_ptr<VideoTrack> track, int payload_type);
  void build_sender(int payload_type);
  void pull_next();
  void on_pulled(const std::shared_ptr<VideoTrack>& track, std::optional<VideoFrame> frame);
  unsigned mline_index(const IceCandidate& candidate) const;
  void push(const VideoFrame& frame);
  struct PromiseUnref {
    void operator()(GstPromise* promise) const { gst_promise_unref(promise); }
  };
  // Our reference to a promise handed to webrtcbin, which takes its own: pass `.get()` to the
  // emission and let the handle go with it.
  using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
  PromisePtr promise_on_loop(void (PeerConnection::*step)(GstPromise*));
  void on_remote_set(GstPromise* promise);
  void on_answer_created(GstPromise* promise);
  void on_local_set(GstPromise* promise);
  void on_gathering_state();
  void send_answer();
  void fail(std::string error);

  glib::ContextPtr _context;
  std::optional<std::string> _stun_server;  // as webrtcbin wants the URLs
  std::vector<std::string> _turn_servers;
  std::string _offer_sdp;           // the latest offer, for candidates that name only their mid
  GstElement* _pipeline = nullptr;  // owned; from the first offer on
  GstElement* _webrtc = nullptr;    // held by the pipeline
  GstElement* _appsrc = nullptr;    // held by the pipeline; from the first offer on
  bool _bus_watch = false;
  bool _closed = false;
  StateChange _state_change;

  std::shared_ptr<VideoTrack> _track;
  int _frame_width = 0;
  int _frame_height = 0;
  std::optional<GstClockTimeDiff> _pts_offset;

  AnswerReady _answer_ready;
  Failed _answer_failed;
  glib::Source _gathering_timeout;
};

}  // namespace korvane
