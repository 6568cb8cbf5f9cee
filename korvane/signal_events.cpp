/*
 * Implements the self-pipe: the first install makes one non-blocking, close-on-exec pipe and
 * points each signal's handler at it. The handler sets a flag and writes the signal's number as
 * one byte. take_pending and wait_for read those bytes back one at a time, in the order the
 * signals came.
 */
#include "korvane/signal_events.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "korvane/utils/posix_call.hpp"

namespace korvane::signal_events {
namespace {

// Plain atomics rather than FileDescriptor: the signal handler reads write_end, and the pipe lives
// as long as the process.
std::atomic<int> read_end{-1};
std::atomic<int> write_end{-1};
std::atomic<bool> any_received{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_signal(int signo) {
  any_received.store(true, std::memory_order_relaxed);
  // The write may change errno, so it is saved and restored, leaving the interrupted code's errno
  // as it was.
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(signo);
  // A full pipe already holds enough wake-ups; the write may be dropped.
  [[maybe_unused]] auto written = ::write(write_end.load(std::memory_order_relaxed), &byte, 1);
  errno = saved_errno;
}

int read_one() {
  unsigned char byte = 0;
  const auto n = retry_eintr([&] { return ::read(read_end.load(), &byte, 1); });
  // With nothing pending, the non-blocking read fails and this yields 0, the same value as "no
  // signal".
  return n == 1 ? byte : 0;
}

}  // namespace

void install(std::initializer_list<int> signals) {
  // Only the first call makes the pipe; later calls reuse it for their signals.
  if (read_end.load() < 0) {
    int fds[2];
    posix_call("pipe2", [&] { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK); });
    read_end = fds[0];
    write_end = fds[1];
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  // SA_RESTART resumes most interrupted system calls in other code instead of failing them with
  // EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signo : signals) {
    posix_call("sigaction", [&] { return ::sigaction(signo, &action, nullptr); });
  }
  unblock(signals);
}

void unblock(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool received() { return any_received.load(std::memory_order_relaxed); }

int take_pending() {
  if (read_end.load() < 0) return 0;
  return read_one();
}

int wait_for(std::chrono::duration<double> timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  for (;;) {
    if (int signo = read_one()) return signo;
    // Rounded up to whole milliseconds, so 0.3 ms left polls for 1 ms instead of giving up with
    // time remaining.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd pfd{read_end.load(), POLLIN, 0};
    // Whether poll woke for a byte or for the timeout, the loop reads again and recomputes the
    // time left.
    posix_call("poll", [&] {
      return retry_eintr_for(left, [&](std::chrono::milliseconds wait) {
        return ::poll(&pfd, 1, static_cast<int>(wait.count()));
      });
    });
  }
}

}  // namespace korvane::signal_events
