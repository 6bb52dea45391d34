#pragma once

// A recorded file decoded for checks, by the tests and the benchmark: each
// decoded buffer in turn, and what the pictures of a file show.

#include <gst/app/app.h>
#include <gst/gst.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace recorder_media {

// Runs "filesrc location=<path> ! <chain> ! appsink" to its end (or until
// nothing comes for 5 s), handing the bytes of each buffer to `each`; false
// when the pipeline cannot be built or started.
inline bool decode_each(const std::filesystem::path& path, const std::string& chain,
                        const std::function<void(const GstMapInfo&)>& each) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        ("filesrc location=\"" + path.string() + "\" ! " + chain + " ! appsink name=out sync=false").c_str(), &error);
    if (!pipeline) {
        g_clear_error(&error);
        return false;
    }
    gst_object_ref_sink(pipeline);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    const bool started = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    while (started) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
        if (!sample) break;
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            each(map);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return started;
}

// The video frames of an MP4 and how many of them differ from the one
// before: a copy of a frame encodes to nearly the same picture, while a new
// frame of a scrolling pattern moves every column.
struct PictureCount {
    std::size_t frames = 0;
    std::size_t changed = 0;
};

inline PictureCount count_pictures(const std::filesystem::path& path) {
    PictureCount count;
    std::string before;
    decode_each(path,
                "qtdemux ! h264parse ! avdec_h264 ! videoconvert ! videoscale ! "
                "video/x-raw,format=GRAY8,width=160,height=90",
                [&](const GstMapInfo& map) {
                    std::string picture(reinterpret_cast<const char*>(map.data), map.size);
                    double difference = 0;
                    if (before.size() == picture.size()) {
                        for (std::size_t i = 0; i < picture.size(); ++i)
                            difference += std::abs(int(static_cast<unsigned char>(picture[i])) -
                                                   int(static_cast<unsigned char>(before[i])));
                        difference /= static_cast<double>(picture.size());
                    }
                    ++count.frames;
                    if (before.empty() || difference > 4.0) ++count.changed;
                    before = std::move(picture);
                });
    return count;
}

}  // namespace recorder_media
