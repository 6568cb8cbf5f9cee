/*
 * Runs a body on a std::thread and lets its owner wait for it with a time limit. The owner and the
 * thread share a State, so the thread can announce its end under the mutex even after the owner
 * has let go. join_for waits on that announcement, then joins or detaches the thread.
 */
#include "rplidar_driver/bounded_thread.hpp"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

namespace rplidar {

struct BoundedThread::State {
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;
};

BoundedThread::BoundedThread(std::function<void()> body) : state_(std::make_shared<State>()) {
  // The lambda holds its own copy of state_, which keeps State alive for a thread that has been
  // detached.
  thread_ = std::thread([state = state_, body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "rplidar driver thread ended by an error: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "rplidar driver thread ended by an unknown error\n");
    }
    // What the body captured goes before the end is announced, so an owner that saw the end
    // never races the body's clean-up.
    body = nullptr;
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->ended_changed.notify_all();
  });
}

BoundedThread& BoundedThread::operator=(BoundedThread&& other) noexcept {
  if (this != &other) {
    join_for(default_bound);
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

BoundedThread::~BoundedThread() { join_for(default_bound); }

bool BoundedThread::join_for(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  // Joining from the thread itself would throw, so a body that ends up running its owner's
  // destructor or assignment detaches instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    state_.reset();
    return true;
  }
  bool ended;
  {
    std::unique_lock lock(state_->mutex);
    // wait_for returns the predicate's value, so an end announced before the wait began still
    // counts.
    ended = state_->ended_changed.wait_for(lock, timeout, [&] { return state_->ended; });
  }
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
  state_.reset();
  return ended;
}

}  // namespace rplidar
