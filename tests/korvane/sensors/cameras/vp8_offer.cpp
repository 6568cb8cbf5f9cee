/*
 * Builds a fixed SDP offer with one BUNDLEd, receive-only video section. The section offers VP8 on
 * payload type 96 with NACK and PLI feedback, and an RTX retransmission stream on 97 tied to it by
 * apt=96.
 */
#include "tests/korvane/sensors/cameras/vp8_offer.hpp"

namespace korvane::testing {

std::string vp8_offer() {
  // The fingerprint entry is several adjacent string literals that join into one element, so the
  // array still holds exactly one entry per SDP line.
  const char* lines[] = {"v=0",
                         "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
                         "s=-",
                         "t=0 0",
                         "a=group:BUNDLE 0",
                         "a=msid-semantic: WMS",
                         "m=video 9 UDP/TLS/RTP/SAVPF 96 97",
                         "c=IN IP4 0.0.0.0",
                         "a=rtcp:9 IN IP4 0.0.0.0",
                         "a=ice-ufrag:tEsT",
                         "a=ice-pwd:abcdefghijklmnopqrstuvwx",
                         "a=ice-options:trickle",
                         "a=fingerprint:sha-256 "
                         "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
                         "AB:CD:EF:01:23:45:67:89",
                         "a=setup:actpass",
                         "a=mid:0",
                         "a=recvonly",
                         "a=rtcp-mux",
                         "a=rtpmap:96 VP8/90000",
                         "a=rtcp-fb:96 nack",
                         "a=rtcp-fb:96 nack pli",
                         "a=rtpmap:97 rtx/90000",
                         "a=fmtp:97 apt=96"};
  std::string sdp;
  // CRLF goes after every entry, the last one included, because each SDP line must end with CRLF;
  // joining the entries with separators would leave the final attribute unterminated.
  for (const char* line : lines) sdp += std::string(line) + "\r\n";
  return sdp;
}

}  // namespace korvane::testing
