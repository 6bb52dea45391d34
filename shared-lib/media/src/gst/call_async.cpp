/*
 * Wraps gst_element_call_async so that ThreadSanitizer sees the handover from the calling thread
 * to the pool thread; in other builds the markers do nothing. call_async allocates a Call, run
 * invokes the function with its data, and finish cleans up.
 */
#include "shared_lib/gst/call_async.hpp"

#include "shared_lib/utils/sanitizers.hpp"

#ifdef QUILLMOOR_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace shared_lib::gst {

namespace {

struct Call {
    GstElementCallAsyncFunc func;
    gpointer data;
    GDestroyNotify destroy;
};

// The caller's side: everything it wrote so far happens before the pool
// thread's `received` of the same call.
void handed_over(Call* call) {
#ifdef QUILLMOOR_TSAN
    __tsan_release(call);
#else
    (void)call;
#endif
}

void received(Call* call) {
#ifdef QUILLMOOR_TSAN
    __tsan_acquire(call);
#else
    (void)call;
#endif
}

void run(GstElement* element, gpointer data) {
    auto* call = static_cast<Call*>(data);
    received(call);
    call->func(element, call->data);
}

// Frees the Call, so it has to come after run. The caller's `destroy` may be null.
void finish(gpointer data) {
    auto* call = static_cast<Call*>(data);
    received(call);
    if (call->destroy) call->destroy(call->data);
    delete call;
}

}  // namespace

void call_async(GstElement* element, GstElementCallAsyncFunc func, gpointer data, GDestroyNotify destroy) {
    auto* call = new Call{func, data, destroy};
    handed_over(call);
    gst_element_call_async(element, run, call, finish);
}

}  // namespace shared_lib::gst
