#pragma once
// The end of child processes, watched for the whole life of the process.
//
// ChildExit is the end of one child, tracked by its pidfd and shared between the child's handle
// (ChildProcess) and the process-wide reaper thread. `reap_when_ended` hands a child to that
// thread (started on first use and, like the spawner, living as long as the process), which reaps
// the child as soon as it ends, whether or not a handle still exists: no child is left a zombie,
// and its liveness and exit status are right whenever they are asked for. ChildExit is safe from
// any thread.

#include <memory>
#include <mutex>
#include <optional>

#include "korvane/utils/file_descriptor.hpp"

namespace korvane {

class ChildExit {
 public:
  explicit ChildExit(FileDescriptor pidfd) : pidfd_(std::move(pidfd)) {}

  int pidfd() const { return pidfd_.get(); }
  // Reaps the child if it has ended; true once it has. OSError when the kernel refuses.
  bool reap();
  // The exit status once the child has ended normally.
  std::optional<int> exit_code() const;

 private:
  const FileDescriptor pidfd_;
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::optional<int> exit_code_;
};

// Has the reaper thread reap `child` when it ends.
void reap_when_ended(std::shared_ptr<ChildExit> child);

}  // namespace korvane
