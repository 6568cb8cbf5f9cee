#pragma once
// What the harnesses share: a failed property ends the run the way a crash does, so the fuzzer
// keeps the input and reports it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace korvane::fuzz {

inline void expect(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace korvane::fuzz
