#pragma once
// How quilnet's threads report their faults: through quilnet's log (quilnet/log.hpp), so that a
// program with a log hook sees them in its own log.

#include "sysutil/thread.hpp"

namespace quilnet::detail {

extern const sysutil::ThreadReports thread_reports;

}  // namespace quilnet::detail
