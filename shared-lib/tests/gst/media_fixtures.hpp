#pragma once

// Media files made by GStreamer for the probe and playback tests, once per
// build tree: each is encoded under a private name and renamed into place,
// so test processes running side by side share them safely.

#include <gst/gst.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gst_test_support.hpp"

namespace gst_test {

// The discoverer estimates the duration of a raw H.264 stream from its
// bitrate; a still image is what it reports without one.
enum class Fixture { AudioVideo, AudioOnly, VideoOnly, StillImage, NotMedia };

inline std::filesystem::path fixture_dir() {
    return std::filesystem::path(QUILLMOOR_TEST_GST_CONFIG_DIR).parent_path() / "media fixtures";
}

// 2 s of 320×240 at 30 fps and/or 48 kHz stereo; one 320×240 PNG.
inline std::string fixture_pipeline(Fixture f, const std::string& location) {
    const std::string video =
        "videotestsrc num-buffers=60 ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
        "x264enc speed-preset=ultrafast ! h264parse";
    const std::string audio =
        "audiotestsrc num-buffers=94 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! audioconvert";
    const std::string sink = "filesink location=\"" + location + "\"";
    switch (f) {
        case Fixture::AudioVideo:
            return video + " ! matroskamux name=mux ! " + sink + " " + audio + " ! vorbisenc ! mux.";
        case Fixture::AudioOnly: return audio + " ! audio/x-raw,format=S16LE ! matroskamux ! " + sink;
        case Fixture::VideoOnly: return video + " ! matroskamux ! " + sink;
        case Fixture::StillImage:
            return "videotestsrc num-buffers=1 ! video/x-raw,width=320,height=240 ! pngenc ! " + sink;
        case Fixture::NotMedia: return "";
    }
    return "";
}

inline std::filesystem::path fixture(Fixture f) {
    static const char* names[] = {"av.mkv", "audio.mkv", "video.mkv", "still.png", "notes.txt"};
    const auto path = fixture_dir() / names[static_cast<int>(f)];
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(fixture_dir());
    const auto partial = fixture_dir() / (std::string(names[static_cast<int>(f)]) + ".part" + std::to_string(getpid()));
    if (f == Fixture::NotMedia) {
        std::ofstream(partial) << "These are plain notes, not media.\n";
    } else {
        auto pipeline = launch(fixture_pipeline(f, partial.string()));
        EXPECT_TRUE(play(pipeline.get()));
        GstMessage* done = wait_message(pipeline.get(), GST_MESSAGE_EOS, std::chrono::seconds(60));
        EXPECT_NE(done, nullptr);
        if (done) {
            EXPECT_EQ(GST_MESSAGE_TYPE(done), GST_MESSAGE_EOS);
            gst_message_unref(done);
        }
        stop(pipeline.get());
    }
    std::filesystem::rename(partial, path);
    return path;
}

}  // namespace gst_test
