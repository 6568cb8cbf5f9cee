#pragma once
// Starting a child program the way every child of ours starts: posix_spawn with SIGINT, SIGTERM
// and SIGPIPE at their default actions and an empty signal mask, whatever the spawning thread
// blocks or handles, and with the descriptor plumbing its caller records in a SpawnFileActions.
// A SpawnFileActions owns its posix_spawn object and frees it on destruction; for one thread.

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace korvane {

// What the child does with its descriptors before its program runs. OSError when an action
// cannot be recorded.
class SpawnFileActions {
 public:
  SpawnFileActions();
  ~SpawnFileActions();
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // The child's descriptor `target` is `path`, opened with `flags`.
  void open(int target, const char* path, int flags);
  // Our `fd` becomes the child's `target`; dup2 onto another number clears close-on-exec for the
  // child's copy only.
  void dup2(int fd, int target);
  const posix_spawn_file_actions_t* get() const { return &_actions; }

 private:
  posix_spawn_file_actions_t _actions;
};

// Where spawn_program looks for the program file.
enum class ProgramLookup { EXACT, PATH };

// Starts `file` with `argv` (its first element the name the program sees itself by) and the
// environment of this process. OSError "Cannot start <file>: <reason>" when no child was made.
pid_t spawn_program(const std::string& file, const std::vector<std::string>& argv,
                    const SpawnFileActions& actions, ProgramLookup lookup);

}  // namespace korvane
