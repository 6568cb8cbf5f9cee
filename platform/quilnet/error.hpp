#pragma once

#include <stdexcept>

namespace quilnet {

// Every failure the bus library reports: bad configuration, bad bytes, use after shutdown.
class Error : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

}  // namespace quilnet
