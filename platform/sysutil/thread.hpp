#pragma once
// OwnedThread: a named thread with one owner, a stop request and a join that takes a time-out.
//
// The body runs with SIGINT and SIGTERM blocked (signals belong to the main flow). An exception
// that escapes the body is caught at the top of the thread and reported with the thread's name; it
// never ends the process. Destruction requests a stop and waits at most `abandon_after`; a body
// still running then is abandoned: it must only touch state that it shares (shared_ptr), never
// state borrowed from the owner. Owner-side operations are for one thread at a time.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace sysutil {

// Writes "Exception in thread <thread>:" and the error's text to standard error.
void print_escaped(std::string_view thread, std::exception_ptr error) noexcept;

// How a thread's faults reach its owner's logs. Plain functions rather than closures: an abandoned
// thread may report after its owner is gone.
struct ThreadReports {
  void (*escaped)(std::string_view thread, std::exception_ptr error) noexcept = &print_escaped;
  // Told when the owner gives up waiting; nothing by default.
  void (*abandoned)(std::string_view thread, std::chrono::seconds waited) noexcept = nullptr;
};

class OwnedThread {
 public:
  OwnedThread() = default;
  // Starts `body` at once. The body takes nothing, or a std::stop_token that request_stop() and
  // destruction trigger. The OS-level name is cut to the platform's 15 characters; `name` stays
  // whole in messages.
  template <class Body>
  OwnedThread(std::string name, Body&& body, const ThreadReports& reports = {});
  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  ~OwnedThread();

  void request_stop();
  // Waits up to `timeout` for the body to end; true when it has ended (or there is no thread).
  bool join_for(std::chrono::duration<double> timeout);
  // True while the body runs.
  bool is_alive() const;
  // True when this object was given a thread.
  bool started() const { return _state != nullptr; }
  const std::string& name() const { return _name; }

  static constexpr std::chrono::seconds abandon_after{2};

 private:
  struct State;
  void start(std::function<void(std::stop_token)> body);
  void release();

  std::string _name;
  ThreadReports _reports;
  std::shared_ptr<State> _state;
  std::thread _thread;
};

template <class Body>
OwnedThread::OwnedThread(std::string name, Body&& body, const ThreadReports& reports)
    : _name(std::move(name)), _reports(reports) {
  if constexpr (std::is_invocable_v<std::decay_t<Body>&, std::stop_token>) {
    start(std::forward<Body>(body));
  } else {
    start([body = std::forward<Body>(body)](std::stop_token) mutable { body(); });
  }
}

}  // namespace sysutil
