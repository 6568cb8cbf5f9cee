// run_program: no shell, both outputs captured, the time-out kills the child, text is checked.

#include "korvane/utils/subprocess.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvane/utils/errors.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, CapturesBothOutputsAndTheStatusWithoutAShell) {
  // The shell is named outright as the program, and the trailing "ignored" becomes the script's
  // $0. HOME is expanded by the child's shell, so the expected text shows the environment is
  // passed on. printf adds no newline, so nothing may be added or stripped.
  const auto result = run_program(
      {"/bin/sh", "-c", "printf \"out $HOME\"; printf err >&2; exit 3", "ignored"}, 10s);
  EXPECT_EQ(result.stdout_text, "out " + std::string(std::getenv("HOME")));
  EXPECT_EQ(result.stderr_text, "err");
  EXPECT_EQ(result.returncode, 3);
  // run_program returns a non-zero status without throwing; only check_returncode raises.
  EXPECT_THROW(result.check_returncode(), RuntimeError);
  // Arguments reach the program as they are: no shell splits or expands them.
  EXPECT_EQ(run_program({"/bin/echo", "a b", "$HOME", "*"}, 10s).stdout_text, "a b $HOME *\n");
}

TEST(RunProgram, FindsTheProgramThroughPathAndReportsOneItCannotStart) {
  EXPECT_EQ(run_program({"true"}, 10s).returncode, 0);
  // A program not found on PATH raises OSError at start instead of returning a status.
  EXPECT_THROW(run_program({"korvane-no-such-program"}, 10s), OSError);
}

TEST(RunProgram, KillsAndReapsAChildThatOutlivesItsTimeout) {
  const testing::TempDir folder("run-program");
  const auto pid_file = folder / "pid";
  try {
    // exec lets sleep take over the shell's process id. The id written to the file is therefore
    // the very process the time-out must kill.
    run_program({"/bin/sh", "-c", "echo $$ > " + pid_file.string() + "; exec sleep 30"}, 0.5s);
    FAIL() << "no time-out";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Command '/bin/sh -c echo $$ > " + pid_file.string() +
                                             "; exec sleep 30' timed out after 0.5 seconds");
  }
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  // Asserted so that an unread file cannot lead to kill(0, 0), which would probe the whole process
  // group instead of the child.
  ASSERT_GT(pid, 0);
  // Reaped as well as killed: no process, not even a zombie, is left with that id.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunProgram, RefusesOutputThatIsNotUtf8Text) {
  EXPECT_EQ(run_program({"/bin/printf", "caf\\303\\251"}, 10s).stdout_text, "caf\u00e9");
  // A lone byte that is not UTF-8 is refused with ValueError, on stdout and on stderr alike.
  EXPECT_THROW(run_program({"/bin/printf", "caf\\351"}, 10s), ValueError);
  EXPECT_THROW(run_program({"/bin/sh", "-c", "printf '\\377' >&2"}, 10s), ValueError);
}

TEST(RunProgram, ChildGetsDefaultSignalsAndNoInputWhateverTheCallerBlocksOrIgnores) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
  // cat reads the child's standard input and returns at once only if that input is empty.
  // Otherwise the 10 s limit would end the run with an error.
  const auto result =
      run_program({"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; cat"}, 10s);
  ::pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);

  ASSERT_EQ(result.returncode, 0) << result.stderr_text;
  // In these /proc masks, bit n-1 stands for signal n. ours therefore selects SIGINT, SIGTERM and
  // SIGPIPE, which must be clear in both the blocked mask and the ignored mask.
  const unsigned long long ours =
      (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGPIPE - 1));
  std::istringstream masks(result.stdout_text);
  int lines = 0;
  for (std::string name, hex; masks >> name >> hex; ++lines) {
    EXPECT_EQ(std::stoull(hex, nullptr, 16) & ours, 0u) << name;
  }
  EXPECT_EQ(lines, 2) << result.stdout_text;  // and cat found its input empty at once
}

TEST(RunProgram, ReadsOutputLargerThanAPipeHolds) {
  // A million bytes is far more than a pipe buffer holds. The parent must read while the child
  // still writes, or the child would block until the 30 s limit.
  const auto result = run_program({"/bin/sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x"}, 30s);
  EXPECT_EQ(result.returncode, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text.size(), 1000000u);
  EXPECT_EQ(result.stdout_text.find_first_not_of('x'), std::string::npos);
}

}  // namespace
}  // namespace korvane
