/*
 * Connects one provider channel to one pad of a mixer. create mutes the pad, obtains and renames
 * the channel and puts an empty bin into the mixer's pipeline; activate fills that bin and links
 * it. The link is made by a blocking pad probe on GStreamer's streaming thread when the first
 * event or buffer arrives, and a one-shot signal tells the waiting coroutine. ProbeData is what
 * the two threads share, guarded by its mutex. After that, set_node_refs decides through the pad's
 * mute property whether the source is heard.
 */
#include "audio_engine/audio_engine_state/audio_mixer/mixer_source.hpp"

#include <gst/gst.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/pad.hpp"
#include "shared_lib/logging/log.hpp"

namespace audio_engine::audio_engine_state::audio_mixer::mixer_source {

namespace logging = shared_lib::logging;
using shared_lib::ErrorCode;
using shared_lib::errors::ErrorCause;
using shared_lib::errors::application::create_audio_error;
using shared_lib::errors::application::create_generic_error;
using shared_lib::gst::add_to_bin;
using shared_lib::gst::ElementSpec;
using shared_lib::gst::gst_element;
using shared_lib::gst::link_elements;
using shared_lib::gst::bridge_channel::BridgeChannelKind;

namespace {

// Counted from the moment the bin has been set to playing, so time spent activating the channel
// does not use it up.
constexpr std::chrono::seconds kLinkTimeout{2};

std::string debug_set(const std::set<std::string>& set) {
    auto form = shared_lib::debug::DebugForm::set();
    for (const auto& id : set) form.item(shared_lib::debug::DebugForm::str(id));
    return form.compact();
}

// What the activation probe captured. The sender is taken by the first call.
struct ProbeData {
    // Taken by the probe on the streaming thread and by remove_activation_probe on the coroutine's
    // thread, so cancelling and linking cannot overlap.
    std::mutex mutex;
    // Empty means that the link was already tried or the attempt was given up; a probe call that
    // finds it empty links nothing.
    std::optional<shared_lib::async::OneShotSender<bool>> sender;
    GstRef<GstPad> output_pad;
    GstRef<GstPad> mixer_pad;
    // Until the probe's first call, which removes it: GStreamer warns of a
    // probe removed a second time.
    bool installed = true;
};

// Runs on the streaming thread while the pad is blocked, so the link is in place before the first
// item moves on into the queue. Each path returns REMOVE, which also ends the block. user_data is
// a heap-allocated shared_ptr, freed by the destroy callback given to gst_pad_add_probe.
GstPadProbeReturn activation_probe(GstPad*, GstPadProbeInfo*, gpointer user_data) {
    auto& data = **static_cast<std::shared_ptr<ProbeData>*>(user_data);
    std::lock_guard lock(data.mutex);
    // Every call asks to be removed.
    data.installed = false;
    if (!data.sender) return GST_PAD_PROBE_REMOVE;
    // Moved into a local so that a failed link destroys it unsent; activate then gets no true and
    // reports the failure.
    auto sender = std::move(*data.sender);
    data.sender.reset();
    auto linked = shared_lib::gst::link_ghost_pads(data.output_pad.get(), data.mixer_pad.get());
    if (!linked) {
        logging::error(kLogTarget, "Failed to link source to mixer: {}", linked.error().debug_form().compact());
        return GST_PAD_PROBE_REMOVE;
    }
    if (!std::move(sender).send(true)) logging::error(kLogTarget, "Failed to send signal to activate source: true");
    return GST_PAD_PROBE_REMOVE;
}

// Removes the probe unless its first call has (a call still to come then
// finds no sender and links nothing).
void remove_activation_probe(GstPad* pad, gulong probe, ProbeData& data) {
    // If the probe is running, this waits until it has finished and then finds installed false.
    // Removing the probe runs its destroy callback, which deletes one shared_ptr to data, so the
    // caller has to hold another or the mutex would be freed while locked.
    std::lock_guard lock(data.mutex);
    data.sender.reset();
    if (std::exchange(data.installed, false)) gst_pad_remove_probe(pad, probe);
}

}  // namespace

// source is taken by value so that the coroutine has its own copy across suspensions; provider is
// a reference and has to outlive the call.
boost::asio::awaitable<AppResult<std::unique_ptr<AudioMixerSource>>> AudioMixerSource::create(
    Source source, AudioSourceProvider& provider, AudioMixerId mixer_id, GstRef<GstPad> mixer_pad,
    WeakGstreamerPipeline pipeline) {
    // Muted before the channel is requested, so nothing is heard through this pad until the mixer
    // or set_node_refs unmutes it.
    g_object_set(mixer_pad.get(), "mute", TRUE, nullptr);
    auto requested = co_await provider.request_audio_source(source, ChannelTiming::Paced);
    if (!requested) co_return std::unexpected(std::move(requested.error()));
    auto channel = std::move(requested->channel);
    GstElement* channel_element = channel->channel_element();
    const std::string current = GstBridgeChannel::channel_id(channel_element, channel->kind());
    // The prefix keeps channels for different mixers apart: an id "x" becomes "vod::x" in the
    // mixer "vod". It has to be set before the channel is activated below.
    const std::string renamed = std::string(shared_lib::media_types::to_string(mixer_id)) + "::" + current;
    // The two kinds keep their id in different properties. An audio channel that is already linked
    // is refused, since its id must not change while in use.
    if (channel->kind() == BridgeChannelKind::Audio) {
        if (gst_pad_is_linked(channel->src_pad())) {
            co_return std::unexpected(create_generic_error(
                ErrorCode::Error, "Cannot update channel ID while the channel is active", current));
        }
        g_object_set(channel_element, "channel", renamed.c_str(), nullptr);
    } else {
        g_object_set(channel_element, "producer-name", renamed.c_str(), nullptr);
    }
    if (auto active = co_await channel->activate(); !active) co_return std::unexpected(std::move(active.error()));

    const std::string bin_name = channel->name();
    // gst_bin_new returns a floating reference, not one the caller already owns, hence borrow and
    // not adopt.
    auto bin = GstRef<GstElement>::borrow(gst_bin_new(bin_name.c_str()));
    logging::debug(shared_lib::gst::kLogTarget, "Created bin: {}", bin_name);
    if (auto added = pipeline.add_bin(bin.get()); !added) co_return std::unexpected(std::move(added.error()));
    co_return std::unique_ptr<AudioMixerSource>(new AudioMixerSource(
        std::move(channel), std::move(requested->key), std::move(mixer_pad), std::move(pipeline), std::move(bin)));
}

// Does no pipeline work of its own: stopping the bin and taking it out is up to
// AudioMixer::remove_audio_track, which does so before the object goes.
AudioMixerSource::~AudioMixerSource() = default;

// Meant to succeed once; activated_ is set only after the link is confirmed, and a later call is
// then an error.
boost::asio::awaitable<AppResult<void>> AudioMixerSource::activate() {
    const std::string channel_id = channel_->name();
    if (activated_) {
        co_return std::unexpected(create_audio_error(
            ErrorCode::Error, "Mixer source already activated, are you calling activate twice?", channel_id));
    }
    auto src = GstBridgeChannel::create_src(channel_->channel_element(), channel_->kind(), true);
    if (!src) co_return std::unexpected(std::move(src.error()));
    auto resample = gst_element(ElementSpec("audioresample"));
    if (!resample) co_return std::unexpected(std::move(resample.error()));
    auto queue = gst_element(ElementSpec("queue"));
    if (!queue) co_return std::unexpected(std::move(queue.error()));
    // The queue moves the rest onto its own thread. The resampler is needed because audiomixer
    // does not convert sample rates, so each input has to arrive at the rate of the mix.
    GstElement* chain[] = {src->get(), queue->get(), resample->get()};
    if (auto added = add_to_bin(GST_BIN(bin_.get()), chain); !added)
        co_return std::unexpected(std::move(added.error()));
    if (auto linked = link_elements(chain); !linked) co_return std::unexpected(std::move(linked.error()));
    auto probe_pad = shared_lib::gst::request_static_pad(src->get(), "src");
    if (!probe_pad) co_return std::unexpected(std::move(probe_pad.error()));
    auto output_pad = shared_lib::gst::request_static_pad(resample->get(), "src");
    if (!output_pad) co_return std::unexpected(std::move(output_pad.error()));

    auto [signal_tx, signal_rx] = shared_lib::async::oneshot_channel<bool>();
    // Shared with the probe, so it stays valid for whichever of the two finishes last.
    auto data = std::make_shared<ProbeData>();
    data->sender.emplace(std::move(signal_tx));
    data->output_pad = std::move(*output_pad);
    data->mixer_pad = mixer_pad_;
    // Installed before the channel and the bin are started, so the first item cannot slip past it.
    // Downstream events count too, so the link can be made before any audio arrives.
    const gulong probe = gst_pad_add_probe(
        probe_pad->get(),
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
                                     GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        activation_probe, new std::shared_ptr<ProbeData>(data),
        [](gpointer p) { delete static_cast<std::shared_ptr<ProbeData>*>(p); });
    if (probe == 0)
        co_return std::unexpected(create_audio_error(ErrorCode::Error, "Failed to add probe to source", channel_id));

    if (auto active = co_await channel_->activate(); !active) {
        remove_activation_probe(probe_pad->get(), probe, *data);
        co_return std::unexpected(std::move(active.error()));
    }
    if (auto playing = shared_lib::gst::set_gst_element_state(bin_.get(), GST_STATE_PLAYING); !playing) {
        remove_activation_probe(probe_pad->get(), probe, *data);
        co_return std::unexpected(std::move(playing.error()));
    }
    const auto deadline = std::chrono::steady_clock::now() + kLinkTimeout;
    auto signal = co_await signal_rx.receive_until(deadline);
    // Does nothing if the probe has run. After a timeout it takes the sender away, so data that
    // arrives late no longer links a source whose activation was reported as failed.
    remove_activation_probe(probe_pad->get(), probe, *data);
    if (signal && *signal) {
        activated_ = true;
        co_return AppResult<void>{};
    }
    // A link that failed and a link that never came share the Timeout code and message; only an
    // expired deadline adds the "Elapsed" cause.
    std::optional<ErrorCause> cause;
    if (!signal && signal.error() == shared_lib::async::RecvError::Timeout)
        cause = ErrorCause::named("Elapsed", "deadline has elapsed");
    co_return std::unexpected(
        create_audio_error(ErrorCode::Timeout, "Failed to link source to mixer", channel_id, std::move(cause)));
}

// Acts only when the set turns empty or stops being empty: from {} to {"n-a"} unmutes, {"n-a"} to
// {"n-a", "n-b"} just stores the set, and back to {} mutes. The current state is read from the
// pad, not from a copy, because AudioMixer::add_audio_track also writes that property.
void AudioMixerSource::set_node_refs(std::set<std::string> node_refs) {
    node_refs_ = std::move(node_refs);
    gboolean muted = FALSE;
    g_object_get(mixer_pad_.get(), "mute", &muted, nullptr);
    if (!node_refs_.empty() && muted) {
        logging::debug(kLogTarget, "Unmuting mixer source {} with node refs: {}", track_key_.debug_form().compact(),
                       debug_set(node_refs_));
        g_object_set(mixer_pad_.get(), "mute", FALSE, nullptr);
    } else if (node_refs_.empty() && !muted) {
        logging::debug(kLogTarget, "Muting mixer source {} with no node refs left: {}",
                       track_key_.debug_form().compact(), debug_set(node_refs_));
        g_object_set(mixer_pad_.get(), "mute", TRUE, nullptr);
    }
}

}  // namespace audio_engine::audio_engine_state::audio_mixer::mixer_source
