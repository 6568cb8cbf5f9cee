/*
 * Starts one program as a child process and tracks it by a pidfd until it ends. `start` first
 * builds a pipe already filled with the input. A single long-lived spawner thread, fed through a
 * mutex-guarded queue of packaged tasks, then spawns the child with the pipe's read end moved onto
 * descriptor 3. `start` then opens a pidfd for the new id and hands a shared ChildExit to the
 * process-wide reaper. `is_alive`, `send`, `join` and `exit_code` all go through that ChildExit,
 * so they agree with whatever the reaper has already seen.
 */
#include "korvane/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <utility>

#include "korvane/child_reaper.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/file_descriptor.hpp"
#include "korvane/utils/posix_call.hpp"
#include "korvane/utils/spawn.hpp"
#include "korvane/utils/thread.hpp"

namespace korvane {
namespace {

// The kernel ends a child that asked for PR_SET_PDEATHSIG when the *thread* that spawned it ends,
// so every child is spawned from this one thread, which lives as long as the process.
class Spawner {
 public:
  static Spawner& instance() {
    // Leaked on purpose: the thread must outlive every other object of the process.
    static auto* spawner = new Spawner;
    return *spawner;
  }

  // The task captures by reference, which holds because this call blocks on the future until the
  // spawner thread has run it. An exception thrown by spawn_here is stored in the future and
  // rethrown here by get.
  pid_t spawn(const std::string& program, const std::vector<std::string>& args, int input_fd) {
    std::packaged_task<pid_t()> task([&] { return spawn_here(program, args, input_fd); });
    auto result = task.get_future();
    {
      std::lock_guard lock(_state->mutex);
      _state->tasks.push_back(std::move(task));
    }
    _state->wake.notify_one();
    return result.get();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::packaged_task<pid_t()>> tasks;
  };

  // The thread's lambda holds its own reference to the shared state, independent of the Spawner
  // object.
  Spawner() : _state(std::make_shared<State>()) {
    _thread = OwnedThread("korvane-spawner", [state = _state] { serve(*state); });
  }

  // The lock is released before the task runs, so other callers can queue their spawns while one
  // is in progress.
  static void serve(State& state) {
    for (;;) {
      std::unique_lock lock(state.mutex);
      state.wake.wait(lock, [&] { return !state.tasks.empty(); });
      auto task = std::move(state.tasks.front());
      state.tasks.pop_front();
      lock.unlock();
      task();
    }
  }

  static pid_t spawn_here(const std::string& program, const std::vector<std::string>& args,
                          int input_fd) {
    SpawnFileActions actions;
    actions.dup2(input_fd, ChildProcess::input_fd);
    // The child's argv[0] is the program path itself, followed by the given arguments.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_program(program, argv, actions, ProgramLookup::EXACT);
  }

  std::shared_ptr<State> _state;
  OwnedThread _thread;
};

// A pipe holding `input` and then its end, whose read end never has the child's number.
FileDescriptor input_pipe(const std::string& input) {
  int fds[2];
  posix_call("pipe2", [&] { return ::pipe2(fds, O_CLOEXEC); });
  // F_DUPFD_CLOEXEC takes the lowest free number from 10 up, so the read end can never be 3.
  // raw_read closes the original number when the function returns.
  FileDescriptor raw_read(fds[0]);
  FileDescriptor write_end(fds[1]);
  FileDescriptor read_end(
      posix_call("fcntl", [&] { return ::fcntl(raw_read.get(), F_DUPFD_CLOEXEC, 10); }));
  const auto capacity = posix_call("fcntl", [&] { return ::fcntl(write_end.get(), F_GETPIPE_SZ); });
  // Nothing reads until the child runs, so input larger than the pipe would block the blocking
  // write forever. The buffer is grown to the input's size first.
  if (input.size() > static_cast<std::size_t>(capacity)) {
    posix_call("fcntl", [&] {
      return ::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(input.size()));
    });
  }
  // Written before the child exists, so no write can meet a closed reader.
  std::size_t done = 0;
  // write may take only part of the input per call; the loop resumes from the offset `done`.
  while (done < input.size()) {
    done += static_cast<std::size_t>(posix_call("write", [&] {
      return ::write(write_end.get(), input.data() + done, input.size() - done);
    }));
  }
  // write_end closes on return, so the child reads end-of-file right after the input.
  return read_end;
}

}  // namespace

ChildProcess::ChildProcess(std::filesystem::path program, std::vector<std::string> args,
                           std::string input)
    : _program(std::move(program)), _args(std::move(args)), _input(std::move(input)) {}

ChildProcess::~ChildProcess() = default;

void ChildProcess::start() {
  // _pid is set only after every step succeeds, so a start that threw leaves 0 and may be called
  // again.
  if (_pid != 0) throw RuntimeError("cannot start a process twice");
  auto input = input_pipe(_input);
  const pid_t pid = Spawner::instance().spawn(_program.string(), _args, input.get());
  // Unreaped, the child keeps its id, so this pidfd cannot name another process.
  FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    // errno is saved before kill and waitpid can overwrite it. The child is then killed and reaped
    // here, so no untracked zombie is left behind.
    const int error = errno;
    ::kill(pid, SIGKILL);
    retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
    raise_os_error("pidfd_open", error);
  }
  ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
  _pid = pid;
  // The listener is moved into ChildExit here, so one set after start is never used.
  _exit = std::make_shared<ChildExit>(std::move(pidfd), std::move(_on_end));
  reap_when_ended(_exit);
  // The input already sits in the pipe and is no longer needed.
  _input.clear();
}

// Calls reap, so asking can itself reap the child, and then run its listener, on this thread.
// Before start there is no ChildExit, so this is false.
bool ChildProcess::is_alive() { return _exit && !_exit->reap(); }

std::optional<int> ChildProcess::exit_code() const {
  return _exit ? _exit->exit_code() : std::nullopt;
}

void ChildProcess::send(int signo) {
  if (!is_alive()) return;
  // ESRCH is tolerated because the child may end between the liveness check and the signal.
  if (::syscall(SYS_pidfd_send_signal, _exit->pidfd(), signo, nullptr, 0) < 0 && errno != ESRCH) {
    raise_os_error("pidfd_send_signal", errno);
  }
}

void ChildProcess::terminate() { send(SIGTERM); }
void ChildProcess::kill() { send(SIGKILL); }

void ChildProcess::join(std::optional<std::chrono::duration<double>> timeout) {
  using Clock = std::chrono::steady_clock;
  // Without a timeout the deadline is the clock's maximum, and poll waits with -1, that is,
  // without limit.
  const auto deadline = timeout
                            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout)
                            : Clock::time_point::max();
  while (is_alive()) {
    int wait_ms = -1;
    if (timeout) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of polling with 0 and spinning. A 2.5 s
      // timeout first waits 2500 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      wait_ms = static_cast<int>(left.count());
    }
    // The pidfd turns readable when the child ends; the loop's next is_alive then reaps it.
    pollfd pfd{_exit->pidfd(), POLLIN, 0};
    retry_eintr([&] { return ::poll(&pfd, 1, wait_ms); });
  }
}

}  // namespace korvane
