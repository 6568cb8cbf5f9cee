/*
 * Keeps a single leaked reaper thread that watches every registered child and reaps it as it ends.
 * `watch` appends to a mutex-guarded list and writes to an eventfd. The thread polls that eventfd
 * together with every watched pidfd, moves newly added children into its own list, and then tries
 * `reap` on each, dropping those that have ended. `ChildExit::reap` asks waitid without blocking,
 * records the outcome once under its mutex, and calls the listener once, outside the lock.
 */
#include "korvane/child_reaper.hpp"

#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "korvane/utils/errors.hpp"
#include "korvane/utils/posix_call.hpp"
#include "korvane/utils/thread.hpp"

namespace korvane {
namespace {

constexpr idtype_t PIDFD_ID_TYPE = static_cast<idtype_t>(3);  // P_PIDFD

class Reaper {
 public:
  static Reaper& instance() {
    // Leaked on purpose: children may end at any time until the process itself ends.
    static auto* reaper = new Reaper;
    return *reaper;
  }

  void watch(std::shared_ptr<ChildExit> child) {
    {
      std::lock_guard lock(_state->mutex);
      _state->added.push_back(std::move(child));
    }
    // eventfd adds each write to its counter, so several watch calls before the thread wakes are
    // drained by one read.
    const std::uint64_t one = 1;
    posix_call("write", [&] { return ::write(_state->wake.get(), &one, sizeof one); });
  }

 private:
  struct State {
    FileDescriptor wake;
    std::mutex mutex;
    std::vector<std::shared_ptr<ChildExit>> added;
  };

  Reaper() : _state(std::make_shared<State>()) {
    _state->wake = FileDescriptor(
        posix_call("eventfd", [] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }));
    _thread = OwnedThread("korvane-reaper", [state = _state] { serve(*state); });
  }

  // Sleeps until a watched child ends or a new one is added; reaps every child that has ended.
  static void serve(State& state) {
    std::vector<std::shared_ptr<ChildExit>> watched;
    std::vector<pollfd> fds;
    for (;;) {
      // The poll set is rebuilt every round because `watched` changes; the eventfd is always entry
      // 0.
      fds.assign(1, pollfd{state.wake.get(), POLLIN, 0});
      for (const auto& child : watched) fds.push_back(pollfd{child->pidfd(), POLLIN, 0});
      posix_call("poll", [&] { return ::poll(fds.data(), fds.size(), -1); });
      std::uint64_t count = 0;
      // The eventfd is nonblocking: a wake by a pidfd alone makes this read fail harmlessly
      // instead of blocking, and a successful read resets the counter to zero.
      [[maybe_unused]] const auto drained = ::read(state.wake.get(), &count, sizeof count);
      {
        std::lock_guard lock(state.mutex);
        for (auto& child : state.added) watched.push_back(std::move(child));
        state.added.clear();
      }
      // Every watched child is tried, not just the ready ones, since WNOHANG returns at once. A
      // child whose reap throws is dropped after its trace is printed, so a pidfd that stays
      // readable cannot keep poll returning forever.
      std::erase_if(watched, [](const std::shared_ptr<ChildExit>& child) {
        try {
          return child->reap();
        } catch (...) {
          print_exception("Traceback (child reaper):", std::current_exception());
          return true;
        }
      });
    }
  }

  std::shared_ptr<State> _state;
  OwnedThread _thread;
};

}  // namespace

std::string describe(const ChildEnd& end) {
  if (end.exit_code) return "exited with status " + std::to_string(*end.exit_code);
  // sigabbrev_np gives the name without its prefix, for example "KILL", and null for a number it
  // does not know, which then reads "signal 64".
  const char* name = ::sigabbrev_np(end.signal);
  return "killed by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(end.signal));
}

bool ChildExit::reap() {
  ChildEnd end;
  ChildEndListener listener;
  {
    std::lock_guard lock(_mutex);
    // Once reaped, the child no longer exists for waitid, so later calls answer from _ended
    // instead of asking again.
    if (_ended) return true;
    siginfo_t info{};
    posix_call("waitid",
               [&] { return ::waitid(PIDFD_ID_TYPE, _pidfd.get(), &info, WEXITED | WNOHANG); });
    // info was zeroed, and WNOHANG with no ended child leaves si_pid at 0.
    if (info.si_pid == 0) return false;
    _ended = true;
    if (info.si_code == CLD_EXITED) _exit_code = info.si_status;
    // For a signalled child si_status holds the signal: SIGKILL gives no exit code and signal 9,
    // while a normal exit gives signal 0.
    end = ChildEnd{info.si_pid, _exit_code, _exit_code ? 0 : info.si_status};
    // Emptied here so the listener runs exactly once.
    listener = std::exchange(_on_end, {});
  }
  // Outside the lock: the listener may ask this very object about the child.
  if (listener) listener(end);
  return true;
}

std::optional<int> ChildExit::exit_code() const {
  std::lock_guard lock(_mutex);
  return _exit_code;
}

void reap_when_ended(std::shared_ptr<ChildExit> child) {
  Reaper::instance().watch(std::move(child));
}

}  // namespace korvane
