#pragma once
// A GLib main context pushed as the test thread's default, and a bounded wait that iterates it.

#include <glib.h>

#include <chrono>
#include <functional>

#include "tests/support/wait.hpp"

namespace korvane::testing {

class MainLoopFixture {
 public:
  MainLoopFixture() : _context(g_main_context_new()) {
    g_main_context_push_thread_default(_context);
  }
  ~MainLoopFixture() {
    while (g_main_context_iteration(_context, FALSE)) {
    }
    g_main_context_pop_thread_default(_context);
    g_main_context_unref(_context);
  }
  MainLoopFixture(const MainLoopFixture&) = delete;
  MainLoopFixture& operator=(const MainLoopFixture&) = delete;

  GMainContext* context() const { return _context; }

  // Iterates the context until `done` holds or `timeout` passes; returns `done()`.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The context's own wait is the pause between looks, so no further one.
    return wait_until(
        [&] {
          if (done()) return true;
          iterate_at_most_a_second();
          return done();
        },
        timeout, std::chrono::milliseconds(0));
  }

  // One blocking iteration, woken after a second when nothing happens, so deadlines are kept.
  void iterate_at_most_a_second() {
    guint wake = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 1, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_main_context_iteration(_context, TRUE);
    if (GSource* source = g_main_context_find_source_by_id(_context, wake))
      g_source_destroy(source);
  }

  // Runs whatever is ready now, without blocking.
  void drain() {
    while (g_main_context_iteration(_context, FALSE)) {
    }
  }

 private:
  GMainContext* _context;
};

}  // namespace korvane::testing
