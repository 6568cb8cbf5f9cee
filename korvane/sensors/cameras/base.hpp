#pragma once
// The camera framework's module. For now it holds where a camera publishes its frames; sensor
// launch records carry these members, so the orchestration builds with them.

#include <array>
#include <string_view>

#include "korvane/utils/text.hpp"

namespace korvane {

// Where a camera offers the frames of its streams.
enum class PublishMode {
  ZENOH = 1,  // the message bus only
  RTC,        // WebRTC viewers only
  BOTH,       // the message bus and WebRTC viewers
  NONE,       // neither
};

template <>
struct EnumTraits<PublishMode> {
  static constexpr std::string_view type_name = "PublishMode";
  static constexpr std::array<std::string_view, 4> names = {"ZENOH", "RTC", "BOTH", "NONE"};
};

}  // namespace korvane
