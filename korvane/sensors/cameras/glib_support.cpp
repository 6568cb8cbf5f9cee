/*
 * Runs C++ callables as GLib sources on a GMainContext. `attach` boxes the callable in a heap
 * `std::function` that the source owns and GLib frees through `delete_tick` when the source goes.
 * `dispatch_tick` runs it through `run_guarded`, so no exception crosses into C. `Source` keeps
 * the caller's reference so that it can destroy the source. `post` drops its own reference at
 * once, which leaves the context alone keeping that one-shot source alive.
 */
#include "korvane/sensors/cameras/glib_support.hpp"

#include <exception>
#include <utility>

#include "korvane/utils/log.hpp"

namespace korvane::glib {

Source& Source::operator=(Source&& other) noexcept {
  if (this != &other) {
    // Any source held before is destroyed before the other's is taken over, so it is not kept
    // running.
    reset();
    _source = std::exchange(other._source, nullptr);
  }
  return *this;
}

void Source::reset() {
  if (_source != nullptr) {
    // Destroying detaches it from its context; the unref then drops the reference that the
    // source's creation gave.
    g_source_destroy(_source);
    g_source_unref(_source);
    _source = nullptr;
  }
}

namespace {

template <class Fn>
gboolean run_guarded(Fn&& fn, gboolean fallback) noexcept {
  try {
    return fn();
  } catch (const std::exception& error) {
    log::error("Error in WebRTC loop callback: {}", error.what());
  } catch (...) {
    log::error("Error in WebRTC loop callback");
  }
  return fallback;
}

using Tick = std::function<bool()>;

gboolean dispatch_tick(gpointer data) {
  auto& tick = *static_cast<Tick*>(data);
  // A false tick, or a throw, returns G_SOURCE_REMOVE, so the context destroys the source and
  // `delete_tick` frees the callable.
  return run_guarded([&] { return tick() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; }, G_SOURCE_REMOVE);
}

void delete_tick(gpointer data) { delete static_cast<Tick*>(data); }

GSource* attach(GSource* source, GMainContext* context, Tick tick) {
  g_source_set_callback(source, dispatch_tick, new Tick(std::move(tick)), delete_tick);
  g_source_attach(source, context);
  return source;
}

}  // namespace

void guard(const std::function<void()>& work) noexcept {
  run_guarded(
      [&] {
        work();
        return TRUE;
      },
      FALSE);
}

void post(GMainContext* context, std::function<void()> work) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  attach(source, context, [work = std::move(work)] {
    work();
    // False ends the idle source after its single run.
    return false;
  });
  g_source_unref(source);
}

Source add_timer(GMainContext* context, std::chrono::milliseconds period,
                 std::function<bool()> tick) {
  return Source(
      attach(g_timeout_source_new(static_cast<guint>(period.count())), context, std::move(tick)));
}

Source add_timeout(GMainContext* context, std::chrono::milliseconds delay,
                   std::function<void()> work) {
  return add_timer(context, delay, [work = std::move(work)] {
    work();
    return false;
  });
}

}  // namespace korvane::glib
