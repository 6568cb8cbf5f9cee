#pragma once
// Running an external program to its end and capturing what it prints, as the device tools are
// run: found through PATH, never through a shell, with a time-out after which the child is killed.
// The child gets /dev/null as input, SIGINT, SIGTERM and SIGPIPE at their defaults and an empty
// signal mask; it inherits no descriptor of ours. Every child is reaped before `run_program`
// returns or throws. Callable from any thread.

#include <chrono>
#include <string>
#include <vector>

namespace korvane {

struct CompletedProcess {
  std::vector<std::string> args;
  int returncode = 0;  // the exit status, or minus the signal that ended the child
  std::string stdout_text;
  std::string stderr_text;

  // RuntimeError "Command '<args>' returned non-zero exit status N" unless the status is 0.
  void check_returncode() const;
};

// Runs args[0] with the other elements as its arguments and waits at most `timeout` for it to end
// and close both outputs. OSError when it cannot be started; RuntimeError "Command '<args>' timed
// out after <timeout> seconds" once it has been killed for outliving `timeout`; ValueError when
// either output is not UTF-8 text.
CompletedProcess run_program(const std::vector<std::string>& args,
                             std::chrono::duration<double> timeout);

}  // namespace korvane
