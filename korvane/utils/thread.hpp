#pragma once
// OwnedThread: a named thread with one owner and a join that takes a time-out.
//
// The body runs with SIGINT and SIGTERM blocked (signals belong to the main flow). An exception
// that escapes the body is caught at the top of the thread and printed on standard error with the
// thread's name; it never ends the process. A thread that outlives its owner's waits is abandoned
// when the owner goes away: its body must then only touch state that it shares (shared_ptr), never
// state borrowed from the owner. Owner-side operations are for one thread at a time.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace korvane {

class OwnedThread {
 public:
  OwnedThread() = default;
  // Starts `body` at once. The OS-level name is cut to the platform's 15 characters; `name` stays
  // whole in messages.
  OwnedThread(std::string name, std::function<void()> body);
  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  // Waits at most `abandon_after` for the body to end, then abandons it.
  ~OwnedThread();

  // Waits up to `timeout` for the body to end; true when it has ended (or there is no thread).
  bool join_for(std::chrono::duration<double> timeout);
  // True while the body runs.
  bool is_alive() const;
  // True when this object was given a thread.
  bool started() const { return state_ != nullptr; }
  const std::string& name() const { return name_; }

  static constexpr std::chrono::seconds abandon_after{2};

 private:
  struct State;
  void release();

  std::string name_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace korvane
