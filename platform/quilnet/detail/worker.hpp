#pragma once
// A thread with one owner, a stop request and a join that takes a time-out.
//
// The body runs with SIGINT and SIGTERM blocked: signals belong to the program's main flow. An
// exception escaping the body is logged, never ends the process. Destruction asks the body to stop
// and waits up to two seconds; a body still running then is abandoned (detached): bodies only
// touch state they share with their owner through shared_ptr.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quilnet::detail {

class Worker {
 public:
  using Body = std::function<void(const std::atomic<bool>& stop)>;

  Worker(std::string name, Body body);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void request_stop();
  // True when the body has ended within `timeout`.
  bool join_for(std::chrono::milliseconds timeout);

 private:
  struct State {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
  };

  std::string name_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace quilnet::detail
