#pragma once
// Fixtures for tests that run real processes: a bus endpoint of its own on a free loopback port,
// a robot name of its own and the process table as /proc shows it. The temporary folder, the
// child processes and the bounded wait are the shared ones of tests/support.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_process.hpp"
#include "tests/support/wait.hpp"

namespace korvane::testing {

// A loopback TCP port with the three above it free at the time of asking.
int free_bus_port();

// Writes a bus configuration that connects to tcp/127.0.0.1:port and returns its path.
std::filesystem::path write_bus_config(const std::filesystem::path& folder, int port);

// A robot name that no other test process uses.
std::string unique_robot_name(const std::string& prefix);

// Live children of `parent`, as /proc shows them (zombies excluded).
std::vector<pid_t> children_of(pid_t parent);
// True when `pid` names no live process (gone, or a zombie awaiting its reaper).
bool process_gone(pid_t pid);
// The command line of `pid`, arguments joined by spaces; empty when it is gone.
std::string command_line(pid_t pid);

std::string read_file(const std::filesystem::path& path);

}  // namespace korvane::testing
