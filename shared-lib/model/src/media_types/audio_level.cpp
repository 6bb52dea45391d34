/*
 * Maps decibel readings to levels from 0 to 1, one at a time or from an array GValue of GLib's or
 * GStreamer's type, keeping the order of the elements.
 */
#include "shared_lib/media_types/audio_level.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <cmath>

namespace shared_lib::media_types {

double decibels_to_level(double db) {
    // NaN fails every comparison, so it would pass through both clamps below and come out as NaN.
    if (std::isnan(db)) db = -60.0;
    // -30 dB gives 0.5, 0 dB and above give 1, and -60 dB and below give 0.
    return (std::min(std::max(db, -60.0), 0.0) + 60.0) / 60.0;
}

namespace {

// "level" reports doubles; anything else counts as silence.
double level_of(const GValue* v) { return decibels_to_level(G_VALUE_HOLDS_DOUBLE(v) ? g_value_get_double(v) : -60.0); }

}  // namespace

std::vector<double> gst_value_array_to_level(const GValue* array) {
    std::vector<double> out;
    // A null array, like a value of another type, gives an empty result.
    if (!array) return out;
    if (G_VALUE_HOLDS(array, G_TYPE_VALUE_ARRAY)) {
        // The "level" element posts GLib value arrays.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        auto* values = static_cast<GValueArray*>(g_value_get_boxed(array));
        if (!values) return out;
        out.reserve(values->n_values);
        for (guint i = 0; i < values->n_values; ++i) out.push_back(level_of(g_value_array_get_nth(values, i)));
        G_GNUC_END_IGNORE_DEPRECATIONS
    } else if (GST_VALUE_HOLDS_ARRAY(array)) {
        const guint n = gst_value_array_get_size(array);
        out.reserve(n);
        for (guint i = 0; i < n; ++i) out.push_back(level_of(gst_value_array_get_value(array, i)));
    }
    return out;
}

}  // namespace shared_lib::media_types
