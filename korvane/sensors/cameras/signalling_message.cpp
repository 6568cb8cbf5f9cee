/*
 * Turns one websocket text into a SignallingMessage. parse_signalling_message reads the JSON,
 * ignores anything without a string "type" or with a type other than "offer" or "candidate", and
 * passes candidates to read_candidate. read_candidate cuts the line at its first colon, hands the
 * rest to candidate_from_sdp, and checks the sdpMid and sdpMLineIndex keys. candidate_from_sdp
 * checks the whitespace-separated fields with split_fields and read_number. mline_index_for_mid is
 * a separate line scan of SDP text. Failures surface as InvalidJson, TypeError, ValueError or
 * KeyError.
 */
#include "korvane/sensors/cameras/signalling_message.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace korvane {

namespace {

using Json = nlohmann::ordered_json;

// Splits on runs of any whitespace, so "a  \tb" gives {"a", "b"} with no empty fields.
std::vector<std::string> split_fields(std::string_view text) {
  std::istringstream stream{std::string(text)};
  std::vector<std::string> fields;
  for (std::string field; stream >> field;) fields.push_back(std::move(field));
  return fields;
}

// Succeeds only when the whole text is one number that fits the type: "12x" fails because ptr
// stops short of end, "-1" fails for unsigned types, out-of-range values fail with
// result_out_of_range, and empty text fails.
template <class Number>
bool read_number(const std::string& text, Number& value) {
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  return error == std::errc{} && ptr == end;
}

// Takes the text by value so it can be lowered in place; `expected` must already be lower case, so
// "UDP" matches "udp".
bool lower_equals(std::string text, std::string_view expected) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text == expected;
}

// JavaScript-like truthiness: a viewer that sends an empty end-of-candidates marker means nothing.
bool is_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // 0, 0.0 and -0.0 all compare equal to 0 and count as false.
  if (value.is_number()) return value != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Checks presence only: a key whose value is null is still returned, which lets read_candidate
// accept a null sdpMid or sdpMLineIndex.
const Json& required(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end()) throw KeyError(std::string("missing '") + key + "'");
  return *it;
}

CandidateMessage read_candidate(const Json& message, const Json& candidate) {
  if (!candidate.is_string()) throw TypeError("'candidate' must be a text");
  const auto& line = candidate.get_ref<const std::string&>();
  // Only the first colon counts, and the text before it is not checked, so "x:1 1 udp ..." parses
  // the same as "candidate:1 1 udp ...".
  const auto colon = line.find(':');
  if (colon == std::string::npos) throw ValueError("Invalid candidate line (no colon): " + line);
  // The line is checked before the two keys, so a bad line reports ValueError even when sdpMid or
  // sdpMLineIndex is missing.
  IceCandidate parsed = candidate_from_sdp(std::string_view(line).substr(colon + 1));
  const Json& mid = required(message, "sdpMid");
  const Json& index = required(message, "sdpMLineIndex");
  if (!mid.is_null()) {
    if (!mid.is_string()) throw TypeError("'sdpMid' must be a text or null");
    parsed.sdp_mid = mid.get<std::string>();
  }
  if (!index.is_null()) {
    // Negative integers and floats such as 1.0 fail this test and are refused.
    if (!index.is_number_unsigned())
      throw TypeError("'sdpMLineIndex' must be a non-negative integer or null");
    // get<unsigned>() would keep only the low bits of a larger index.
    const auto value = index.get<std::uint64_t>();
    // On a 32-bit unsigned, 4294967296 is refused here instead of wrapping to 0.
    if (value > std::numeric_limits<unsigned>::max())
      throw ValueError("'sdpMLineIndex' is out of range: " + std::to_string(value));
    parsed.sdp_mline_index = static_cast<unsigned>(value);
  }
  return CandidateMessage{std::move(parsed)};
}

}  // namespace

// Fields are foundation, component, transport, priority, address, port, "typ", type. Any fields
// after the eighth are accepted unchecked and kept only in `attribute`. The checks short-circuit
// left to right, so component or priority may already be written when a later check fails; the
// throw discards them.
IceCandidate candidate_from_sdp(std::string_view attribute) {
  const auto fields = split_fields(attribute);
  IceCandidate candidate;
  // Kept exactly as given, extra spaces included, so sdp_line rebuilds the received line.
  candidate.attribute = std::string(attribute);
  // Priority must fit uint32_t, and the port is read as unsigned and then capped at 65535. The
  // transport is matched case-insensitively, while "typ" and the type are matched
  // case-sensitively. The address is not checked.
  const bool valid =
      fields.size() >= 8 && read_number(fields[1], candidate.component) &&
      candidate.component >= 1 && candidate.component <= 256 &&
      (lower_equals(fields[2], "udp") || lower_equals(fields[2], "tcp")) &&
      read_number(fields[3], candidate.priority) && read_number(fields[5], candidate.port) &&
      candidate.port <= 65535 && fields[6] == "typ" &&
      (fields[7] == "host" || fields[7] == "srflx" || fields[7] == "prflx" || fields[7] == "relay");
  if (!valid) throw ValueError("Invalid ICE candidate: " + candidate.attribute);
  candidate.foundation = fields[0];
  // Kept in its original case even though the check above ignored case.
  candidate.protocol = fields[2];
  candidate.address = fields[4];
  candidate.type = fields[7];
  return candidate;
}

// Counts "m=" lines from 0 and returns the section of the first exact mid match. An "a=mid:" in
// the session part, before any "m=" line, is skipped. Example:
// "m=audio..\na=mid:a\nm=video..\na=mid:v" with mid "v" returns 1.
std::optional<unsigned> mline_index_for_mid(std::string_view sdp, std::string_view mid) {
  std::optional<unsigned> media;  // the section being read; none in the session part
  std::istringstream lines{std::string(sdp)};
  for (std::string line; std::getline(lines, line);) {
    // Strips CR so that CRLF text compares too; otherwise "a=mid:1\r" would never equal "1".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      media = media ? *media + 1 : 0;
    } else if (media && line.rfind("a=mid:", 0) == 0 && line.substr(6) == mid) {
      return media;
    }
  }
  return std::nullopt;
}

SignallingMessage parse_signalling_message(std::string_view text) {
  Json message;
  try {
    message = Json::parse(text);
  } catch (const Json::exception& error) {  // a syntax error, or a number beyond a double
    throw InvalidJson(error.what());
  }
  if (!message.is_object()) throw TypeError("message is not a JSON object");
  const auto type = message.find("type");
  // A missing type or a non-string type such as a number is ignored rather than reported.
  if (type == message.end() || !type->is_string()) return IgnoredMessage{};
  if (*type == "offer") {
    OfferMessage offer;
    // An offer without "sdp" still comes back, with an empty optional; only an "sdp" of another
    // type throws here.
    if (auto sdp = message.find("sdp"); sdp != message.end()) {
      if (!sdp->is_string()) throw TypeError("'sdp' must be a text");
      offer.sdp = sdp->get<std::string>();
    }
    return offer;
  }
  if (*type == "candidate") {
    const auto candidate = message.find("candidate");
    // A null, "", false, 0 or empty candidate is an end-of-candidates marker and is ignored. A
    // truthy non-string such as 5 goes on to read_candidate and throws TypeError.
    if (candidate == message.end() || !is_truthy(*candidate)) return IgnoredMessage{};
    return read_candidate(message, *candidate);
  }
  return IgnoredMessage{};
}

}  // namespace korvane
