/*
 * Wraps a GStreamer pipeline in two handles: a strong one that owns it and stops it on
 * destruction, and a weak one that doesn't keep it alive. Both pass their work to the same free
 * helpers, which turn GStreamer's failure results into errors carrying the pipeline's name. The
 * weak handle first takes a temporary strong reference for each operation and reports NotFound if
 * the pipeline is gone. `create` can also put a pipeline on the shared clock and base time, so
 * that running times in several pipelines line up.
 */
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

#include "gst/object_name.hpp"

#include <gst/gst.h>

#include <algorithm>

#include "shared_lib/gst/init.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::pipeline {

using errors::ErrorCause;
using errors::application::create_generic_error;

namespace {

GstState to_gst(PipelineState state) {
    switch (state) {
        case PipelineState::VoidPending: return GST_STATE_VOID_PENDING;
        case PipelineState::Null: return GST_STATE_NULL;
        case PipelineState::Ready: return GST_STATE_READY;
        case PipelineState::Paused: return GST_STATE_PAUSED;
        case PipelineState::Playing: return GST_STATE_PLAYING;
    }
    // Reached only by a value outside the enum.
    return GST_STATE_NULL;
}

PipelineState from_gst(GstState state) {
    switch (state) {
        case GST_STATE_VOID_PENDING: return PipelineState::VoidPending;
        case GST_STATE_NULL: return PipelineState::Null;
        case GST_STATE_READY: return PipelineState::Ready;
        case GST_STATE_PAUSED: return PipelineState::Paused;
        case GST_STATE_PLAYING: return PipelineState::Playing;
    }
    return PipelineState::VoidPending;
}

// Without a `cause` the error carries none, rather than an empty text.
AppError pipeline_error(const std::string& pipeline_name, std::string message, std::optional<std::string> cause) {
    return create_generic_error(ErrorCode::Error, message, pipeline_name,
                                cause ? std::optional(ErrorCause::text(std::move(*cause))) : std::nullopt);
}

// What the strong and the weak handle do alike, on a pipeline they hold.

AppResult<void> change_state(GstElement* pipeline, const std::string& name, PipelineState state) {
    // Only an outright failure is an error. An asynchronous change also counts as success, so the
    // pipeline may not have reached the state when this returns.
    if (gst_element_set_state(pipeline, to_gst(state)) != GST_STATE_CHANGE_FAILURE) return {};
    return std::unexpected(pipeline_error(name, "Failed to set pipeline state to " + std::string(to_string(state)),
                                          "Element failed to change its state"));
}

// Stops at the first element the bin refuses, and those added before it stay. With a, b, c and b
// refused, a is in the pipeline and c was never tried, yet the message lists all three.
AppResult<void> add_all(GstElement* pipeline, const std::string& name, std::span<GstElement* const> elements) {
    for (auto* e : elements) {
        if (gst_bin_add(GST_BIN(pipeline), e)) continue;
        std::string listed = "[";
        for (auto* each : elements) {
            if (listed.size() > 1) listed += ", ";
            listed += debug::quote(object_name(each));
        }
        return std::unexpected(
            pipeline_error(name, "Failed to add element " + listed + "] to pipeline", "Failed to add elements"));
    }
    return {};
}

AppResult<void> add_one_bin(GstElement* pipeline, const std::string& name, GstElement* bin) {
    if (gst_bin_add(GST_BIN(pipeline), bin)) return {};
    return std::unexpected(pipeline_error(name, "Failed to add bin " + debug::quote(object_name(bin)) + " to pipeline",
                                          "Failed to add element"));
}

// Adding an element to a bin doesn't change the element's state, so children added to a running
// pipeline need this to catch up with it.
AppResult<void> sync_children(GstElement* pipeline, const std::string& name) {
    if (gst_bin_sync_children_states(GST_BIN(pipeline))) return {};
    return std::unexpected(
        pipeline_error(name, "Failed to sync children states for pipeline", "Failed to sync children states"));
}

// The bin gives up its reference on success, so a child nobody else holds is destroyed here. Its
// name is read only on failure. `what` only words the message.
AppResult<void> remove_child(GstElement* pipeline, const std::string& name, GstElement* child, std::string_view what) {
    if (gst_bin_remove(GST_BIN(pipeline), child)) return {};
    return std::unexpected(pipeline_error(
        name, "Failed to remove " + std::string(what) + " " + debug::quote(object_name(child)) + " from pipeline",
        "Failed to remove element"));
}

}  // namespace

std::string_view to_string(PipelineState state) {
    switch (state) {
        case PipelineState::VoidPending: return "VoidPending";
        case PipelineState::Null: return "Null";
        case PipelineState::Ready: return "Ready";
        case PipelineState::Paused: return "Paused";
        case PipelineState::Playing: return "Playing";
    }
    return "VoidPending";
}

// Keeps ASCII letters, digits and "-", "_", ":", "/", and puts "_" for each other character: "a
// b/é" becomes "a_b/_", with the two bytes of "é" giving one "_". The result is never longer than
// the input, and an empty name stays empty.
std::string sanitize_pipeline_name(std::string_view requested) {
    std::string out;
    out.reserve(requested.size());
    for (std::size_t i = 0; i < requested.size();) {
        const auto c = static_cast<unsigned char>(requested[i]);
        // One "_" per Unicode scalar value: skip a multi-byte sequence whole.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // Spelled out as ranges so the result doesn't depend on the locale, as `isalnum` would.
        const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        const bool kept = len == 1 && (ascii_alnum || c == '-' || c == '_' || c == ':' || c == '/');
        out += kept ? static_cast<char>(c) : '_';
        // A sequence cut off at the end must not carry `i` past it: a last byte of 0xE2 claims 3
        // bytes, but only 1 remains, so `i` moves by 1. A stray continuation byte counts as length
        // 1 and becomes its own "_".
        i += std::min(len, requested.size() - i);
    }
    return out;
}

AppResult<std::shared_ptr<GstreamerPipeline>> GstreamerPipeline::create(const GstreamerPipelineOptions& options) {
    // With a null name GStreamer makes one up.
    GstElement* raw =
        options.name ? gst_pipeline_new(sanitize_pipeline_name(*options.name).c_str()) : gst_pipeline_new(nullptr);
    // A new pipeline has a floating reference; sinking it makes it ours, and `adopt` takes it over
    // without adding another. Early returns below then release the pipeline.
    auto pipeline = GstRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(raw)));
    // Read back from the object, so that a generated name is known too.
    std::string name = object_name(pipeline.get());

    if (options.use_shared_clock) {
        auto clock = shared_clock();
        if (!clock) {
            return std::unexpected(create_generic_error(
                ErrorCode::Error, "Failed to set clock for pipeline: GStreamer is not initialized", name));
        }
        if (!gst_element_set_clock(pipeline.get(), clock.get())) {
            return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to set clock for pipeline", name));
        }
        clock.reset();
        // Running time is clock time minus base time, so pipelines agree on it only if they share
        // both. Falls back to 0 when there is no shared base time.
        gst_element_set_base_time(pipeline.get(), shared_base_time().value_or(0));
    }
    // With no start time the pipeline stops choosing a new base time on its way to Playing, which
    // would replace one set by hand.
    if (options.disable_start_time) gst_element_set_start_time(pipeline.get(), GST_CLOCK_TIME_NONE);
    return std::shared_ptr<GstreamerPipeline>(new GstreamerPipeline(std::move(name), std::move(pipeline)));
}

// Elements must be in the Null state before their last reference goes, so this runs while
// `pipeline_` still holds its own. A failure can only be logged, as a destructor has no caller to
// return it to.
GstreamerPipeline::~GstreamerPipeline() {
    if (auto stopped = set_state(PipelineState::Null); !stopped) {
        logging::error(kLogTarget, "Failed to set GstreamerPipeline {} state to Null: {}", name_,
                       stopped.error().debug_form().compact());
    }
    logging::debug(kLogTarget, "Dropped GstreamerPipeline {}", name_);
}

AppResult<void> GstreamerPipeline::set_state(PipelineState state) const {
    logging::debug(kLogTarget, "Setting GstreamerPipeline {} state to {}", name_, to_string(state));
    auto changed = change_state(pipeline_.get(), name_, state);
    if (changed) logging::debug(kLogTarget, "GstreamerPipeline {} state set to {}", name_, to_string(state));
    return changed;
}

AppResult<void> GstreamerPipeline::add_element(GstElement* element) const {
    if (gst_bin_add(GST_BIN(pipeline_.get()), element)) return {};
    return std::unexpected(
        pipeline_error(name_, "Failed to add element " + debug::quote(object_name(element)) + " to pipeline",
                       "Failed to add element"));
}

AppResult<void> GstreamerPipeline::add_elements(std::span<GstElement* const> elements) const {
    return add_all(pipeline_.get(), name_, elements);
}

AppResult<void> GstreamerPipeline::add_bin(GstElement* bin) const { return add_one_bin(pipeline_.get(), name_, bin); }

AppResult<void> GstreamerPipeline::sync_elements() const { return sync_children(pipeline_.get(), name_); }

// GStreamer hands out a new reference to the bus, which the returned `GstRef` then owns.
AppResult<GstRef<GstBus>> GstreamerPipeline::bus() const {
    auto bus = GstRef<GstBus>::adopt(gst_element_get_bus(pipeline_.get()));
    if (bus) return bus;
    return std::unexpected(pipeline_error(name_, "Failed to get bus from pipeline", std::nullopt));
}

AppResult<void> GstreamerPipeline::seek_simple(std::uint64_t position_ms) const {
    // The largest millisecond count whose nanoseconds fit in 64 bits below the "none" value:
    // 18446744073709. A larger position fails without a seek, because the product would wrap
    // around. 1500 ms becomes 1500000000 ns.
    const std::uint64_t limit = (GST_CLOCK_TIME_NONE - 1) / GST_MSECOND;
    if (position_ms <= limit && gst_element_seek_simple(pipeline_.get(), GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
                                                        static_cast<gint64>(position_ms * GST_MSECOND))) {
        return {};
    }
    return std::unexpected(
        pipeline_error(name_, "Failed to seek pipeline to position " + std::to_string(position_ms), "Failed to seek"));
}

PipelineState GstreamerPipeline::current_state() const {
    GstState current = GST_STATE_VOID_PENDING;
    // A timeout of 0 means no waiting: during an asynchronous change this gives the state last
    // reached, not the one being headed for.
    gst_element_get_state(pipeline_.get(), &current, nullptr, 0);
    return from_gst(current);
}

// The state last asked for, which differs from `current_state` while a change is under way. The
// field is read under the object lock, as other threads may be changing it.
PipelineState GstreamerPipeline::target_state() const {
    GST_OBJECT_LOCK(pipeline_.get());
    const GstState target = GST_STATE_TARGET(pipeline_.get());
    GST_OBJECT_UNLOCK(pipeline_.get());
    return from_gst(target);
}

debug::DebugForm GstreamerPipeline::debug_form() const {
    auto f = debug::DebugForm::record("GstreamerPipeline");
    f.field("name", debug::DebugForm::str(name_));
    f.field("state", debug::DebugForm::atom(std::string(to_string(current_state()))));
    return f;
}

// ---------------------------------------------------------------------------

struct WeakGstreamerPipeline::Cell {
    // GLib keeps track of a weak reference by its address, so it must not move in memory. Held on
    // the heap, it stays put while the handle around it is moved.
    GWeakRef ref;
    explicit Cell(gpointer object) { g_weak_ref_init(&ref, object); }
    ~Cell() { g_weak_ref_clear(&ref); }
};

// Takes no strong reference. The name is stored apart from the object, so errors can still give it
// once the pipeline is gone.
WeakGstreamerPipeline::WeakGstreamerPipeline(const GstreamerPipeline& pipeline)
    : name_(pipeline.name()), cell_(std::make_unique<Cell>(pipeline.element())) {}

WeakGstreamerPipeline::WeakGstreamerPipeline(const WeakGstreamerPipeline& other) : name_(other.name_) {
    // The temporary strong reference keeps the pipeline alive while the new cell registers with
    // it. A copy of a handle whose pipeline is gone, or of a moved-from one, gets an empty weak
    // reference.
    gpointer object = other.cell_ ? g_weak_ref_get(&other.cell_->ref) : nullptr;
    cell_ = std::make_unique<Cell>(object);
    if (object) g_object_unref(object);
}

WeakGstreamerPipeline& WeakGstreamerPipeline::operator=(const WeakGstreamerPipeline& other) {
    // Builds the copy first and then moves it in, so this handle is unchanged if copying throws.
    if (this != &other) *this = WeakGstreamerPipeline(other);
    return *this;
}

// Defaulted here, where `Cell` is complete, as `unique_ptr` needs that to delete it. A moved-from
// handle has no cell, and its operations report NotFound.
WeakGstreamerPipeline::WeakGstreamerPipeline(WeakGstreamerPipeline&&) noexcept = default;
WeakGstreamerPipeline& WeakGstreamerPipeline::operator=(WeakGstreamerPipeline&&) noexcept = default;
WeakGstreamerPipeline::~WeakGstreamerPipeline() = default;

// Getting the reference is atomic: the caller either holds the pipeline alive for as long as it
// keeps the result, or gets an error, even if the last owner lets go at the same moment.
AppResult<GstRef<GstElement>> WeakGstreamerPipeline::upgrade_pipeline() const {
    gpointer object = cell_ ? g_weak_ref_get(&cell_->ref) : nullptr;
    if (object) return GstRef<GstElement>::adopt(GST_ELEMENT(object));
    // A pipeline that is gone is an expected outcome for weak holders: not logged.
    errors::InnerError inner{ErrorCode::NotFound, errors::ErrorType::Application,
                             "Weak pipeline with name '" + name_ + "' not found or has been dropped",
                             std::make_shared<const std::optional<ErrorCause>>(), name_};
    return std::unexpected(AppError(errors::ErrorKind::Generic, std::move(inner)));
}

AppResult<void> WeakGstreamerPipeline::set_state(PipelineState state) const {
    // The reference lasts until this method returns, so the pipeline can't be destroyed halfway
    // through the change. The other operations below rely on the same pattern.
    auto pipeline = upgrade_pipeline();
    if (!pipeline) return std::unexpected(pipeline.error());
    return change_state(pipeline->get(), name_, state);
}

AppResult<void> WeakGstreamerPipeline::sync_elements() const {
    auto pipeline = upgrade_pipeline();
    if (!pipeline) return std::unexpected(pipeline.error());
    return sync_children(pipeline->get(), name_);
}

AppResult<void> WeakGstreamerPipeline::add_elements(std::span<GstElement* const> elements) const {
    auto pipeline = upgrade_pipeline();
    if (!pipeline) return std::unexpected(pipeline.error());
    return add_all(pipeline->get(), name_, elements);
}

AppResult<void> WeakGstreamerPipeline::add_bin(GstElement* bin) const {
    auto pipeline = upgrade_pipeline();
    if (!pipeline) return std::unexpected(pipeline.error());
    return add_one_bin(pipeline->get(), name_, bin);
}

AppResult<void> WeakGstreamerPipeline::remove_bin(GstElement* bin) const {
    auto pipeline = upgrade_pipeline();
    if (!pipeline) return std::unexpected(pipeline.error());
    return remove_child(pipeline->get(), name_, bin, "bin");
}

AppResult<void> WeakGstreamerPipeline::remove_element(GstElement* element) const {
    auto pipeline = upgrade_pipeline();
    if (!pipeline) return std::unexpected(pipeline.error());
    return remove_child(pipeline->get(), name_, element, "element");
}

// Gives only the stored name and doesn't upgrade, so it works the same after the pipeline is gone.
debug::DebugForm WeakGstreamerPipeline::debug_form() const {
    auto f = debug::DebugForm::record("WeakGstreamerPipeline");
    f.field("name", debug::DebugForm::str(name_));
    return f;
}

}  // namespace shared_lib::gst::pipeline
