/*
 * Runs camera and screen captures as GStreamer pipelines that end in an appsink and hand BGRA
 * samples to a callback. Each capturer makes its own source element and passes it to CaptureRun,
 * which adds the conversion chain, starts the pipeline and stops it on destruction. The callbacks
 * sit in an object shared by capturer and run, under one mutex, so they can be set before or
 * during a run and survive a restart. A capturer holds at most one run and drops the old one
 * before it starts another.
 */
#include "shared_lib/gst/capture/capture.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <mutex>

#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::capture {

using errors::application::create_device_error;
using pipeline::GstreamerPipeline;
using pipeline::PipelineState;

namespace {

constexpr std::string_view kLogTarget = "shared_lib::gst::capture";

// "<source> ! videoconvert ! videoscale ! BGRA caps ! appsink": one running
// capture. Callbacks are shared with the owner so that a restart keeps them.
struct Callbacks {
    // Held while a callback runs as well as while one is set. Once a setter returns, the old
    // callback is no longer running; a callback must not call a setter of its own capturer, or it
    // waits for itself.
    std::mutex mutex;
    FrameCallback on_frame;
    std::function<void()> on_stopped;
};

class CaptureRun {
public:
    // Blocks until the pipeline has started, failed or used up its five seconds. The chain is
    // linked and both hooks are in place before Playing, so the first sample and an early error
    // are both seen.
    static AppResult<std::unique_ptr<CaptureRun>> start(const std::string& name, GstRef<GstElement> source,
                                                        GstCaps* caps, std::shared_ptr<Callbacks> callbacks) {
        auto pipeline = GstreamerPipeline::create({.name = name});
        if (!pipeline) return std::unexpected(pipeline.error());
        auto convert = gst_element(ElementSpec("videoconvert"));
        if (!convert) return std::unexpected(convert.error());
        // Borders keep the aspect ratio when the caps ask for another shape: 640x480 into 1280x720
        // becomes 960x720 with 160 pixels of border on each side.
        auto scale = gst_element(ElementSpec("videoscale").property("add-borders", true));
        if (!scale) return std::unexpected(scale.error());
        GValue v = G_VALUE_INIT;
        g_value_init(&v, GST_TYPE_CAPS);
        // Takes over the caller's reference to the caps, so nothing here unrefs them.
        g_value_take_boxed(&v, caps);
        auto filter = gst_element(ElementSpec("capsfilter").property("caps", OwnedValue(std::move(v))));
        if (!filter) return std::unexpected(filter.error());
        // Without sync, samples go out as they arrive instead of waiting for the clock. With drop,
        // a full queue loses its oldest sample rather than holding up the source.
        auto sink = gst_element(ElementSpec("appsink")
                                    .property("sync", false)
                                    .property("max-buffers", std::uint32_t{2})
                                    .property("drop", true));
        if (!sink) return std::unexpected(sink.error());
        GstAppSinkCallbacks hooks{};
        // Called on a streaming thread, so a slow on_frame delays the pipeline.
        hooks.new_sample = [](GstAppSink* appsink, gpointer data) {
            auto* cb = static_cast<Callbacks*>(data);
            GstSample* sample = gst_app_sink_pull_sample(appsink);
            // No sample comes back once the sink is at end of stream or stopped.
            if (!sample) return GST_FLOW_EOS;
            {
                std::lock_guard lock(cb->mutex);
                if (cb->on_frame) cb->on_frame(sample);
            }
            // The pulled reference is released as soon as the callback returns, so a callback that
            // keeps the sample must take its own.
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        };
        // The callbacks outlive the streaming: the run holds them and stops
        // its pipeline before letting go.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink->get()), &hooks, callbacks.get(), nullptr);
        // In the order the data flows; linking joins each element to the next.
        GstElement* chain[] = {source.get(), convert->get(), scale->get(), filter->get(), sink->get()};
        if (auto added = (*pipeline)->add_elements(chain); !added) return std::unexpected(added.error());
        if (auto linked = link_elements(chain); !linked) return std::unexpected(linked.error());
        // End of stream or an error (a window that went away) ends the
        // capture by itself; the messages still go on to the bus.
        if (auto bus = (*pipeline)->bus()) {
            // A sync handler runs on the thread that posts the message, so on_stopped needs no
            // main loop.
            gst_bus_set_sync_handler(
                bus->get(),
                [](GstBus*, GstMessage* message, gpointer data) {
                    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS ||
                        GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                        auto* cb = static_cast<Callbacks*>(data);
                        std::lock_guard lock(cb->mutex);
                        // Called for each such message: an error followed by end of stream
                        // notifies twice, and a failure during start notifies too, besides the
                        // error that start returns.
                        if (cb->on_stopped) cb->on_stopped();
                    }
                    return GST_BUS_PASS;
                },
                callbacks.get(), nullptr);
        }
        // From here on the destructor of the run stops the pipeline on the error returns below.
        auto run = std::unique_ptr<CaptureRun>(new CaptureRun(std::move(*pipeline), std::move(callbacks)));
        if (auto playing = run->pipeline_->set_state(PipelineState::Playing); !playing) {
            return std::unexpected(playing.error());
        }
        // A source that cannot open its device fails while starting.
        GstStateChangeReturn result =
            gst_element_get_state(run->pipeline_->element(), nullptr, nullptr, 5 * GST_SECOND);
        // Only a definite failure counts. A live source, which reports no preroll, and a source
        // still starting after five seconds are both taken as running.
        if (result == GST_STATE_CHANGE_FAILURE) {
            return std::unexpected(create_device_error(ErrorCode::Error, "Failed to start capture", name));
        }
        return run;
    }

    // Must not run on a streaming thread, for instance from inside on_frame: going to NULL waits
    // for that thread to finish.
    ~CaptureRun() {
        // Stopped before the callbacks may go: no streaming thread is left.
        gst_element_set_state(pipeline_->element(), GST_STATE_NULL);
    }

private:
    CaptureRun(std::shared_ptr<GstreamerPipeline> pipeline, std::shared_ptr<Callbacks> callbacks)
        : pipeline_(std::move(pipeline)), callbacks_(std::move(callbacks)) {}
    std::shared_ptr<GstreamerPipeline> pipeline_;
    std::shared_ptr<Callbacks> callbacks_;  // outlives the pipeline's streaming
};

// The size is fixed only when both sides are nonzero; 1280 x 0 leaves it as open as 0 x 0. The
// returned reference is the caller's, and CaptureRun::start takes it over.
GstCaps* bgra_caps(std::uint32_t width, std::uint32_t height) {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", nullptr);
    if (width && height) {
        gst_caps_set_simple(caps, "width", G_TYPE_INT, static_cast<int>(width), "height", G_TYPE_INT,
                            static_cast<int>(height), nullptr);
    }
    return caps;
}

class V4l2Camera final : public CameraCapturer {
public:
    void set_on_sample(FrameCallback callback) override {
        std::lock_guard lock(callbacks_->mutex);
        callbacks_->on_frame = std::move(callback);
    }
    // The device and size are kept in the object, since start and set_resolution build later runs
    // from them.
    AppResult<void> start_with_device(std::string unique_id, std::uint32_t width, std::uint32_t height) override {
        device_ = std::move(unique_id);
        width_ = width;
        height_ = height;
        return start();
    }
    // A running camera is restarted to take the new size; a stopped one just remembers it for the
    // next start.
    AppResult<void> set_resolution(std::uint32_t width, std::uint32_t height) override {
        width_ = width;
        height_ = height;
        return run_ ? start() : AppResult<void>{};
    }
    AppResult<void> start() override {
        // Releases the device before the new source opens it. If a step below fails, the camera is
        // left stopped.
        run_.reset();
        auto source = gst_element(ElementSpec("v4l2src").property("device", device_));
        if (!source) return std::unexpected(source.error());
        auto run = CaptureRun::start("camera::" + device_, std::move(*source), bgra_caps(width_, height_), callbacks_);
        if (!run) return std::unexpected(run.error());
        run_ = std::move(*run);
        return {};
    }
    void stop() override { run_.reset(); }
    // True while a run is held: a stream that ended by itself still counts until stop or the next
    // start.
    bool is_running() const override { return run_ != nullptr; }

private:
    std::shared_ptr<Callbacks> callbacks_ = std::make_shared<Callbacks>();
    std::unique_ptr<CaptureRun> run_;
    std::string device_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

class XScreenCapture final : public ScreenCaptureManager {
public:
    void set_on_frame(FrameCallback callback) override {
        std::lock_guard lock(callbacks_->mutex);
        callbacks_->on_frame = std::move(callback);
    }
    void set_on_stream_stopped(std::function<void()> callback) override {
        std::lock_guard lock(callbacks_->mutex);
        callbacks_->on_stopped = std::move(callback);
    }
    // The last two flags have no effect here. The old run is dropped before the arguments are
    // checked, so a bad id or type also ends the current capture.
    AppResult<void> start_capture(const std::string& id, const std::string& type, bool show_cursor, bool,
                                  bool) override {
        run_.reset();
        ElementSpec spec("ximagesrc");
        // Without damage tracking, ximagesrc takes the whole picture for each frame instead of
        // just the changed areas.
        spec.property("show-pointer", show_cursor).property("use-damage", false);
        if (type == "window") {
            char* end = nullptr;
            const unsigned long long xid = std::strtoull(id.c_str(), &end, 10);
            // strtoull stops at the first character that is not a decimal digit, so "123abc" and
            // "0x1f" are refused. Empty text needs its own test, because there the end pointer is
            // already at the terminator.
            if (id.empty() || *end != '\0') {
                return std::unexpected(create_device_error(ErrorCode::InvalidType, "Invalid window identifier", id));
            }
            // The property is 64 bits wide, hence the exact type.
            spec.property("xid", static_cast<std::uint64_t>(xid));
        } else if (type != "display") {
            // A "display" passes with no xid set, which makes ximagesrc take the root window; its
            // id is used only in the name of the run.
            return std::unexpected(create_device_error(ErrorCode::Unsupported, "Unsupported capture type", type));
        }
        auto source = gst_element(std::move(spec));
        if (!source) return std::unexpected(source.error());
        auto run =
            CaptureRun::start("screen_capture::" + type + "::" + id, std::move(*source), bgra_caps(0, 0), callbacks_);
        if (!run) return std::unexpected(run.error());
        run_ = std::move(*run);
        return {};
    }
    // A change is a full restart with the same callbacks, so frames pause in between.
    AppResult<void> update_capture(const std::string& id, const std::string& type, bool show_cursor, bool audio,
                                   bool hide) override {
        return start_capture(id, type, show_cursor, audio, hide);
    }
    void stop_sharing() override { run_.reset(); }

private:
    std::shared_ptr<Callbacks> callbacks_ = std::make_shared<Callbacks>();
    std::unique_ptr<CaptureRun> run_;
};

}  // namespace

std::unique_ptr<CameraCapturer> v4l2_camera_capturer() { return std::make_unique<V4l2Camera>(); }
std::unique_ptr<ScreenCaptureManager> x11_screen_capture_manager() { return std::make_unique<XScreenCapture>(); }

}  // namespace shared_lib::gst::capture
