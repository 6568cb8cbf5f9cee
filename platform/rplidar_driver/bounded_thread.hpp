#pragma once
// BoundedThread: a thread with one owner, joined with a time-out.
//
// The body starts at once. join_for waits at most its time-out for the body to end; a body still
// running then is abandoned, so a body must share ownership (shared_ptr) of everything it touches
// and never borrow from its owner. An exception that escapes the body is written to standard error
// and ends only the thread. Destruction joins with `default_bound`; a body that destroys its own
// owner (its last shared reference) is let go. Owner-side operations are for one thread at a time.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace rplidar {

class BoundedThread {
 public:
  BoundedThread() = default;
  explicit BoundedThread(std::function<void()> body);
  BoundedThread(BoundedThread&&) noexcept = default;
  // Joins the thread held so far (with the default bound) before taking the other one.
  BoundedThread& operator=(BoundedThread&& other) noexcept;
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;
  ~BoundedThread();

  // True when the body has ended within `timeout` (or there is no thread); false when it was
  // still running and has been abandoned. Either way this object holds no thread afterwards.
  bool join_for(std::chrono::milliseconds timeout);

  static constexpr std::chrono::milliseconds default_bound{2000};

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace rplidar
