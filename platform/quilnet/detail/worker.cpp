/*
 * Starts a named thread with SIGINT and SIGTERM blocked, runs the body against a stop flag kept in
 * shared State, logs any exception that escapes it, then marks State ended and wakes waiters. The
 * destructor requests a stop, waits on that mark and either joins or detaches.
 */
#include "quilnet/detail/worker.hpp"

#include <pthread.h>
#include <signal.h>

#include <exception>

#include "quilnet/log.hpp"

namespace quilnet::detail {

namespace {

// Threads inherit the mask of the thread that starts them, so the signals are blocked around the
// start and the caller's mask is restored afterwards.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    // The caller's mask is saved here so the destructor can put it back once the thread has
    // started.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

Worker::Worker(std::string name, Body body) : name_(std::move(name)), state_(std::make_shared<State>()) {
  SignalsBlocked blocked;
  // The lambda holds its own copies of state_ and name_, so a detached thread never reads the
  // Worker that made it.
  thread_ = std::thread([state = state_, name = name_, body = std::move(body)] {
    // Linux thread names hold 15 characters plus the terminator.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      body(state->stop);
    } catch (const std::exception& error) {
      log(LogLevel::error, "thread " + name + " ended by an error: " + error.what());
    } catch (...) {
      log(LogLevel::error, "thread " + name + " ended by an unknown error");
    }
    // Ended is set under the mutex, so join_for's predicate cannot miss the notify.
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->ended_cv.notify_all();
  });
}

Worker::~Worker() {
  request_stop();
  if (join_for(std::chrono::seconds(2))) {
    thread_.join();
  } else {
    log(LogLevel::warning, "thread " + name_ + " did not stop within 2 s; abandoned");
    thread_.detach();
  }
}

void Worker::request_stop() { state_->stop = true; }

bool Worker::join_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The predicate also covers a body that ended before the wait began, and spurious wake-ups.
  return state_->ended_cv.wait_for(lock, timeout, [&] { return state_->ended; });
}

}  // namespace quilnet::detail
