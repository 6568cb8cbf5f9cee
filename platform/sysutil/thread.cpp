/*
 * Runs an owner's body on a named thread created with SIGINT and SIGTERM blocked, and reports any
 * exception that escapes it through the owner's ThreadReports. The thread and its owner share a
 * State: the stop source the body's token comes from, and an ended flag under a mutex that the
 * thread sets last. join_for waits on that flag with a time-out before joining. release, used by
 * move assignment and destruction, requests a stop, waits abandon_after, and otherwise reports the
 * thread as abandoned and detaches it.
 */
#include "sysutil/thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace sysutil {

struct OwnedThread::State {
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
};

namespace {

// Blocks SIGINT and SIGTERM in the calling thread for its lifetime, so that a thread created
// meanwhile inherits the mask from its first instruction.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // _previous keeps the caller's full mask, so the destructor restores it exactly rather than
    // just unblocking the two signals.
    pthread_sigmask(SIG_BLOCK, &set, &_previous);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &_previous, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t _previous;
};

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

void print_escaped(std::string_view thread, std::exception_ptr error) noexcept {
  try {
    const auto text = "Exception in thread " + std::string(thread) + ":\n" + describe(error) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Out of memory while reporting: nothing sensible is left to do.
  }
}

void OwnedThread::start(std::function<void(std::stop_token)> body) {
  _state = std::make_shared<State>();
  SignalsBlocked blocked;
  // The lambda holds copies of the state pointer, the name and the report function, so a detached
  // thread never reaches into the owner.
  _thread = std::thread(
      [state = _state, name = _name, escaped = _reports.escaped, body = std::move(body)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        try {
          body(state->stop.get_token());
        } catch (...) {
          if (escaped != nullptr) escaped(name, std::current_exception());
        }
        // Set only after the body and its report are done, so join_for never joins a thread that
        // is still working.
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->ended_cv.notify_all();
      });
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    release();
    _name = std::move(other._name);
    _reports = other._reports;
    _state = std::move(other._state);
    _thread = std::move(other._thread);
  }
  return *this;
}

OwnedThread::~OwnedThread() { release(); }

void OwnedThread::release() {
  if (!_thread.joinable()) return;
  request_stop();
  if (join_for(abandon_after)) return;
  if (_reports.abandoned != nullptr) _reports.abandoned(_name, abandon_after);
  _thread.detach();
}

void OwnedThread::request_stop() {
  if (_state) _state->stop.request_stop();
}

bool OwnedThread::join_for(std::chrono::duration<double> timeout) {
  if (!_state) return true;
  // A thread cannot join itself, so on the body's own thread this returns false, and release()
  // then detaches the thread.
  if (_thread.get_id() == std::this_thread::get_id()) return false;
  {
    std::unique_lock lock(_state->mutex);
    if (!_state->ended_cv.wait_for(lock, timeout, [&] { return _state->ended; })) return false;
  }
  if (_thread.joinable()) _thread.join();
  return true;
}

bool OwnedThread::is_alive() const {
  if (!_state) return false;
  std::lock_guard lock(_state->mutex);
  return !_state->ended;
}

}  // namespace sysutil
