/*
 * Gives process-level tests a block of four free loopback ports, a bus configuration file that
 * points at that block, a robot name unique to the process, and a view of the process table read
 * from /proc. free_bus_port tests ports by binding to each one briefly, and write_bus_config
 * writes the port it returns into the file. children_of, process_gone and command_line read /proc
 * files through read_file. stat_of gets the state and the parent by parsing after the last closing
 * parenthesis.
 */
#include "process_fixture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "korvane/utils/file_descriptor.hpp"

namespace korvane::testing {
namespace fs = std::filesystem;

namespace {

// Binds a throwaway socket to the loopback address at this port. Success means nothing held the
// port at that moment. The descriptor closes when fd leaves scope, which frees the port again, so
// another process can still take it before the caller binds.
bool port_free(int port) {
  const FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

int free_bus_port() {
  // Ports spread by process id, so that parallel test processes rarely try the same block.
  static std::atomic<int> next{20000 + (::getpid() * 4) % 30000};
  for (int attempt = 0; attempt < 2000; ++attempt) {
    // The shared atomic counter steps by 4, so each attempt, and each thread of this process, gets
    // a fresh block. For example, pid 1000 starts at 20000 + 4000 % 30000 = 24000 and tries
    // 24000–24003 first.
    int port = next.fetch_add(4);
    // Past 60000 the block wraps into the range again without changing the counter. For example,
    // 60004 becomes 20000 + 60004 % 40000 = 40004.
    if (port > 60000) port = 20000 + port % 40000;
    if (port_free(port) && port_free(port + 1) && port_free(port + 2) && port_free(port + 3)) {
      return port;
    }
  }
  // Reached only after 2000 blocks each had at least one port in use.
  throw std::runtime_error("no free port block");
}

fs::path write_bus_config(const fs::path& folder, int port) {
  const auto path = folder / "bus.json5";
  std::ofstream(path) << "{ mode: 'peer', connect: { endpoints: ['tcp/127.0.0.1:" << port
                      << "'] } }\n";
  return path;
}

std::string unique_robot_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The pid separates test processes, and the counter separates calls within one process. For
  // example, prefix "failing" in pid 4321 gives "failing-4321-0" and then "failing-4321-1".
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

namespace {

// State and parent from /proc/PID/stat; the command name may hold spaces and parentheses.
std::optional<std::pair<char, pid_t>> stat_of(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' ends the command name whatever it contains, and the state and the parent pid
  // follow it. A vanished process yields empty text, which has no ')', so the result is nullopt.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return std::make_pair(state, parent);
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Skips entries of /proc that are not process ids.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto stat = stat_of(pid);
    // A process that ended between the listing and the read yields nullopt and is skipped.
    if (stat && stat->second == parent && stat->first != 'Z') children.push_back(pid);
  }
  return children;
}

bool process_gone(pid_t pid) {
  const auto stat = stat_of(pid);
  // Treats a dead ('X') or zombie ('Z') entry the same as a missing one.
  return !stat || stat->first == 'Z' || stat->first == 'X';
}

std::string command_line(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  // cmdline separates arguments with NUL and ends with one. For example, "sleep\0" "30\0" becomes
  // "sleep 30" after the trailing space is stripped.
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps bytes such as NUL unchanged for command_line to replace.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace korvane::testing
