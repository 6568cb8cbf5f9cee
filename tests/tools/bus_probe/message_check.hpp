#pragma once
// Decodes one bus message of a known kind and says what it holds, or why it is no good: a message
// that does not decode, or decodes to nothing (an empty scan, frame or depth map, an IMU reading
// that is not finite), is bad.

#include <optional>
#include <string>
#include <string_view>

#include "quilnet/serialization.hpp"

namespace bus_probe {

enum class MessageKind { scan, image, depth, imu };

// The kind named `name` ("scan", "image", "depth", "imu"), or nothing.
std::optional<MessageKind> kind_named(std::string_view name);

struct Verdict {
  bool good = false;
  std::string description;  // what it holds ("640x480 jpeg"), or why it is bad
};

Verdict check_message(MessageKind kind, quilnet::serialization::ByteView payload);

}  // namespace bus_probe
