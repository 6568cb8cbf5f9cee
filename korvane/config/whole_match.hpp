#pragma once
// WholeMatch: tests whether a whole text matches a POSIX extended regular expression.
//
// Used in place of std::regex, whose matcher recurses once per character and overflows the stack
// on texts of some tens of thousands of characters (a long --set value or YAML scalar would end
// the process). The C library's matcher needs no stack in proportion to the text. Patterns are
// ASCII; a text holding a NUL byte never matches. Made once (function-local static), then
// read-only: any thread may match.

#include <regex.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

class WholeMatch {
 public:
  explicit WholeMatch(const std::string& pattern) {
    const std::string anchored = "^(" + pattern + ")$";
    if (::regcomp(&_compiled, anchored.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
      throw std::logic_error("invalid pattern: " + pattern);
    }
  }
  WholeMatch(const WholeMatch&) = delete;
  WholeMatch& operator=(const WholeMatch&) = delete;
  ~WholeMatch() { ::regfree(&_compiled); }

  bool operator()(std::string_view text) const {
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string terminated(text);
    return ::regexec(&_compiled, terminated.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t _compiled;
};

}  // namespace korvane
