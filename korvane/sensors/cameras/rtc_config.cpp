/*
 * Decides once per process whether WebRTC streaming can run, and finds the local IPv4 address that
 * viewers on the network would reach. In builds with WebRTC, the probe initialises GStreamer and
 * looks up each element the streaming pipeline needs. Without WebRTC, the probe always answers no
 * and the hint says how to build with it. webrtc_available caches the answer and logs the hint at
 * most once. get_local_ip asks the kernel for a route instead of sending anything, and falls back
 * to "localhost".
 */
#include "korvane/sensors/cameras/rtc_config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <string>

#include "korvane/utils/file_descriptor.hpp"
#include "korvane/utils/log.hpp"
#include "korvane/utils/posix_call.hpp"

#if KORVANE_WITH_WEBRTC
#include <gst/gst.h>
#endif

namespace korvane {

nlohmann::ordered_json default_ice_servers() {
  return nlohmann::ordered_json::array({nlohmann::ordered_json{
      {"urls", nlohmann::ordered_json::array({"stun:stun.l.google.com:19302"})}}});
}

namespace {

#if KORVANE_WITH_WEBRTC
constexpr const char* INSTALL_HINT =
    "Install it with: apt install gstreamer1.0-plugins-base gstreamer1.0-plugins-good "
    "gstreamer1.0-plugins-bad gstreamer1.0-nice";

// Elements live in separate Debian packages and show up missing only at run time.
constexpr std::array<const char*, 10> REQUIRED_ELEMENTS{
    "appsrc",    "videoconvert", "queue",    "vp8enc",      "rtpvp8pay",
    "webrtcbin", "nicesrc",      "nicesink", "dtlssrtpenc", "srtpenc"};

// Returns false at the first element that has no factory. Each factory that is found is released
// at once, since only its presence matters.
bool probe_stack() {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    g_clear_error(&error);
    return false;
  }
  for (const char* name : REQUIRED_ELEMENTS) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory == nullptr) return false;
    gst_object_unref(factory);
  }
  return true;
}
#else
constexpr const char* INSTALL_HINT =
    "This build has no WebRTC streaming: install libgstreamer-plugins-bad1.0-dev "
    "libsoup-3.0-dev libnice-dev gstreamer1.0-nice and build with -DKORVANE_WITH_WEBRTC=ON";

bool probe_stack() { return false; }
#endif

}  // namespace

bool webrtc_available() {
  // A function-local static is initialised only once, even when several threads make the first
  // call together. So the probe and its warning run once per process.
  static const bool available = [] {
    const bool found = probe_stack();
    if (!found) {
      log::warning("WebRTC stack not available: WebRTC streaming disabled. {}", INSTALL_HINT);
    }
    return found;
  }();
  return available;
}

std::string get_local_ip(std::string_view probe_address) {
  const FileDescriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A socket that cannot be created gives the same fallback as a failed probe.
  if (!fd) return "localhost";
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  std::array<char, INET_ADDRSTRLEN> text{};
  // Connecting a datagram socket sends nothing: it only makes the kernel choose the route.
  const bool found =
      ::inet_pton(AF_INET, std::string(probe_address).c_str(), &target.sin_addr) == 1 &&
      retry_eintr([&] {
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof(target));
      }) == 0 &&
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size()) != nullptr;
  return found ? std::string(text.data()) : std::string("localhost");
}

}  // namespace korvane
