#pragma once

#include <gst/gst.h>

#include <string>

namespace shared_lib::gst {

// The name of a GStreamer object (element, pad, bin); "" for none.
inline std::string object_name(gpointer object) {
    if (!object) return "";
    gchar* name = gst_object_get_name(GST_OBJECT(object));
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

}  // namespace shared_lib::gst
