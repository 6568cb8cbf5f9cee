/*
 * Starts child programs with posix_spawn or posix_spawnp. The caller records descriptor actions in
 * a SpawnFileActions. spawn_program builds a fresh SpawnAttributes for each call, which resets
 * SIGINT, SIGTERM and SIGPIPE to their default actions and empties the signal mask. It then passes
 * both, with a null-terminated argv and this process's environ, to the spawn call. Failed init,
 * add and spawn calls become OSError carrying the returned error number.
 */
#include "korvane/utils/spawn.hpp"

#include <signal.h>

#include "korvane/utils/posix_call.hpp"

// POSIX has programs declare environ themselves.
extern char** environ;

namespace korvane {
namespace {

// The posix_spawn calls report their failure as the returned number, not through errno.
void check(const char* what, int error) {
  if (error != 0) raise_os_error(what, error);
}

// Owns the signal attributes every child is spawned with.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    check("posix_spawnattr_init", ::posix_spawnattr_init(&_attr));
    sigset_t defaults;
    sigemptyset(&defaults);
    // These signals are reset to default in the child even where this process ignores or handles
    // them.
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&_attr, &defaults);
    posix_spawnattr_setsigmask(&_attr, &empty);
    // These flags make the default set and the mask above take effect.
    posix_spawnattr_setflags(&_attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&_attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &_attr; }

 private:
  posix_spawnattr_t _attr;
};

}  // namespace

SpawnFileActions::SpawnFileActions() {
  check("posix_spawn_file_actions_init", ::posix_spawn_file_actions_init(&_actions));
}

SpawnFileActions::~SpawnFileActions() { posix_spawn_file_actions_destroy(&_actions); }

void SpawnFileActions::open(int target, const char* path, int flags) {
  check("posix_spawn_file_actions_addopen",
        ::posix_spawn_file_actions_addopen(&_actions, target, path, flags, 0));
}

void SpawnFileActions::dup2(int fd, int target) {
  check("posix_spawn_file_actions_adddup2",
        ::posix_spawn_file_actions_adddup2(&_actions, fd, target));
}

pid_t spawn_program(const std::string& file, const std::vector<std::string>& argv,
                    const SpawnFileActions& actions, ProgramLookup lookup) {
  const SpawnAttributes attributes;
  std::vector<char*> pointers;
  // The argv type posix_spawn takes is non-const char*, and the list must end with nullptr.
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  // posix_spawnp searches PATH when the file name has no slash.
  const auto spawn = lookup == ProgramLookup::PATH ? ::posix_spawnp : ::posix_spawn;
  pid_t pid = 0;
  const int error =
      spawn(&pid, file.c_str(), actions.get(), attributes.get(), pointers.data(), environ);
  if (error != 0) raise_os_error("Cannot start " + file, error);
  return pid;
}

}  // namespace korvane
