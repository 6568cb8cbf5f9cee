#pragma once
// The end of child processes, watched for the whole life of the process.
//
// ChildExit is the end of one child, tracked by its pidfd and shared between the child's handle
// (ChildProcess) and the process-wide reaper thread. `reap_when_ended` hands a child to that
// thread (started on first use and, like the spawner, living as long as the process), which reaps
// the child as soon as it ends, whether or not a handle still exists: no child is left a zombie,
// and its liveness and exit status are right whenever they are asked for. A listener given to
// ChildExit hears of the end as soon as the child is reaped. ChildExit is safe from any thread.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "korvane/utils/file_descriptor.hpp"

namespace korvane {

// How one child ended: its exit status, or the signal that ended it.
struct ChildEnd {
  pid_t pid = 0;
  std::optional<int> exit_code;
  int signal = 0;
};

// "exited with status 1", "killed by SIGKILL".
std::string describe(const ChildEnd& end);

// Told once, on the thread that reaps the child (the reaper's, as a rule), that the child ended.
using ChildEndListener = std::function<void(const ChildEnd&)>;

class ChildExit {
 public:
  explicit ChildExit(FileDescriptor pidfd, ChildEndListener on_end = {})
      : _pidfd(std::move(pidfd)), _on_end(std::move(on_end)) {}

  int pidfd() const { return _pidfd.get(); }
  // Reaps the child if it has ended; true once it has. OSError when the kernel refuses.
  bool reap();
  // The exit status once the child has ended normally.
  std::optional<int> exit_code() const;

 private:
  const FileDescriptor _pidfd;
  mutable std::mutex _mutex;
  bool _ended = false;
  std::optional<int> _exit_code;
  ChildEndListener _on_end;
};

// Has the reaper thread reap `child` when it ends.
void reap_when_ended(std::shared_ptr<ChildExit> child);

}  // namespace korvane
