#pragma once

// Shared by the video bridge tests: GStreamer, a renderer device on EGL
// surfaceless (no X server), a runtime, and an emitter that records the
// resize notices.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "../gst_test_support.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/video/bridge/video_texture_source.hpp"
#include "support/block_on.hpp"
#include "support/end_runtime.hpp"
#include "support/requirements.hpp"

namespace video_test {

using namespace shared_lib;
using gst::video::bridge::SourceTextureUpdate;
using gst::video::bridge::TextureEventEmitter;

class RecordingEmitter : public TextureEventEmitter {
public:
    void send_source_resized(const SourceTextureUpdate& update) override {
        std::lock_guard lock(mutex_);
        updates_.push_back(update);
        changed_.notify_all();
    }
    // Every notice once at least `count` arrived; what there is on timeout.
    std::vector<SourceTextureUpdate> wait_for(std::size_t count,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return updates_.size() >= count; });
        return updates_;
    }
    std::vector<SourceTextureUpdate> updates() {
        std::lock_guard lock(mutex_);
        return updates_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SourceTextureUpdate> updates_;
};

// The renderer's device, owned by the test thread.
class VideoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0); }

    void SetUp() override {
        gst_test::ensure_gstreamer();
        auto instance = gpu::Instance::create();
        if (!instance)
            QUILLMOOR_MISSING(test_support::Component::Gpu,
                              "no EGL surfaceless display: " + instance.error().message());
        instance_.emplace(std::move(*instance));
        auto adapter = instance_->request_adapter();
        ASSERT_TRUE(adapter) << adapter.error().message();
        auto device = adapter->request_device({.label = "renderer"});
        ASSERT_TRUE(device) << device.error().message();
        device_ = std::move(*device);
        runtime_ = async::Runtime::create(2);
        emitter_ = std::make_shared<RecordingEmitter>();
    }
    void TearDown() override { test_support::end_runtime(runtime_); }

    // B, G, R, A of the pixel at (x, y) of a bgra8unorm texture, read by the renderer's device.
    std::optional<std::array<std::uint8_t, 4>> pixel(const gpu::Texture& texture, std::uint32_t x, std::uint32_t y) {
        auto pixels = device_.read_texture(texture);
        if (!pixels) return std::nullopt;
        std::array<std::uint8_t, 4> p{};
        std::memcpy(p.data(), pixels->data() + (static_cast<std::size_t>(y) * texture.width() + x) * 4, 4);
        return p;
    }

    std::optional<gpu::Instance> instance_;
    gpu::Device device_;
    async::RuntimeHandle runtime_;
    std::shared_ptr<RecordingEmitter> emitter_;
};

// A bin from a launch description whose unlinked pad is ghosted.
inline gst::GstRef<GstElement> source_bin(const std::string& description) {
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    EXPECT_EQ(error, nullptr) << description << ": " << (error ? error->message : "");
    if (error) g_clear_error(&error);
    if (bin) gst_object_ref_sink(bin);
    return gst::GstRef<GstElement>::adopt(bin);
}

}  // namespace video_test
