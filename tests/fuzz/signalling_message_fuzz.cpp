// A message that a viewer sends over the signalling websocket, as the viewer session reads it
// before acting on it.
//
// Beyond not crashing: every error is one of ours, and an accepted candidate keeps what the viewer
// sent (its SDP line is "candidate:" and the attribute, which parses back to the same candidate;
// its m-line index is the one sent).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "korvane/sensors/cameras/signalling_message.hpp"

namespace {

using korvane::fuzz::expect;

void check_candidate(const korvane::IceCandidate& candidate) {
  expect(candidate.sdp_line() == "candidate:" + candidate.attribute,
         "a candidate's SDP line carries its attribute");
  const auto again = korvane::candidate_from_sdp(candidate.attribute);
  expect(again.foundation == candidate.foundation && again.component == candidate.component &&
             again.protocol == candidate.protocol && again.priority == candidate.priority &&
             again.address == candidate.address && again.port == candidate.port &&
             again.type == candidate.type,
         "a candidate's attribute parses back to the same candidate");
  expect(candidate.port <= 65535 && candidate.component >= 1 && candidate.component <= 256,
         "a candidate's port and component are in range");
}

void check_mline_index(std::string_view text, const korvane::IceCandidate& candidate) {
  const auto sent = nlohmann::json::parse(text).at("sdpMLineIndex");
  if (sent.is_null()) return;
  expect(candidate.sdp_mline_index && sent == *candidate.sdp_mline_index,
         "a candidate's m-line index is the one sent: " + sent.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  korvane::SignallingMessage message;
  try {
    message = korvane::parse_signalling_message(text);
  } catch (const korvane::Error&) {
    return 0;
  }
  if (const auto* candidate = std::get_if<korvane::CandidateMessage>(&message)) {
    check_candidate(candidate->candidate);
    check_mline_index(text, candidate->candidate);
  }
  return 0;
}
