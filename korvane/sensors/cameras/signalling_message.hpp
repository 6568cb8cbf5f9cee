#pragma once
// The WebRTC signalling message a viewer sends over its websocket: one JSON object with "type"
// "offer" (and "sdp") or "candidate" (and "candidate", "sdpMid", "sdpMLineIndex"). Anything else
// is ignored. Parsing only; the session acts on the result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvane/utils/errors.hpp"

namespace korvane {

// The text is not JSON at all (the session logs it apart from other message errors).
class InvalidJson : public ValueError {
 public:
  using ValueError::ValueError;
};

// One ICE candidate, read from the value of its SDP attribute (the text after "candidate:").
struct IceCandidate {
  std::string attribute;
  std::string foundation;
  unsigned component = 0;
  std::string protocol;
  uint32_t priority = 0;
  std::string address;
  unsigned port = 0;
  std::string type;
  std::optional<std::string> sdp_mid;
  std::optional<unsigned> sdp_mline_index;

  // The full SDP line as the WebRTC stack expects it ("candidate:" + attribute).
  std::string sdp_line() const { return "candidate:" + attribute; }
};

// Parses the attribute value of a candidate line; ValueError naming the text when it is not one.
IceCandidate candidate_from_sdp(std::string_view attribute);

// The index of the media section ("m=" line, from 0) of `sdp` whose "a=mid:" is `mid`.
std::optional<unsigned> mline_index_for_mid(std::string_view sdp, std::string_view mid);

struct OfferMessage {
  std::optional<std::string> sdp;  // nothing when the key is missing: an error once acted upon
};
struct CandidateMessage {
  IceCandidate candidate;
};
struct IgnoredMessage {};

using SignallingMessage = std::variant<IgnoredMessage, OfferMessage, CandidateMessage>;

// Reads one websocket message. InvalidJson when it is not JSON; another korvane::Error when it is
// JSON but not a usable message (not an object, a candidate without a colon or without sdpMid or
// sdpMLineIndex, a value of the wrong type).
SignallingMessage parse_signalling_message(std::string_view text);

}  // namespace korvane
