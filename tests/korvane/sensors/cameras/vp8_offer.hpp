#pragma once
// What a browser offers for receive-only VP8 video, for tests that need an offer to answer.

#include <string>

namespace korvane::testing {

// One BUNDLEd video section, mid "0", VP8 as payload type 96.
std::string vp8_offer();

}  // namespace korvane::testing
