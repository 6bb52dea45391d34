#pragma once

// What the floors of the texture source benchmarks share.
// - FrameCounter: frames counted on a streaming thread, and a wait for the
//   count to pass a mark, bounded by a deadline and ended early by a
//   failure (a pipeline's error).
// - GlSinkFloor: the end of a bare GL chain (glupload ! ... ! appsink).
//   GStreamer's context in the renderer's share group answers the sink's
//   context queries, as each texture source answers its own (without the
//   answer glupload looks for a GL display of its own, finds none on a
//   machine without one, and the chain never negotiates), and every frame
//   is pulled from the sink and counted, as a texture source pulls its.

#include <gst/app/app.h>
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/video/gl_interop.hpp"

namespace bench_floor {

class FrameCounter {
public:
    void add() {
        {
            std::lock_guard lock(mutex_);
            ++frames_;
        }
        changed_.notify_all();
    }
    std::uint64_t frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    void fail(std::string why) {
        {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::move(why);
        }
        changed_.notify_all();
    }
    std::optional<std::string> failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    // True once more than `mark` frames have been counted, false when the
    // deadline or a failure came first.
    bool wait_beyond(std::uint64_t mark, std::chrono::steady_clock::duration timeout) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return frames_ > mark || failure_; });
        return frames_ > mark && !failure_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t frames_ = 0;
    std::optional<std::string> failure_;
};

class GlSinkFloor {
public:
    // Null when the context cannot be made or the sink not be answered.
    static std::unique_ptr<GlSinkFloor> attach(GstElement* app_sink, const shared_lib::gpu::Device& device,
                                               const std::string& label) {
        namespace interop = shared_lib::gst::video::gl_interop;
        auto context = interop::EglContext::create(device, label);
        if (!context) return nullptr;
        auto shared = interop::create_shared_gl_context(std::move(*context));
        if (!shared) return nullptr;
        auto floor = std::unique_ptr<GlSinkFloor>(new GlSinkFloor(std::move(*shared)));
        if (!interop::answer_gl_context_queries(app_sink, "sink", floor->context_)) return nullptr;
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &GlSinkFloor::pull;
        // The sink may outlive this object (until its pipeline is freed): it
        // holds the counter, not the floor.
        gst_app_sink_set_callbacks(GST_APP_SINK(app_sink), &callbacks,
                                   new std::shared_ptr<FrameCounter>(floor->frames_),
                                   [](gpointer data) { delete static_cast<std::shared_ptr<FrameCounter>*>(data); });
        return floor;
    }

    const FrameCounter& frames() const { return *frames_; }

private:
    explicit GlSinkFloor(shared_lib::gst::video::gl_interop::SharedGLContext context) : context_(std::move(context)) {}

    static GstFlowReturn pull(GstAppSink* sink, gpointer data) {
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (sample == nullptr) return GST_FLOW_ERROR;
        gst_sample_unref(sample);
        (*static_cast<std::shared_ptr<FrameCounter>*>(data))->add();
        return GST_FLOW_OK;
    }

    shared_lib::gst::video::gl_interop::SharedGLContext context_;
    std::shared_ptr<FrameCounter> frames_ = std::make_shared<FrameCounter>();
};

}  // namespace bench_floor
