/*
 * Reads the properties of a media file by running a GstDiscoverer synchronously and turning its
 * record into MediaProbeData. create builds the discoverer with a time limit, and the FileProbe
 * owns it until its destructor stops and releases it. probe blocks the calling thread and repeats
 * probe_once while the failure is a timeout and attempts remain.
 */
#include "shared_lib/gst/utils/file_probe.hpp"

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <chrono>
#include <string>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/build_slowdown.hpp"

namespace shared_lib::gst::utils::file_probe {

using errors::ErrorCause;
using errors::application::create_generic_error;

AppResult<std::shared_ptr<FileProbe>> FileProbe::create(std::chrono::nanoseconds limit) {
    gst_pb_utils_init();  // idempotent
    GError* error = nullptr;
    // The limit is in nanoseconds and applies to one discovery, so each attempt gets it anew:
    // probe can block for about kProbeAttempts times as long.
    GstDiscoverer* discoverer = gst_discoverer_new(shared_lib::utils::stretched(limit).count(), &error);
    if (!discoverer) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to create file probe", std::nullopt,
                                                    ErrorCause::named("GlibError", message)));
    }
    return std::shared_ptr<FileProbe>(new FileProbe(discoverer));
}

FileProbe::~FileProbe() {
    gst_discoverer_stop(discoverer_);
    logging::info(kLogTarget, "FileProbe stopped and resources released.");
    g_object_unref(discoverer_);
}

AppResult<MediaProbeData> FileProbe::probe(std::string_view uri) const {
    const std::string text(uri);
    for (int attempt = 1;; ++attempt) {
        bool timed_out = false;
        auto probed = probe_once(text, timed_out);
        // A failure other than a timeout is returned at once. If kProbeAttempts were 3, a file
        // that kept timing out would be tried three times with two warnings, and the third error
        // would be returned.
        if (probed || !timed_out || attempt == kProbeAttempts) return probed;
        logging::warn(kLogTarget, "Probing {} ran out of time (attempt {} of {}); trying again", text, attempt,
                      kProbeAttempts);
    }
}

// `timed_out` is written on the failure paths alone, so the caller sets it to false before each
// call.
AppResult<MediaProbeData> FileProbe::probe_once(const std::string& text, bool& timed_out) const {
    GError* error = nullptr;
    GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer_, text.c_str(), &error);
    if (error || !info) {
        // The discoverer can return a record along with an error. The record tells a timeout from
        // other failures, and it has to be released here as well.
        timed_out = info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_TIMEOUT;
        std::string message = error ? error->message : "no information";
        g_clear_error(&error);
        if (info) g_object_unref(info);
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to probe file: " + message, text,
                                                    ErrorCause::named("GlibError", message)));
    }
    // A timed-out or unreadable file may come back without an error, with
    // a partial record: that is no answer either.
    if (const GstDiscovererResult result = gst_discoverer_info_get_result(info); result != GST_DISCOVERER_OK) {
        timed_out = result == GST_DISCOVERER_TIMEOUT;
        const std::string message = timed_out ? "Timeout" : "Discovery failed";
        g_object_unref(info);
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to probe file: " + message, text,
                                                    ErrorCause::named("DiscovererResult", message)));
    }
    MediaProbeData data = MediaProbeData::from(info);
    g_object_unref(info);
    return data;
}

}  // namespace shared_lib::gst::utils::file_probe
