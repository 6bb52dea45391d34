/*
 * Builds the stage that removes echo and noise from a capture device. AudioDspProvider runs a
 * bridge carrying the reference sound, which is what the program plays. For each device,
 * request_new_controller takes a channel from that bridge and builds a bin with two branches: the
 * reference runs into a webrtcechoprobe, and the captured sound runs through a webrtcdsp that
 * finds the probe by name. The processed sound leaves the bin by a ghost pad. The provider is
 * created first, and its bridge is already active when create returns it.
 */
#include "shared_lib/gst/audio/dsp.hpp"

#include <gst/gst.h>

#include "gst/object_name.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/inter/inter_elements.hpp"
#include "shared_lib/gst/pad.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::audio {

using bridge_channel::BridgeChannelKind;
using bridge_channel::GstBridgeChannel;
using media_stream::audio::AudioSettings;
using pipeline::GstreamerPipeline;

namespace {

// The reference and the capture branch are both held to these caps, because webrtcdsp refuses a
// probe that runs at another sample rate. The value takes over the caps reference.
OwnedValue default_caps_value() {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_CAPS);
    g_value_take_boxed(&v, AudioSettings::defaults().to_simple_caps());
    return OwnedValue(std::move(v));
}

GParamSpec* find_property(GstElement* element, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
}

// Capture elements differ in the properties they offer, and setting one that is absent would only
// draw a GLib warning.
void set_bool_if_present(GstElement* element, const char* name) {
    if (GParamSpec* spec = find_property(element, name); spec && spec->value_type == G_TYPE_BOOLEAN) {
        g_object_set(element, name, TRUE, nullptr);
    }
}

debug::DebugForm element_form(const char* type, gpointer object) {
    auto f = debug::DebugForm::tuple(type);
    f.item(debug::DebugForm::str(object_name(object)));
    return f;
}

// T appears only in the return type, so it cannot be deduced and each co_return has to name it.
template <typename T>
AppResult<T> fail(const AppError& error) {
    return std::unexpected(error);
}

}  // namespace

debug::DebugForm DspController::debug_form() const {
    auto f = debug::DebugForm::record("DspController");
    f.field("id", debug::DebugForm::str(id));
    f.field("source_element", element_form("Element", source_element.get()));
    f.field("dsp_element", element_form("Element", dsp_element.get()));
    f.field("bin", element_form("Bin", bin.get()));
    f.field("_dsp_channel", _dsp_channel ? _dsp_channel->debug_form() : debug::DebugForm::none());
    return f;
}

debug::DebugForm debug_form(const std::optional<DspController>& controller) {
    return controller ? debug::DebugForm::some(controller->debug_form()) : debug::DebugForm::none();
}

// Any failure returns early, and the elements made so far are released with their references.
boost::asio::awaitable<AppResult<std::unique_ptr<AudioDspProvider>>> AudioDspProvider::create() {
    using Result = AppResult<std::unique_ptr<AudioDspProvider>>;
    const std::string name(kDspProviderName);
    auto source = gst_element(ElementSpec(inter::kSrcFactory).property("producer-name", name));
    if (!source) co_return fail<std::unique_ptr<AudioDspProvider>>(source.error());
    auto pipeline = GstreamerPipeline::create(
        {.name = "audio_bridge::" + name, .use_shared_clock = true, .disable_start_time = true});
    if (!pipeline) co_return fail<std::unique_ptr<AudioDspProvider>>(pipeline.error());
    auto convert = gst_element(ElementSpec("audioconvert"));
    if (!convert) co_return fail<std::unique_ptr<AudioDspProvider>>(convert.error());
    // Fixing the format here makes the default settings given to the bridge below true from the
    // start, without a call to update_settings.
    auto filter = gst_element(ElementSpec("capsfilter").property("caps", default_caps_value()));
    if (!filter) co_return fail<std::unique_ptr<AudioDspProvider>>(filter.error());
    // No controller is attached yet when the bridge starts, and an unlinked tee would otherwise
    // stop the source with an error.
    auto tee = gst_element(ElementSpec("tee").property("allow-not-linked", true));
    if (!tee) co_return fail<std::unique_ptr<AudioDspProvider>>(tee.error());
    GstElement* chain[] = {source->get(), convert->get(), filter->get(), tee->get()};
    if (auto added = (*pipeline)->add_elements(chain); !added)
        co_return fail<std::unique_ptr<AudioDspProvider>>(added.error());
    if (auto linked = link_elements(chain); !linked) co_return fail<std::unique_ptr<AudioDspProvider>>(linked.error());

    // The volume argument is left empty, so volume and mute calls on this bridge answer NotFound.
    // The bridge moves into the provider before it is activated, so the activation works on the
    // object at its final address.
    auto provider = std::unique_ptr<AudioDspProvider>(new AudioDspProvider(GstAudioBridge(
        name, std::move(*pipeline), std::move(*source), std::move(*tee), AudioSettings::defaults(), {}, true)));
    auto activated = co_await provider->bridge_.activate();
    if (!activated) co_return fail<std::unique_ptr<AudioDspProvider>>(activated.error());
    co_return Result(std::move(provider));
}

// Takes over the capture source and puts it inside the new bin. The id only names the channel; the
// id of the returned controller is the probe name.
boost::asio::awaitable<AppResult<DspController>> AudioDspProvider::request_new_controller(
    std::string id, GstRef<GstElement> source) const {
    // The channel name is the provider name, two colons and the id, so an id of mic1 gives a name
    // ending in ::mic1.
    auto channel = bridge_.map().request_channel(std::string(kDspProviderName) + "::" + id);
    if (!channel) co_return fail<DspController>(channel.error());

    set_bool_if_present(source.get(), "low-latency");
    set_bool_if_present(source.get(), "do-timestamp");
    // The re-timestamp method stamps captured buffers with the pipeline's clock time instead of
    // adjusting the samples to the clock. It is an enum property, so it is set by its text name.
    if (find_property(source.get(), "slave-method"))
        gst_util_set_object_arg(G_OBJECT(source.get()), "slave-method", "re-timestamp");

    // This one name serves the bin, the echo probe, the probe property of the dsp and the id of
    // the controller. The dsp looks its probe up by name across the whole process, so sources in
    // use together need distinct element names.
    const std::string probe_name = "dsp_echo_probe::" + object_name(source.get());
    // A new bin has a floating reference. Sinking turns it into an owned one, which adopt takes
    // over without adding another.
    auto bin = GstRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(gst_bin_new(probe_name.c_str()))));
    logging::debug(gst::kLogTarget, "Created bin: {}", probe_name);

    // Named, not a temporary of the co_await expression (g++ 12).
    std::shared_ptr<GstBridgeChannel> reference = *channel;
    boost::asio::awaitable<AppResult<void>> activation = reference->activate();
    if (auto activated = co_await std::move(activation); !activated) co_return fail<DspController>(activated.error());
    // The echo source is made from the channel's element, after the channel has been activated.
    auto echo_source = GstBridgeChannel::create_src(reference->channel_element(), BridgeChannelKind::Audio, false);
    if (!echo_source) co_return fail<DspController>(echo_source.error());

    // Echo branch: the probe sees what the program plays locally.
    auto probe = gst_element(ElementSpec("webrtcechoprobe").property("name", probe_name));
    if (!probe) co_return fail<DspController>(probe.error());
    // The probe passes the sound on after listening to it. The fakesink discards it, so the
    // reference is not played a second time.
    auto sink = gst_element(ElementSpec("fakesink"));
    if (!sink) co_return fail<DspController>(sink.error());
    GstElement* echo[] = {echo_source->get(), probe->get(), sink->get()};
    if (auto added = add_to_bin(GST_BIN(bin.get()), echo); !added) co_return fail<DspController>(added.error());
    if (auto linked = link_elements(echo); !linked) co_return fail<DspController>(linked.error());

    // Capture branch.
    auto resample = gst_element(ElementSpec("audioresample"));
    if (!resample) co_return fail<DspController>(resample.error());
    auto convert = gst_element(ElementSpec("audioconvert"));
    if (!convert) co_return fail<DspController>(convert.error());
    // The probe already exists at this point, so its name can be resolved when the dsp starts. The
    // target level is counted downwards from full scale, so 9 means -9 dBFS, and a compression
    // gain of 13 dB is an amplitude factor of about 4.5.
    auto dsp = gst_element(ElementSpec("webrtcdsp")
                               .property("probe", probe_name)
                               .property("echo-cancel", true)
                               .property("noise-suppression", true)
                               .property("gain-control", true)
                               .property("delay-agnostic", true)
                               .property("extended-filter", true)
                               .property("experimental-agc", true)
                               .property("startup-min-volume", std::int32_t{75})
                               .property("target-level-dbfs", std::int32_t{9})
                               .property("compression-gain-db", std::int32_t{13})
                               .property_from_str("echo-suppression-level", "high")
                               .property_from_str("noise-suppression-level", "high")
                               .property_from_str("gain-control-mode", "adaptive-digital"));
    if (!dsp) co_return fail<DspController>(dsp.error());
    // The queue separates the threads: capture and processing stay on the source's thread, and a
    // slow consumer behind the bin does not hold them up until the queue is full.
    auto queue = gst_element(ElementSpec("queue"));
    if (!queue) co_return fail<DspController>(queue.error());
    auto queue_src = request_static_pad(queue->get(), "src");
    if (!queue_src) co_return fail<DspController>(queue_src.error());
    auto filter = gst_element(ElementSpec("capsfilter").property("caps", default_caps_value()));
    if (!filter) co_return fail<DspController>(filter.error());
    GstElement* capture[] = {source.get(), resample->get(), convert->get(), filter->get(), dsp->get(), queue->get()};
    if (auto added = add_to_bin(GST_BIN(bin.get()), capture); !added) co_return fail<DspController>(added.error());
    if (auto linked = link_elements(capture); !linked) co_return fail<DspController>(linked.error());
    // Elements outside the bin cannot link to a pad within it, so the queue's output is exposed as
    // the bin's own source pad. The queue has to be in the bin beforehand.
    if (auto ghost = add_ghost_pad_to_bin(GST_BIN(bin.get()), queue_src->get(), GST_PAD_SRC); !ghost) {
        co_return fail<DspController>(ghost.error());
    }
    // The controller keeps the channel along with the elements, so the echo reference stays
    // available for as long as the controller lives. The source is moved only now, since the steps
    // above still use its pointer.
    co_return DspController{probe_name, std::move(source), std::move(*dsp), std::move(bin), std::move(reference)};
}

}  // namespace shared_lib::gst::audio
