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
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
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
  state_ = std::make_shared<State>();
  SignalsBlocked blocked;
  thread_ = std::thread([state = state_, name = name_, escaped = reports_.escaped, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      body(state->stop.get_token());
    } catch (...) {
      if (escaped != nullptr) escaped(name, std::current_exception());
    }
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->ended_cv.notify_all();
  });
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    reports_ = other.reports_;
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

OwnedThread::~OwnedThread() { release(); }

void OwnedThread::release() {
  if (!thread_.joinable()) return;
  request_stop();
  if (join_for(abandon_after)) return;
  if (reports_.abandoned != nullptr) reports_.abandoned(name_, abandon_after);
  thread_.detach();
}

void OwnedThread::request_stop() {
  if (state_) state_->stop.request_stop();
}

bool OwnedThread::join_for(std::chrono::duration<double> timeout) {
  if (!state_) return true;
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->ended_cv.wait_for(lock, timeout, [&] { return state_->ended; })) return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

bool OwnedThread::is_alive() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->ended;
}

}  // namespace sysutil
