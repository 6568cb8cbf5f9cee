#include "korvane/utils/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "korvane/utils/errors.hpp"
#include "korvane/utils/file_descriptor.hpp"
#include "korvane/utils/posix_call.hpp"
#include "korvane/utils/spawn.hpp"
#include "korvane/utils/text.hpp"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

std::string command_text(const std::vector<std::string>& args) { return join(args, " "); }

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// Only our read end is non-blocking: the child's output must block as any output would.
Pipe make_pipe() {
  int fds[2];
  posix_call("pipe2", [&] { return ::pipe2(fds, O_CLOEXEC); });
  Pipe pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
  const int flags = posix_call("fcntl", [&] { return ::fcntl(pipe.read_end.get(), F_GETFL); });
  posix_call("fcntl", [&] { return ::fcntl(pipe.read_end.get(), F_SETFL, flags | O_NONBLOCK); });
  return pipe;
}

// A started child that is killed and reaped on every way out that did not reap it already.
class Child {
 public:
  explicit Child(pid_t pid) : _pid(pid) {
    _pidfd = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0)));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (_returncode) return;
    ::kill(_pid, SIGKILL);
    reap(true);
  }

  // -1 when the kernel gives no pidfd; the caller then waits by polling.
  int pidfd() const { return _pidfd.get(); }
  // True once the child has ended and been reaped.
  bool reap(bool block) {
    if (_returncode) return true;
    int status = 0;
    const pid_t done = retry_eintr([&] { return ::waitpid(_pid, &status, block ? 0 : WNOHANG); });
    if (done != _pid) return false;
    _returncode = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    return true;
  }
  int returncode() const { return *_returncode; }

 private:
  pid_t _pid;
  FileDescriptor _pidfd;
  std::optional<int> _returncode;
};

pid_t spawn(const std::vector<std::string>& args, int out_fd, int err_fd) {
  SpawnFileActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.dup2(out_fd, STDOUT_FILENO);
  actions.dup2(err_fd, STDERR_FILENO);
  return spawn_program(args.front(), args, actions, ProgramLookup::PATH);
}

// Appends what `fd` holds now to `text`; false once the writer has closed it.
bool drain(int fd, std::string& text) {
  std::array<char, 4096> buffer;
  for (;;) {
    const auto got = retry_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (got > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    raise_os_error("read", errno);
  }
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Collects both outputs until both are closed and the child has ended; false when the deadline
// came first.
bool collect(Child& child, Pipe& out, Pipe& err, CompletedProcess& result,
             Clock::time_point deadline) {
  std::array<std::pair<FileDescriptor*, std::string*>, 2> streams = {
      std::pair{&out.read_end, &result.stdout_text}, std::pair{&err.read_end, &result.stderr_text}};
  for (;;) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    for (auto& [fd, text] : streams) {
      if (*fd) fds[count++] = {fd->get(), POLLIN, 0};
    }
    const bool ended = child.reap(false);
    if (count == 0 && ended) return true;
    if (!ended && child.pidfd() >= 0) fds[count++] = {child.pidfd(), POLLIN, 0};
    const int wait_ms = milliseconds_until(deadline);
    if (wait_ms == 0) return false;
    // Without a pidfd the end of a child that closed its outputs is seen by polling.
    const int timeout_ms = (count == 0) ? std::min(wait_ms, 10) : wait_ms;
    posix_call("poll", [&] { return ::poll(fds.data(), count, timeout_ms); });
    for (auto& [fd, text] : streams) {
      if (*fd && !drain(fd->get(), *text)) fd->reset();
    }
  }
}

std::string format_seconds(std::chrono::duration<double> timeout) {
  return format_real(timeout.count());
}

}  // namespace

void CompletedProcess::check_returncode() const {
  if (returncode != 0) {
    throw RuntimeError("Command '" + command_text(args) + "' returned non-zero exit status " +
                       std::to_string(returncode));
  }
}

CompletedProcess run_program(const std::vector<std::string>& args,
                             std::chrono::duration<double> timeout) {
  if (args.empty()) throw ValueError("No program to run");
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  auto out = make_pipe();
  auto err = make_pipe();
  Child child(spawn(args, out.write_end.get(), err.write_end.get()));
  // Only the child holds the write ends now, so its end closes them.
  out.write_end.reset();
  err.write_end.reset();

  CompletedProcess result{args, 0, {}, {}};
  if (!collect(child, out, err, result, deadline)) {
    throw RuntimeError("Command '" + command_text(args) + "' timed out after " +
                       format_seconds(timeout) + " seconds");
  }
  result.returncode = child.returncode();
  if (!is_utf8(result.stdout_text)) {
    throw ValueError("Output of '" + command_text(args) + "' is not UTF-8 text");
  }
  if (!is_utf8(result.stderr_text)) {
    throw ValueError("Error output of '" + command_text(args) + "' is not UTF-8 text");
  }
  return result;
}

}  // namespace korvane
