#pragma once
// Sets or removes environment variables for one test and puts the old values back afterwards.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace korvane::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : _saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // nullopt removes the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!_saved.contains(name)) {
      const char* old = std::getenv(name.c_str());
      _saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> _saved;
};

}  // namespace korvane::testing
