/*
 * Answers one viewer's offer with a send-only VP8 stream. The ICE servers are parsed at `create`;
 * the first `answer_offer` builds the webrtcbin pipeline and video chain, then walks
 * set-remote-description, create-answer and set-local-description. Each step hands webrtcbin a
 * promise from `promise_on_loop`, whose reply is posted back to the loop under a weak reference,
 * so a dropped connection ends the chain. The answer leaves from `send_answer` when gathering
 * completes or the gathering timer fires; `send_answer`, `fail` and `close` each clear both
 * pending callbacks, so only one of them runs. Frames flow through `pull_next`, `on_pulled` and
 * `push`, with one `recv` pending at a time.
 */
#include "korvane/sensors/cameras/peer_connection.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <array>
#include <atomic>
#include <exception>
#include <string_view>
#include <utility>

#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"

namespace korvane {

namespace {

using Json = nlohmann::ordered_json;
using Weak = std::weak_ptr<PeerConnection>;

// What a GStreamer-thread callback needs to reach the loop: the loop and the connection, weakly.
struct LoopLink {
  // Its own context reference keeps the context usable for posts from GStreamer threads even after
  // the connection is gone.
  glib::ContextPtr context;
  // Weak, so a pending callback never keeps the connection alive.
  Weak peer;
};

LoopLink* new_link(GMainContext* context, Weak peer) {
  return new LoopLink{glib::ContextPtr(g_main_context_ref(context)), std::move(peer)};
}

// Runs as the destroy notify of the signal handler that the link was connected with.
void delete_link(gpointer data, GClosure* /*closure*/) { delete static_cast<LoopLink*>(data); }

// Called from GStreamer's threads: never lets an exception through.
void post_to_peer(const LoopLink& link, std::function<void(PeerConnection&)> work) noexcept {
  // `guard` catches whatever posting throws, since this runs inside callbacks that C code calls.
  glib::guard([&] {
    glib::post(link.context.get(), [peer = link.peer, work = std::move(work)] {
      // The lock is taken on the loop thread, so `work` runs only while the connection still
      // exists.
      if (auto self = peer.lock()) work(*self);
    });
  });
}

GstElement* make_element(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr)
    throw RuntimeError(std::string("Cannot create GStreamer element ") + factory);
  return element;
}

// Returns an empty text on success, otherwise a message. The promise reaches here only after its
// change func fired, so the wait returns its settled result.
std::string promise_error(GstPromise* promise, const char* what) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
    return std::string(what) + " was interrupted";
  const GstStructure* reply = gst_promise_get_reply(promise);
  GError* error = nullptr;
  // webrtcbin reports a failed step through an "error" field; a reply without one counts as
  // success.
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    // Falls back to "<what> failed" when the field yields no GError.
    std::string text = error != nullptr ? error->message : std::string(what) + " failed";
    g_clear_error(&error);
    return text;
  }
  return {};
}

// The payload type that the viewer's offer gives VP8 in its first video section.
int vp8_payload_type(const GstSDPMessage* sdp) {
  // Sections are scanned in order; a video section without VP8 does not stop the search, and later
  // video sections are tried too.
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    if (std::string_view(gst_sdp_media_get_media(media)) != "video") continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      // Formats are payload numbers as text, e.g. "96"; caps come from that number's rtpmap in the
      // section, and a format without caps is skipped.
      const int payload = std::atoi(gst_sdp_media_get_format(media, f));
      GstCaps* caps = gst_sdp_media_get_caps_from_media(media, payload);
      if (caps == nullptr) continue;
      const char* name = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
      const bool vp8 = name != nullptr && g_ascii_strcasecmp(name, "VP8") == 0;
      gst_caps_unref(caps);
      if (vp8) return payload;
    }
  }
  // Reached only when no video format in any section maps to VP8, compared case-insensitively.
  throw ValueError("The offer has no VP8 video");
}

// "stun:host:port" (RFC 7064) as webrtcbin wants it: "stun://host:port"; TURN with credentials.
std::string webrtcbin_url(const std::string& url, const Json& server) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) throw ValueError("Invalid ICE server URL: " + url);
  const std::string scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  // An already present "//" after the scheme is not doubled.
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  // The query part, such as "?transport=udp", is dropped.
  if (const auto query = rest.find('?'); query != std::string::npos) rest.erase(query);
  if (scheme == "stun" || scheme == "stuns") return scheme + "://" + rest;
  if (scheme != "turn" && scheme != "turns") throw ValueError("Invalid ICE server URL: " + url);
  auto escaped = [&](const char* key) {
    const auto it = server.find(key);
    if (it == server.end() || !it->is_string()) return std::string();
    // No reserved characters are allowed through, so ':' and '@' inside credentials become percent
    // escapes and cannot split the user part.
    char* text = g_uri_escape_string(it->get_ref<const std::string&>().c_str(), nullptr, FALSE);
    std::string result = text;
    g_free(text);
    return result;
  };
  return scheme + "://" + escaped("username") + ":" + escaped("credential") + "@" + rest;
}

std::vector<std::string> ice_server_urls(const Json& server) {
  static constexpr std::array<std::string_view, 4> members{"urls", "username", "credential",
                                                           "credentialType"};
  // Throws TypeError when the entry is not a map.
  if (!server.is_object()) throw TypeError("ICE server entry is not a map: " + server.dump());
  for (const auto& [key, value] : server.items()) {
    // Unknown keys are rejected rather than ignored, so a misspelled member fails at `create`.
    if (std::find(members.begin(), members.end(), key) == members.end()) {
      throw TypeError("RTCIceServer has no member '" + key + "'");
    }
  }
  const auto urls = server.find("urls");
  if (urls == server.end()) throw TypeError("RTCIceServer needs 'urls'");
  std::vector<std::string> result;
  // A single "urls" value is wrapped into a one-element array; an empty array yields no URLs.
  for (const Json& url : urls->is_array() ? *urls : Json::array({*urls})) {
    if (!url.is_string()) throw TypeError("ICE server URL is not a text: " + url.dump());
    result.push_back(webrtcbin_url(url.get<std::string>(), server));
  }
  return result;
}

const char* state_name(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  // Covers values outside the enum.
  return "new";
}

// libnice skips loopback, so a host reached only over loopback would never gather; naming local
// addresses ourselves replaces libnice's own choice, hence every address, loopback included.
void add_local_addresses(GstElement* webrtc) {
  // Both `g_object_get` calls return references of their own, released at the end.
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr) {
    // TRUE includes loopback; each entry is an address text that `g_list_free_full` frees.
    GList* addresses = nice_interfaces_get_local_ips(TRUE);
    for (GList* item = addresses; item != nullptr; item = item->next) {
      NiceAddress address;
      // Entries that do not parse as addresses are skipped.
      if (nice_address_set_from_string(&address, static_cast<const char*>(item->data))) {
        nice_agent_add_local_address(agent, &address);
      }
    }
    g_list_free_full(addresses, g_free);
    g_object_unref(agent);
  }
  gst_object_unref(ice);
}

// Only error messages are logged; G_SOURCE_CONTINUE keeps the watch for as long as the pipeline
// has it.
gboolean on_bus_message(GstBus* /*bus*/, GstMessage* message, gpointer /*data*/) noexcept {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    // Formatting the log line may throw, which must not escape into GLib's dispatch.
    glib::guard([&] {
      log::error("WebRTC pipeline error: {}", error != nullptr ? error->message : "unknown");
    });
    g_clear_error(&error);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool PeerConnection::prepare_next() {
  // dtlssrtpdec makes the certificate on its first creation; one of each element loads the
  // plugins that webrtcbin and the video chain pull in.
  static constexpr std::array factories{"webrtcbin", "rtpbin",   "nicesrc",      "dtlssrtpdec",
                                        "srtpenc",   "appsrc",   "videoconvert", "queue",
                                        "vp8enc",    "rtpvp8pay"};
  // Shared process-wide; `fetch_add` gives each caller its own index, so concurrent callers never
  // load one element twice, and calls past the end do nothing.
  static std::atomic<size_t> next{0};
  const size_t index = next.fetch_add(1);
  if (index >= factories.size()) return false;
  // `ref_sink` takes the floating reference, so the unref frees the element; only the plugin
  // loading it caused remains.
  gst_object_unref(gst_object_ref_sink(make_element(factories[index])));
  // Example: with ten factories, the call that loads index 9 returns false, as does every later
  // call.
  return index + 1 < factories.size();
}

// Takes the calling thread's default context, so `create` must run on the loop thread; every post
// targets it.
PeerConnection::PeerConnection() : _context(g_main_context_ref_thread_default()) {}

std::shared_ptr<PeerConnection> PeerConnection::create(const Json& ice_servers) {
  // Built with `new` because the constructor is private; shared ownership exists before
  // `weak_from_this` is used.
  std::shared_ptr<PeerConnection> peer(new PeerConnection());
  // An invalid list throws here, before any connection is handed out.
  peer->read_ice_servers(ice_servers);
  return peer;
}

void PeerConnection::read_ice_servers(const Json& ice_servers) {
  if (!ice_servers.is_array()) throw TypeError("ice_servers is not a list");
  for (const Json& server : ice_servers) {
    for (std::string& url : ice_server_urls(server)) {
      // `ice_server_urls` admits only stun, stuns, turn and turns, so whatever does not start with
      // "stun" is TURN.
      if (url.rfind("stun", 0) != 0) {
        _turn_servers.push_back(std::move(url));
      } else if (!_stun_server) {
        _stun_server = std::move(url);
      } else {
        log::warning("Only one STUN server is used ({}): ignoring {}", *_stun_server, url);
      }
    }
  }
}

void PeerConnection::build() {
  GstElement* webrtc = make_element("webrtcbin");
  _pipeline = gst_pipeline_new(nullptr);
  // Sinking the floating reference makes `_pipeline` the owner that the destructor releases.
  gst_object_ref_sink(_pipeline);
  // The bin takes webrtcbin's floating reference, so `_webrtc` stays valid while the pipeline
  // lives.
  _webrtc = webrtc;
  gst_bin_add(GST_BIN(_pipeline), _webrtc);
  // max-bundle puts all media on one transport.
  g_object_set(_webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // Servers and local addresses are set before the pipeline goes to PLAYING.
  configure_ice_servers();
  add_local_addresses(_webrtc);

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(_pipeline));
  // The watch attaches to the thread-default context, here the loop's; `close` removes it.
  gst_bus_add_watch(bus, on_bus_message, nullptr);
  gst_object_unref(bus);
  // Lets `close` remove the watch only if it was added.
  _bus_watch = true;
  connect_signals();
  if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    throw RuntimeError("Cannot start the WebRTC pipeline");
  }
}

void PeerConnection::configure_ice_servers() {
  if (_stun_server) g_object_set(_webrtc, "stun-server", _stun_server->c_str(), nullptr);
  for (const std::string& url : _turn_servers) {
    gboolean added = FALSE;
    // The signal reports whether webrtcbin accepted the URL; a rejected URL makes `build` throw
    // with that URL in its message.
    g_signal_emit_by_name(_webrtc, "add-turn-server", url.c_str(), &added);
    if (!added) throw ValueError("Invalid TURN server: " + url);
  }
}

void PeerConnection::connect_signals() {
  // Each handler gets its own LoopLink, freed by `delete_link` when that handler goes.
  auto* state_link = new_link(_context.get(), weak_from_this());
  g_signal_connect_data(_webrtc, "notify::connection-state",
                        G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer data) noexcept {
                          post_to_peer(*static_cast<LoopLink*>(data), [](PeerConnection& peer) {
                            // Checked on the loop, because a notification queued before `close`
                            // may run after it, and `close` has already reported.
                            if (!peer._closed && peer._state_change) peer._state_change();
                          });
                        }),
                        state_link, delete_link, GConnectFlags{});
  auto* gathering_link = new_link(_context.get(), weak_from_this());
  g_signal_connect_data(_webrtc, "notify::ice-gathering-state",
                        G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer data) noexcept {
                          post_to_peer(*static_cast<LoopLink*>(data),
                                       [](PeerConnection& peer) { peer.on_gathering_state(); });
                        }),
                        gathering_link, delete_link, GConnectFlags{});
}

PeerConnection::~PeerConnection() {
  _state_change = nullptr;  // nobody is left to hear of a connection going away
  close();
  // `close` stopped the pipeline; this releases the reference sunk in `build`.
  if (_pipeline != nullptr) gst_object_unref(_pipeline);
}

void PeerConnection::on_connection_state_change(StateChange handler) {
  _state_change = std::move(handler);
}

std::string PeerConnection::connection_state() const {
  if (_closed) return "closed";
  // Before the first offer there is no webrtcbin to ask.
  if (_webrtc == nullptr) return "new";
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(_webrtc, "connection-state", &state, nullptr);
  return state_name(state);
}

void PeerConnection::close() {
  if (_closed) return;
  _closed = true;
  // Resetting destroys the timer source, so a pending gathering timeout never fires after `close`.
  _gathering_timeout.reset();
  _answer_ready = nullptr;
  // The member is cleared before the callback runs, so no later step can report this offer a
  // second time.
  if (auto failed = std::exchange(_answer_failed, nullptr)) {
    // The session waits for its offer's outcome before it reads its next message.
    glib::post(_context.get(),
               [failed = std::move(failed)] { failed("The peer connection was closed"); });
  }
  // Dropping the track ends pulling: `pull_next` and `on_pulled` check both `_closed` and the
  // track.
  _track.reset();
  if (_bus_watch) {
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(_pipeline));
    gst_bus_remove_watch(bus);
    gst_object_unref(bus);
    _bus_watch = false;
  }
  // The pipeline object itself stays until the destructor.
  if (_pipeline != nullptr) gst_element_set_state(_pipeline, GST_STATE_NULL);
  // webrtcbin reports nothing once torn down; closing is a change of state like any other.
  if (_state_change) _state_change();
}

void PeerConnection::answer_offer(std::shared_ptr<VideoTrack> track, const std::string& offer_sdp,
                                  AnswerReady ready, Failed failed) {
  // Every check that can throw comes before the callbacks are stored, so a throwing call leaves no
  // offer pending.
  if (_closed) throw RuntimeError("The peer connection is closed");
  // GStreamer's SDP parser treats an empty text as a programming error, not as bad input.
  if (offer_sdp.empty()) throw ValueError("The offer's SDP is empty");
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  // The parser takes a length, so the text needs no terminating NUL.
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer_sdp.data()),
                                   static_cast<guint>(offer_sdp.size()), sdp) != GST_SDP_OK) {
    gst_sdp_message_free(sdp);
    throw ValueError("The offer's SDP does not parse");
  }
  int payload_type = 0;
  try {
    payload_type = vp8_payload_type(sdp);
    // The pipeline is built on the first offer only; later offers reuse it and only replace the
    // track.
    if (_webrtc == nullptr) build();
    attach_track(std::move(track), payload_type);
  } catch (...) {
    // The SDP is freed on any throw; on success it goes into the session description below.
    gst_sdp_message_free(sdp);
    throw;
  }
  // Kept for `mline_index`, which resolves mids against the latest offer.
  _offer_sdp = offer_sdp;
  _answer_ready = std::move(ready);
  _answer_failed = std::move(failed);
  GstWebRTCSessionDescription* offer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  // The promise settles on a GStreamer thread; `promise_on_loop` brings the reply back to
  // `on_remote_set` on the loop.
  g_signal_emit_by_name(_webrtc, "set-remote-description", offer,
                        promise_on_loop(&PeerConnection::on_remote_set).get());
  gst_webrtc_session_description_free(offer);
}

void PeerConnection::add_ice_candidate(const IceCandidate& candidate) {
  if (_closed) throw RuntimeError("The peer connection is closed");
  if (_webrtc == nullptr) throw RuntimeError("A candidate came before any offer");
  const std::string line = candidate.sdp_line();
  // `mline_index` may throw, before anything is emitted.
  g_signal_emit_by_name(_webrtc, "add-ice-candidate", mline_index(candidate), line.c_str());
}

unsigned PeerConnection::mline_index(const IceCandidate& candidate) const {
  // An explicit index wins over a mid when both are given.
  if (candidate.sdp_mline_index) return *candidate.sdp_mline_index;
  if (!candidate.sdp_mid) throw TypeError("sdpMid and sdpMLineIndex are both null");
  // Otherwise the mid is looked up in the latest offer; a mid without a match rejects the
  // candidate.
  if (auto index = mline_index_for_mid(_offer_sdp, *candidate.sdp_mid)) return *index;
  throw ValueError("The offer has no media section with mid '" + *candidate.sdp_mid + "'");
}

PeerConnection::PromisePtr PeerConnection::promise_on_loop(
    void (PeerConnection::*step)(GstPromise*)) {
  // Pairs the loop link with the member to call; the promise owns it and deletes it through its
  // destroy notify.
  struct Step {
    LoopLink link;
    void (PeerConnection::*step)(GstPromise*);
  };
  auto* data =
      new Step{{glib::ContextPtr(g_main_context_ref(_context.get())), weak_from_this()}, step};
  return PromisePtr(gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer user_data) noexcept {
        const auto& s = *static_cast<Step*>(user_data);
        // The extra reference lets the reply outlive the change callback; the `shared_ptr` drops
        // it with the last copy of the posted work, whether it ran or not.
        gst_promise_ref(promise);
        std::shared_ptr<GstPromise> held(promise, gst_promise_unref);
        post_to_peer(s.link, [step = s.step, held](PeerConnection& peer) {
          // A reply arriving after `close` or `fail` finds `_answer_ready` empty and is dropped,
          // so the chain stops there.
          if (!peer._closed && peer._answer_ready) (peer.*step)(held.get());
        });
      },
      data, [](gpointer user_data) { delete static_cast<Step*>(user_data); }));
}

void PeerConnection::on_remote_set(GstPromise* promise) {
  // On success, the next step asks webrtcbin for an answer.
  if (auto error = promise_error(promise, "setRemoteDescription"); !error.empty())
    return fail(error);
  g_signal_emit_by_name(_webrtc, "create-answer", nullptr,
                        promise_on_loop(&PeerConnection::on_answer_created).get());
}

void PeerConnection::on_answer_created(GstPromise* promise) {
  if (auto error = promise_error(promise, "createAnswer"); !error.empty()) return fail(error);
  GstWebRTCSessionDescription* answer = nullptr;
  // The boxed answer received here is freed after set-local-description is emitted.
  gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                    &answer, nullptr);
  if (answer == nullptr) return fail("createAnswer gave no answer");
  g_signal_emit_by_name(_webrtc, "set-local-description", answer,
                        promise_on_loop(&PeerConnection::on_local_set).get());
  gst_webrtc_session_description_free(answer);
}

void PeerConnection::on_local_set(GstPromise* promise) {
  if (auto error = promise_error(promise, "setLocalDescription"); !error.empty())
    return fail(error);
  // The wait is bounded only from the moment the local description is set.
  _gathering_timeout =
      glib::add_timeout(_context.get(), GATHERING_TIMEOUT, [weak = weak_from_this()] {
        // Weak, so the timer never keeps the connection alive; `_answer_ready` is empty once the
        // answer was sent or failed.
        if (auto self = weak.lock(); self && self->_answer_ready) self->send_answer();
      });
  // Gathering may already have completed, so its notification has passed; checking now sends the
  // answer at once.
  on_gathering_state();
}

void PeerConnection::on_gathering_state() {
  // The timer check keeps gathering notifications from answering before `on_local_set` has run.
  if (_closed || !_answer_ready || !_gathering_timeout) return;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(_webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) send_answer();
}

void PeerConnection::send_answer() {
  // The timer is cancelled whichever path got here, so the answer leaves only once.
  _gathering_timeout.reset();
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(_webrtc, "local-description", &local, nullptr);
  if (local == nullptr) return fail("No local description");
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  // Both callbacks are cleared before `ready` runs, so a callback that starts a new offer finds no
  // stale ones.
  _answer_failed = nullptr;
  std::exchange(_answer_ready, nullptr)(std::move(sdp));
}

void PeerConnection::fail(std::string error) {
  // Drops the timer and the ready callback, so no later step can answer this offer.
  _gathering_timeout.reset();
  _answer_ready = nullptr;
  if (auto failed = std::exchange(_answer_failed, nullptr)) failed(std::move(error));
}

void PeerConnection::attach_track(std::shared_ptr<VideoTrack> track, int payload_type) {
  // The chain and its payload type are set up on the first offer only; later offers replace just
  // the track.
  if (_appsrc == nullptr) build_sender(payload_type);
  _track = std::move(track);
  // A pull still pending on an old track is ignored by `on_pulled`, since that track no longer
  // matches.
  pull_next();
}

void PeerConnection::build_sender(int payload_type) {
  GstElement* source = make_element("appsrc");
  GstElement* convert = make_element("videoconvert");
  GstElement* queue = make_element("queue");
  GstElement* encoder = make_element("vp8enc");
  GstElement* payloader = make_element("rtpvp8pay");
  GstElement* filter = make_element("capsfilter");
  // Frames carry their own pts, because do-timestamp is off; at most two wait in appsrc.
  g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
               "max-buffers", guint64{2}, "leaky-type", 2 /* downstream: drop the oldest */,
               nullptr);
  // A slow encoder drops frames instead of building latency.
  g_object_set(queue, "leaky", 2, "max-size-buffers", 1u, "max-size-bytes", 0u, "max-size-time",
               guint64{0}, nullptr);
  // A deadline of 1 asks vp8enc for realtime encoding; a keyframe at least every 60 frames lets a
  // viewer recover from loss.
  g_object_set(encoder, "deadline", gint64{1}, "threads", 1, "target-bitrate", 2000000,
               "keyframe-max-dist", 60, nullptr);
  // The payload type is the one the offer gave VP8, so the stream matches what the answer names.
  g_object_set(payloader, "pt", static_cast<guint>(payload_type), "picture-id-mode", 2, nullptr);
  // Fixes the RTP caps that webrtcbin sees on its sink pad; 90 kHz is the RTP video clock.
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                      "encoding-name", G_TYPE_STRING, "VP8", "payload", G_TYPE_INT,
                                      payload_type, "clock-rate", G_TYPE_INT, 90000, nullptr);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);

  gst_bin_add_many(GST_BIN(_pipeline), source, convert, queue, encoder, payloader, filter, nullptr);
  if (!gst_element_link_many(source, convert, queue, encoder, payloader, filter, nullptr)) {
    throw RuntimeError("Cannot link the WebRTC video chain");
  }
  // Each request makes a new sink pad.
  GstPad* sink = gst_element_request_pad_simple(_webrtc, "sink_%u");
  GstPad* src = gst_element_get_static_pad(filter, "src");
  const GstPadLinkReturn linked = gst_pad_link(src, sink);
  gst_object_unref(src);
  gst_object_unref(sink);
  if (linked != GST_PAD_LINK_OK) throw RuntimeError("Cannot link the video chain to webrtcbin");

  GArray* transceivers = nullptr;
  g_signal_emit_by_name(_webrtc, "get-transceivers", &transceivers);
  // Every transceiver is set to send only, since this side receives no media.
  for (guint i = 0; transceivers != nullptr && i < transceivers->len; ++i) {
    g_object_set(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
  }
  if (transceivers != nullptr) g_array_unref(transceivers);
  // Elements added to a playing pipeline must be brought up to its state.
  for (GstElement* element : {source, convert, queue, encoder, payloader, filter}) {
    gst_element_sync_state_with_parent(element);
  }
  // Set only once the chain is linked and started.
  _appsrc = source;
}

void PeerConnection::pull_next() {
  // A new `recv` is asked for only from `on_pulled`, so at most one is pending.
  if (_closed || !_track) return;
  // The pending pull lives inside the track: holding the track from it would keep a replaced
  // track, and its last frame, alive for as long as the pull stays pending.
  _track->recv(
      [weak = weak_from_this(), track = std::weak_ptr(_track)](std::optional<VideoFrame> frame) {
        // A track that is gone locks to null, which `on_pulled` ignores.
        if (auto self = weak.lock()) self->on_pulled(track.lock(), std::move(frame));
      });
}

void PeerConnection::on_pulled(const std::shared_ptr<VideoTrack>& track,
                               std::optional<VideoFrame> frame) {
  // A frame from a replaced or released track is dropped and not pulled again, which ends that
  // track's loop.
  if (_closed || !track || track != _track) return;
  // An empty optional pushes nothing, but the pull still repeats unless the track stopped.
  if (frame) push(*frame);
  if (!track->is_stopped()) pull_next();
}

void PeerConnection::push(const VideoFrame& frame) {
  // No frame is pushed before the pipeline has a clock.
  GstClock* clock = gst_element_get_clock(_pipeline);
  if (clock == nullptr) return;
  // Clock time minus base time is the running time that appsrc buffer timestamps use.
  const GstClockTime running = gst_clock_get_time(clock) - gst_element_get_base_time(_pipeline);
  gst_object_unref(clock);
  // The track pts is in units of 1 / TIME_BASE_DENOMINATOR seconds, so a pts equal to the
  // denominator is one second.
  const auto since_track = static_cast<GstClockTimeDiff>(gst_util_uint64_scale_int(
      static_cast<guint64>(frame.pts), GST_SECOND, VideoFrame::TIME_BASE_DENOMINATOR));
  // Track time starts when the track was made; the pipeline runs on its own clock.
  if (!_pts_offset) _pts_offset = static_cast<GstClockTimeDiff>(running) - since_track;
  // Example: the first frame comes at running time 10 s with a track time of 3 s, so the offset is
  // 7 s; a frame at track time 3.04 s then gets pts 10.04 s.
  const GstClockTimeDiff pts = since_track + *_pts_offset;
  // Example: running time 1 s at track time 5 s gives an offset of -4 s; a later frame stamped 3 s
  // maps to -1 s and is dropped.
  if (pts < 0) return;

  // Caps are sent again only when the size changes; a framerate of 0/1 marks a variable rate.
  if (frame.width() != _frame_width || frame.height() != _frame_height) {
    GstCaps* caps = gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT, frame.width(), "height",
        G_TYPE_INT, frame.height(), "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(_appsrc), caps);
    gst_caps_unref(caps);
    _frame_width = frame.width();
    _frame_height = frame.height();
  }
  const cv::Mat& rgb = *frame.rgb;
  const gsize size = rgb.total() * rgb.elemSize();
  // Wraps the Mat's pixels without copying; the heap `shared_ptr` keeps the Mat alive until
  // GStreamer frees the buffer and its notify deletes it.
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<uchar*>(rgb.data), size, 0, size,
      new std::shared_ptr<const cv::Mat>(frame.rgb),
      [](gpointer held) { delete static_cast<std::shared_ptr<const cv::Mat>*>(held); });
  // Video meta carries the row stride, since Mat rows may be padded beyond width times 3 bytes.
  const std::array<gsize, GST_VIDEO_MAX_PLANES> offsets{};
  std::array<gint, GST_VIDEO_MAX_PLANES> strides{};
  strides[0] = static_cast<gint>(rgb.step[0]);
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_RGB,
                                 static_cast<guint>(rgb.cols), static_cast<guint>(rgb.rows), 1,
                                 const_cast<gsize*>(offsets.data()), strides.data());
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts);
  // `gst_app_src_push_buffer` takes the buffer's reference.
  gst_app_src_push_buffer(GST_APP_SRC(_appsrc), buffer);
}

}  // namespace korvane
