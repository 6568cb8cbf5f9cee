#pragma once
// Small RAII pieces for the GLib objects that the WebRTC loop uses: owned GObject references, a
// source removed when its handle goes, and posting work to a loop from any thread.

#include <glib-object.h>
#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace korvane::glib {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
// Owns one reference of a GObject.
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

// A source attached to a context; destroying the handle removes it (from any thread).
class Source {
 public:
  Source() = default;
  explicit Source(GSource* source) : _source(source) {}
  Source(Source&& other) noexcept : _source(std::exchange(other._source, nullptr)) {}
  Source& operator=(Source&& other) noexcept;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() { reset(); }
  void reset();
  explicit operator bool() const { return _source != nullptr; }

 private:
  GSource* _source = nullptr;
};

// Runs `work` and logs whatever it throws: for callbacks that C code (GLib, GStreamer, libsoup)
// calls, through which no exception may pass.
void guard(const std::function<void()>& work) noexcept;

// Runs `work` once on `context`'s loop. Callable from any thread; the work never runs if the
// context is dropped first. Exceptions escaping `work` are logged, never propagated into GLib.
void post(GMainContext* context, std::function<void()> work);

// Calls `tick` on `context` every `period` while it returns true.
Source add_timer(GMainContext* context, std::chrono::milliseconds period,
                 std::function<bool()> tick);

// Calls `work` once on `context` after `delay`.
Source add_timeout(GMainContext* context, std::chrono::milliseconds delay,
                   std::function<void()> work);

}  // namespace korvane::glib
