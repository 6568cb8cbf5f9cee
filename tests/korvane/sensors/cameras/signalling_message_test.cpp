/*
 * Sorts signalling text into offers, candidates, ignored messages and two kinds of error, using
 * one parameterised test driven by a table of JSON inputs. outcome_of turns each parse result or
 * exception into an Outcome, so each table row states only the expected bucket and never looks
 * inside the message. Further tests check how an ICE candidate is split into fields, the exact
 * error text for malformed candidate attributes, and how an m-line index is found from a mid in
 * SDP text.
 */
#include "korvane/sensors/cameras/signalling_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {
namespace {

// Carries the "candidate:" prefix. It is used both to build messages and as the expected
// sdp_line(), which shows that the prefix comes back after parsing.
constexpr const char* HOST_CANDIDATE =
    "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0";

// InvalidJson and MessageError are kept apart so the table can tell text that is not JSON from
// JSON of the wrong shape.
enum class Outcome { Ignored, Offer, Candidate, InvalidJson, MessageError };

struct MessageCase {
  const char* name;
  std::string text;
  Outcome outcome;
};

// InvalidJson is caught before Error because C++ uses the first handler that matches. Any variant
// alternative other than an offer or a candidate counts as Ignored, and an exception of any other
// type escapes and fails the test.
Outcome outcome_of(const std::string& text) {
  try {
    const auto message = parse_signalling_message(text);
    if (std::holds_alternative<OfferMessage>(message)) return Outcome::Offer;
    if (std::holds_alternative<CandidateMessage>(message)) return Outcome::Candidate;
    return Outcome::Ignored;
  } catch (const InvalidJson&) {
    return Outcome::InvalidJson;
  } catch (const Error&) {
    return Outcome::MessageError;
  }
}

class SignallingMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(SignallingMessageTest, IsReadAsExpected) {
  EXPECT_EQ(outcome_of(GetParam().text), GetParam().outcome);
}

// The helper closes the candidate string itself and then splices `extra` in before the final
// brace, so `extra` must begin with a comma. For example, `,"sdpMid":"0"` gives
// {"type":"candidate","candidate":"candidate:1 ... generation 0","sdpMid":"0"}.
std::string candidate_message(const std::string& extra) {
  return std::string(R"({"type":"candidate","candidate":")") + HOST_CANDIDATE + "\"" + extra + "}";
}

// The index has to be a non-negative integer that fits in 32 bits: 4294967295 passes, but
// 4294967296, -1 and 1.5 fail. An empty, null or missing candidate is ignored, while a missing mid
// or index is an error. The type is matched case-sensitively. The name lambda turns each case name
// into the test suffix.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SignallingMessageTest,
    ::testing::Values(
        MessageCase{"Offer", R"({"type":"offer","sdp":"v=0"})", Outcome::Offer},
        MessageCase{"OfferWithoutSdpIsActedUponLater", R"({"type":"offer"})", Outcome::Offer},
        MessageCase{"OfferWithNonTextSdp", R"({"type":"offer","sdp":5})", Outcome::MessageError},
        MessageCase{"Candidate", candidate_message(R"(,"sdpMid":"0","sdpMLineIndex":0)"),
                    Outcome::Candidate},
        MessageCase{"CandidateWithNullMidAndIndex",
                    candidate_message(R"(,"sdpMid":null,"sdpMLineIndex":null)"),
                    Outcome::Candidate},
        MessageCase{"CandidateWithLargestIndex",
                    candidate_message(R"(,"sdpMid":"0","sdpMLineIndex":4294967295)"),
                    Outcome::Candidate},
        MessageCase{"CandidateWithIndexBeyond32Bits",
                    candidate_message(R"(,"sdpMid":"0","sdpMLineIndex":4294967296)"),
                    Outcome::MessageError},
        MessageCase{"CandidateWithHugeIndex",
                    candidate_message(R"(,"sdpMid":"0","sdpMLineIndex":18446744073709551615)"),
                    Outcome::MessageError},
        MessageCase{"CandidateWithNegativeIndex",
                    candidate_message(R"(,"sdpMid":"0","sdpMLineIndex":-1)"),
                    Outcome::MessageError},
        MessageCase{"CandidateWithFractionalIndex",
                    candidate_message(R"(,"sdpMid":"0","sdpMLineIndex":1.5)"),
                    Outcome::MessageError},
        MessageCase{"CandidateWithoutMid", candidate_message(R"(,"sdpMLineIndex":0)"),
                    Outcome::MessageError},
        MessageCase{"CandidateWithoutIndex", candidate_message(R"(,"sdpMid":"0")"),
                    Outcome::MessageError},
        MessageCase{
            "CandidateWithoutColon",
            R"({"type":"candidate","candidate":"1 1 udp 1 127.0.0.1 5 typ host","sdpMid":"0","sdpMLineIndex":0})",
            Outcome::MessageError},
        MessageCase{
            "CandidateThatDoesNotParse",
            R"({"type":"candidate","candidate":"candidate:garbage","sdpMid":"0","sdpMLineIndex":0})",
            Outcome::MessageError},
        MessageCase{"EmptyCandidate", R"({"type":"candidate","candidate":""})", Outcome::Ignored},
        MessageCase{"NullCandidate", R"({"type":"candidate","candidate":null})", Outcome::Ignored},
        MessageCase{"MissingCandidate", R"({"type":"candidate"})", Outcome::Ignored},
        MessageCase{"UnknownType", R"({"type":"bye"})", Outcome::Ignored},
        MessageCase{"TypeIsCaseSensitive", R"({"type":"Offer","sdp":"v=0"})", Outcome::Ignored},
        MessageCase{"NoType", R"({"sdp":"v=0"})", Outcome::Ignored},
        MessageCase{"NotJson", "hello", Outcome::InvalidJson},
        MessageCase{"TruncatedJson", R"({"type":"offer")", Outcome::InvalidJson},
        MessageCase{"JsonThatIsNotAnObject", R"([1,2])", Outcome::MessageError}),
    [](const auto& info) { return std::string(info.param.name); });

// The attribute is the text after "candidate:", and sdp_line() puts the prefix back. The address,
// port and type are read from the attribute, while the mid and index (1 here) come from the JSON
// fields.
TEST(IceCandidateTest, TheWordAndColonAreDroppedAndRestoredForTheStack) {
  const auto message =
      parse_signalling_message(candidate_message(R"(,"sdpMid":"0","sdpMLineIndex":1)"));
  const IceCandidate& candidate = std::get<CandidateMessage>(message).candidate;
  EXPECT_EQ(candidate.attribute, "1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0");
  EXPECT_EQ(candidate.sdp_line(), HOST_CANDIDATE);
  EXPECT_EQ(candidate.address, "127.0.0.1");
  EXPECT_EQ(candidate.port, 50000u);
  EXPECT_EQ(candidate.type, "host");
  EXPECT_EQ(candidate.sdp_mid, "0");
  EXPECT_EQ(candidate.sdp_mline_index, 1u);
}

// Each attribute is rejected. They include a line with too few fields, port 70000 (above 65535), a
// non-numeric component, an sctp transport, "type" in place of "typ", and an unknown type. The
// error text has to repeat the attribute exactly.
TEST(IceCandidateTest, MalformedAttributesAreRejectedWithTheirText) {
  for (const char* attribute :
       {"", "1 1 udp 1 127.0.0.1", "1 1 udp 1 127.0.0.1 70000 typ host",
        "1 x udp 1 127.0.0.1 5 typ host", "1 1 sctp 1 127.0.0.1 5 typ host",
        "1 1 udp 1 127.0.0.1 5 type host", "1 1 udp 1 127.0.0.1 5 typ bogus"}) {
    try {
      candidate_from_sdp(attribute);
      ADD_FAILURE() << "accepted: " << attribute;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Invalid ICE candidate: ") + attribute);
    }
  }
}

// A session-level a=mid before the first m= line does not count. The m= lines are counted from 0:
// audio is 0, mid "1" is 1 and mid "10" is 2. The lookup matches exactly, so "1" does not match
// "10". The last section uses bare \n line endings and is still found.
TEST(MlineIndexForMidTest, FindsTheMediaSectionThatCarriesTheMid) {
  const std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=mid:session\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:10\n";
  const std::vector<std::pair<std::string, std::optional<unsigned>>> cases{
      {"audio", 0u}, {"1", 1u}, {"10", 2u}, {"session", std::nullopt}, {"2", std::nullopt}};
  for (const auto& [mid, expected] : cases) {
    EXPECT_EQ(mline_index_for_mid(sdp, mid), expected) << mid;
  }
  EXPECT_EQ(mline_index_for_mid("", "0"), std::nullopt);
}

}  // namespace
}  // namespace korvane
