#pragma once

// The wrapper through which every pipeline is owned. `GstreamerPipeline` is
// shared by its owners (std::shared_ptr); when the last one lets go the
// pipeline is set to NULL. `WeakGstreamerPipeline` is the handle monitors,
// channels and GStreamer callbacks keep: it never keeps a pipeline alive.
// Both are safe to use from any thread: they only call thread-safe GStreamer
// functions and keep no mutable state.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/gst_ref.hpp"

namespace shared_lib::gst::pipeline {

inline constexpr std::string_view kLogTarget = "shared_lib::gst::pipeline::gst_pipeline";

// GStreamer's states, with their text forms ("VoidPending", "Null", ...).
enum class PipelineState { VoidPending, Null, Ready, Paused, Playing };
std::string_view to_string(PipelineState state);

struct GstreamerPipelineOptions {
    std::optional<std::string> name;  // absent: GStreamer's own unique name
    bool use_shared_clock = false;    // the clock and base time of start-up
    // GStreamer then leaves the base time alone when the pipeline plays again.
    bool disable_start_time = false;
};

// Every character but ASCII letters, digits and - _ : / becomes "_".
std::string sanitize_pipeline_name(std::string_view requested);

class GstreamerPipeline {
public:
    // A new, empty pipeline in the NULL state. Fails when the shared clock is
    // asked for and start-up has not published it, or the pipeline refuses it.
    static AppResult<std::shared_ptr<GstreamerPipeline>> create(const GstreamerPipelineOptions& options);
    ~GstreamerPipeline();
    GstreamerPipeline(const GstreamerPipeline&) = delete;
    GstreamerPipeline& operator=(const GstreamerPipeline&) = delete;

    const std::string& name() const { return name_; }
    // The pipeline itself, borrowed for as long as this wrapper lives.
    GstElement* element() const { return pipeline_.get(); }

    // Returns once GStreamer has accepted the change (asynchronous changes
    // and no-preroll count as accepted).
    AppResult<void> set_state(PipelineState state) const;
    AppResult<void> add_element(GstElement* element) const;
    // In list order; stops at the first refusal, keeping those added.
    AppResult<void> add_elements(std::span<GstElement* const> elements) const;
    AppResult<void> add_bin(GstElement* bin) const;
    AppResult<void> sync_elements() const;
    AppResult<GstRef<GstBus>> bus() const;
    // A flushing seek in time.
    AppResult<void> seek_simple(std::uint64_t position_ms) const;

    // The current state, asked with a zero timeout.
    PipelineState current_state() const;
    // The state the last change asked for: Playing as soon as a change to
    // Playing was accepted, while a live source may already push frames
    // and the pipeline itself still reports Paused.
    PipelineState target_state() const;
    // `GstreamerPipeline { name: "x", state: Playing }`
    debug::DebugForm debug_form() const;

private:
    GstreamerPipeline(std::string name, GstRef<GstElement> pipeline)
        : name_(std::move(name)), pipeline_(std::move(pipeline)) {}

    std::string name_;
    GstRef<GstElement> pipeline_;
};

class WeakGstreamerPipeline {
public:
    explicit WeakGstreamerPipeline(const GstreamerPipeline& pipeline);
    WeakGstreamerPipeline(const WeakGstreamerPipeline& other);
    WeakGstreamerPipeline& operator=(const WeakGstreamerPipeline& other);
    WeakGstreamerPipeline(WeakGstreamerPipeline&&) noexcept;
    WeakGstreamerPipeline& operator=(WeakGstreamerPipeline&&) noexcept;
    ~WeakGstreamerPipeline();

    const std::string& name() const { return name_; }

    // The pipeline, or a NotFound error (not logged) once it is gone.
    AppResult<GstRef<GstElement>> upgrade_pipeline() const;

    // Each upgrades first (returning that error unchanged), then acts as the
    // strong handle does; `set_state` writes no log lines. The removals only
    // take the child out; its state is the caller's business.
    AppResult<void> set_state(PipelineState state) const;
    AppResult<void> sync_elements() const;
    AppResult<void> add_elements(std::span<GstElement* const> elements) const;
    AppResult<void> add_bin(GstElement* bin) const;
    AppResult<void> remove_bin(GstElement* bin) const;
    AppResult<void> remove_element(GstElement* element) const;

    // `WeakGstreamerPipeline { name: "x" }`
    debug::DebugForm debug_form() const;

private:
    struct Cell;
    std::string name_;
    std::unique_ptr<Cell> cell_;
};

}  // namespace shared_lib::gst::pipeline
