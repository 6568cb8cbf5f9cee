#pragma once

#include <cstdint>
#include <vector>

namespace quilnet {

// What the bus carries: message bodies, query requests and replies.
using Bytes = std::vector<std::uint8_t>;

}  // namespace quilnet
