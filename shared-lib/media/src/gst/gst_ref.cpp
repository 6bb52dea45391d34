/*
 * Forwards untyped reference counting to GStreamer, so callers need no GStreamer types.
 */
#include "shared_lib/gst/gst_ref.hpp"

#include <gst/gst.h>

namespace shared_lib::gst::detail {

void object_ref(void* object) { gst_object_ref(object); }
void object_unref(void* object) { gst_object_unref(object); }

}  // namespace shared_lib::gst::detail
