// ChildProcess: what a child receives (input on its descriptor, signal state, no stray
// descriptors) and how its end is observed and brought about.

#include "korvane/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <chrono>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "korvane/signal_events.hpp"
#include "korvane/utils/errors.hpp"
#include "process_fixture.hpp"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

ChildProcess shell(const std::string& script, std::string input = {}) {
  return ChildProcess("/bin/sh", {"-c", script}, std::move(input));
}

TEST(ChildProcessTest, ChildReadsItsInputAndInheritsOnlyStandardStreamsAndTheInput) {
  TempDir dir;
  const auto out = dir.path() / "out";
  signal_events::install({SIGINT, SIGTERM});  // descriptors of ours that must not reach the child
  auto earlier = shell("exec sleep 30");
  earlier.start();
  // Signals that the parent blocks or handles reach the child at their defaults.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  auto child =
      shell("cat <&3 > " + out.string() + "; grep -E '^Sig(Blk|Ign)' /proc/self/status > " +
                out.string() + ".sig; exec ls /proc/self/fd > " + out.string() + ".fds",
            std::string(200000, 'x'));  // more than a pipe holds by default
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  EXPECT_FALSE(child.is_alive());
  child.start();
  child.join(30s);
  EXPECT_FALSE(child.is_alive());
  EXPECT_EQ(child.exit_code(), 0);
  EXPECT_EQ(read_file(out), std::string(200000, 'x'));
  // Beyond 0, 1, 2 and the input, only what this test's own parent left open (and the
  // descriptor ls opens to list them): nothing of ours.
  std::set<std::string> allowed = {"0", "1", "2", "3"};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) allowed.insert(entry.path().filename().string());
  }
  std::istringstream fds(read_file(out.string() + ".fds"));
  int unexpected = 0;
  for (std::string fd; fds >> fd;) unexpected += allowed.contains(fd) ? 0 : 1;
  earlier.kill();
  EXPECT_LE(unexpected, 1) << read_file(out.string() + ".fds");  // ls's own listing descriptor
  // SIGINT and SIGTERM are neither blocked nor ignored in the child.
  std::istringstream masks(read_file(out.string() + ".sig"));
  const unsigned long long int_term = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  for (std::string name, hex; masks >> name >> hex;) {
    EXPECT_EQ(std::stoull(hex, nullptr, 16) & int_term, 0u) << name;
  }
}

TEST(ChildProcessTest, TerminateKillAndBoundedJoin) {
  auto polite = shell("exec sleep 30");
  polite.start();
  EXPECT_GT(polite.pid(), 0);
  EXPECT_TRUE(polite.is_alive());
  polite.join(50ms);  // times out and reports nothing
  EXPECT_TRUE(polite.is_alive());
  polite.terminate();
  polite.join(10s);
  EXPECT_FALSE(polite.is_alive());
  EXPECT_FALSE(polite.exit_code().has_value());  // ended by the signal
  polite.terminate();                            // an ended child is not signalled again

  // An ignored signal stays ignored through exec.
  auto stubborn = shell("trap '' TERM; exec sleep 30");
  stubborn.start();
  ASSERT_TRUE(wait_until([&] { return command_line(stubborn.pid()) == "sleep 30"; }, 10s));
  stubborn.terminate();
  stubborn.join(200ms);
  EXPECT_TRUE(stubborn.is_alive());
  stubborn.kill();
  stubborn.join();
  EXPECT_FALSE(stubborn.is_alive());
  EXPECT_THROW(stubborn.start(), RuntimeError);
}

// True once `pid` is reaped: a zombie still has its /proc entry.
bool reaped(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(ChildProcessTest, ChildIsReapedAsSoonAsItEndsWithoutBeingAsked) {
  // A child that ends by itself: nothing asks about it until it is gone.
  auto quitter = shell("exit 3");
  quitter.start();
  EXPECT_TRUE(wait_until([&] { return reaped(quitter.pid()); }, 10s));
  EXPECT_FALSE(quitter.is_alive());
  EXPECT_EQ(quitter.exit_code(), 3);

  // A child whose handle is gone before it ends (as a process that outlives its kill wait).
  pid_t orphan = 0;
  {
    auto child = shell("exec sleep 30");
    child.start();
    orphan = child.pid();
  }
  ASSERT_FALSE(reaped(orphan));
  ASSERT_EQ(::kill(orphan, SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return reaped(orphan); }, 10s));
}

// What a listener heard; shared, since the reaper thread calls it.
struct HeardEnds {
  std::mutex mutex;
  std::vector<std::pair<pid_t, std::string>> ends;

  std::vector<std::pair<pid_t, std::string>> get() {
    std::lock_guard lock(mutex);
    return ends;
  }
};

TEST(ChildProcessTest, ListenerHearsOnceHowEachChildEndedEvenWithoutItsHandle) {
  auto heard = std::make_shared<HeardEnds>();
  const auto listen = [heard](ChildProcess& child) {
    child.on_end([heard](const ChildEnd& end) {
      std::lock_guard lock(heard->mutex);
      heard->ends.emplace_back(end.pid, describe(end));
    });
  };
  auto quitter = shell("exit 3");
  listen(quitter);
  auto terminated = shell("exec sleep 30");
  listen(terminated);
  pid_t killed = 0;
  {
    auto child = shell("exec sleep 30");
    listen(child);
    child.start();
    killed = child.pid();
  }
  quitter.start();
  terminated.start();
  terminated.terminate();
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return heard->get().size() == 3; }, 10s));
  terminated.join();
  EXPECT_FALSE(terminated.is_alive());  // asking again tells the listener nothing new

  std::vector<std::pair<pid_t, std::string>> expected = {{quitter.pid(), "exited with status 3"},
                                                         {terminated.pid(), "killed by SIGTERM"},
                                                         {killed, "killed by SIGKILL"}};
  auto ends = heard->get();
  std::sort(ends.begin(), ends.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ends, expected);
}

TEST(ChildProcessTest, MissingProgramFailsToStart) {
  ChildProcess child("/nonexistent/program", {}, "");
  EXPECT_THROW(child.start(), OSError);
  EXPECT_FALSE(child.is_alive());
}

}  // namespace
}  // namespace korvane::testing
