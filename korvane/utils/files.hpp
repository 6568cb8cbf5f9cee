#pragma once
// Whole-file reading and atomic replacement, with errors in the system's form:
// FileNotFoundError for a missing path, OSError otherwise, "[Errno N] <reason>: '<path>'".

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// The user's home folder: HOME when set and not empty, else the user database's entry;
// RuntimeError when neither gives one.
std::filesystem::path home_folder();

// Throws FileNotFoundError for ENOENT, OSError for any other errno, naming `path`.
[[noreturn]] void raise_os_error(int error, const std::filesystem::path& path);

// The whole content of the regular file at `path`; anything else (a folder, a FIFO, a device) is
// refused with OSError, as a FIFO or a device could block or never end.
std::string read_text_file(const std::filesystem::path& path);

// The file a path finally names, symbolic links followed, so that replacing it keeps the links.
std::filesystem::path follow_links(std::filesystem::path path);

// Replaces the file at `target` (a symbolic link is followed) by one holding `text`: a temporary
// file in the same folder takes the target's permissions (new files get the umask's), is flushed
// to disk and renamed over the target. On failure the target is untouched and the temporary file
// removed. The folder must exist.
void replace_file(const std::filesystem::path& target, std::string_view text);

}  // namespace korvane
