#pragma once

// `gst_element_call_async` whose hand-over to GStreamer's thread pool
// ThreadSanitizer can see. The pool queues each call under GLib's own futex
// locks, outside what it watches, so it would otherwise take everything the
// caller wrote before the call (the call's data, and memory an allocator
// recycles from thread to thread, such as coroutine frames) for unordered
// with what the pool thread does. Without ThreadSanitizer this is the plain
// GStreamer call.
//
// Callable from any thread. `func` runs on a thread of GStreamer's pool, then
// `destroy` (when given) on the same thread; `destroy` runs even when `func`
// never does.

#include <gst/gst.h>

namespace shared_lib::gst {

void call_async(GstElement* element, GstElementCallAsyncFunc func, gpointer data, GDestroyNotify destroy);

}  // namespace shared_lib::gst
