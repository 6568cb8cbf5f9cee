#pragma once
// TempDir: a fresh folder of a test's own below the system's temporary folder, removed with all
// its content at destruction. Header-only, like the other helpers here that fixtures built into
// the benchmarks use.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace korvane::testing {

class TempDir {
 public:
  // `prefix` names the folder, so that one left behind by a crashed test tells whose it was.
  explicit TempDir(std::string_view prefix = "korvane-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    _path = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }

  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return _path / relative;
  }

  // Writes `text` to `relative` (its folders made as needed) and returns the file's path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const {
    const auto path = _path / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
    return path;
  }

 private:
  std::filesystem::path _path;
};

}  // namespace korvane::testing
