#pragma once
// OwnedThread: korvane's threads are the platform's owned threads (sysutil/thread.hpp: one owner,
// timed join, signals blocked, abandonment that never touches a dead owner), with an escaped error
// printed on standard error as the system prints it: "Exception in thread <name>:" and then
// "<Kind>: <message>".

#include <string>
#include <utility>

#include "sysutil/thread.hpp"

namespace korvane {

class OwnedThread : public sysutil::OwnedThread {
 public:
  OwnedThread() = default;
  template <class Body>
  OwnedThread(std::string name, Body&& body)
      : sysutil::OwnedThread(std::move(name), std::forward<Body>(body), reports) {}

 private:
  static const sysutil::ThreadReports reports;
};

}  // namespace korvane
