/*
 * Builds one GStreamer pipeline per mixer: an audiomixer, a capsfilter that fixes the format, then
 * a tee whose branches are the outputs. The Monitor mixer feeds the speakers and an
 * echo-cancelling reference, the others a bridge channel. Sources enter through add_audio_track,
 * which calls activate first if the pipeline is not playing, requests a mixer pad and hands it to
 * an AudioMixerSource; they leave through remove_audio_track. sources_ ties the two together: a
 * source is entered there once its own activation has succeeded, and the destructor empties the
 * map again.
 */
#include "audio_engine/audio_engine_state/audio_mixer.hpp"

#include <gst/gst.h>

#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/inter/inter_elements.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"

namespace audio_engine::audio_engine_state::audio_mixer {

namespace logging = shared_lib::logging;
using shared_lib::ErrorCode;
using shared_lib::errors::application::create_audio_error;
using shared_lib::gst::ElementSpec;
using shared_lib::gst::gst_element;
using shared_lib::gst::link_elements;
using shared_lib::gst::bridge_channel::BridgeChannelKind;
using shared_lib::gst::pipeline::PipelineState;
using shared_lib::gst::pipeline::WeakGstreamerPipeline;
using shared_lib::media_types::AudioDataFormat;

// Read both for the capsfilter in create and for settings_ in the constructor, so the stored
// settings start out equal to what the pipeline enforces.
AudioSettings mix_settings() {
    AudioSettings settings;
    settings.format = AudioDataFormat::F32LE;
    return settings;
}

namespace {

// The local speakers through the sound server. Without one the monitor mix
// is discarded (the echo canceller's reference still gets it), so that the
// rest of the engine runs on machines without sound.
AppResult<GstRef<GstElement>> speakers_sink() {
    // An error here means the element could not be made at all and is passed on; the fakesink
    // fallback covers just a server that does not answer.
    auto speakers = gst_element(ElementSpec("pulsesink"));
    if (!speakers) return speakers;
    // Connecting to the server is what reaching Ready does.
    const bool reached = gst_element_set_state(speakers->get(), GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS;
    // Back to NULL whatever the outcome: the probe was made outside a pipeline, and an element has
    // to be in NULL before its last reference goes.
    gst_element_set_state(speakers->get(), GST_STATE_NULL);
    if (reached) return speakers;
    logging::warn(kLogTarget, "No sound server answers: the monitor mix is not played");
    // With sync set, the sink waits for each buffer's clock time, so this branch drains at playing
    // speed as real speakers would.
    return gst_element(ElementSpec("fakesink").property("sync", true));
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// bridge_channels_ reads *pipeline_ and the tee argument, so it has to be declared after pipeline_
// and before tee_, which moves from that argument.
AudioMixer::AudioMixer(AudioMixerId id, std::shared_ptr<GstreamerPipeline> pipeline, GstRef<GstElement> mixer,
                       GstRef<GstElement> tee)
    : pipeline_(std::move(pipeline)),
      bridge_channels_(WeakGstreamerPipeline(*pipeline_), tee, BridgeChannelKind::Audio),
      tee_(std::move(tee)),
      mixer_(std::move(mixer)),
      settings_(std::make_shared<shared_lib::async::RwLock<AudioSettings>>(mix_settings())),
      id_(id) {}

// Sources go first: their bins leave the pipeline before it stops.
AudioMixer::~AudioMixer() {
    // The ids are copied first because remove_audio_track erases from sources_, which would
    // invalidate the iterator of a loop running over the map itself.
    std::vector<std::string> ids;
    for (const auto& [id, source] : sources_) ids.push_back(id);
    for (const auto& id : ids) (void)remove_audio_track(id);
    // Released in the body, while pipeline_ and the other members still exist.
    output_channel_.reset();
}

// Each step returns its error at once, and the owning references drop what was built so far. The
// new mixer is not started; activate does that.
AppResult<std::unique_ptr<AudioMixer>> AudioMixer::create(AudioMixerId id) {
    const std::string id_text(shared_lib::media_types::to_string(id));
    auto pipeline = GstreamerPipeline::create({.name = "AudioMixer::" + id_text, .use_shared_clock = true});
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    // Pads that have received nothing yet do not hold up the mix, output is produced live even
    // with no live input, and the running time starts at the first buffer's timestamp rather than
    // at zero.
    auto mixer = gst_element(ElementSpec("audiomixer")
                                 .property("ignore-inactive-pads", true)
                                 .property("force-live", true)
                                 .property_from_str("start-time-selection", "first"));
    if (!mixer) return std::unexpected(std::move(mixer.error()));
    auto filter = gst_element(
        ElementSpec("capsfilter").property("caps", shared_lib::gst::caps_value(mix_settings().to_simple_caps())));
    if (!filter) return std::unexpected(std::move(filter.error()));
    // A tee with no linked branch would otherwise fail the stream with a not-linked error.
    auto tee = gst_element(ElementSpec("tee").property("allow-not-linked", true));
    if (!tee) return std::unexpected(std::move(tee.error()));
    // Raw pointers, taken while the references are still held here; the chain is added and linked
    // before the constructor call moves mixer and tee away.
    GstElement* chain[] = {mixer->get(), filter->get(), tee->get()};
    if (auto added = (*pipeline)->add_elements(chain); !added) return std::unexpected(std::move(added.error()));
    if (auto linked = link_elements(chain); !linked) return std::unexpected(std::move(linked.error()));

    auto built = std::unique_ptr<AudioMixer>(new AudioMixer(id, *pipeline, std::move(*mixer), std::move(*tee)));
    if (built->is_monitor()) {
        // The local speakers, and the reference the microphones' echo canceller reads.
        auto speakers = speakers_sink();
        if (!speakers) return std::unexpected(std::move(speakers.error()));
        auto reference = gst_element(
            ElementSpec(shared_lib::gst::inter::kSinkFactory).property("producer-name", std::string(kDspProviderName)));
        if (!reference) return std::unexpected(std::move(reference.error()));
        // Each branch gets its own queue and thus its own streaming thread; without it a sink that
        // blocks would hold up the tee and the other branch.
        for (auto* out : {&*speakers, &*reference}) {
            auto queue = gst_element(ElementSpec("queue"));
            if (!queue) return std::unexpected(std::move(queue.error()));
            GstElement* branch[] = {queue->get(), out->get()};
            if (auto added = (*pipeline)->add_elements(branch); !added)
                return std::unexpected(std::move(added.error()));
            GstElement* links[] = {built->tee_.get(), queue->get(), out->get()};
            if (auto linked = link_elements(links); !linked) return std::unexpected(std::move(linked.error()));
        }
    } else {
        // The key is derived from the id text, so a reader can find the output by name alone: the
        // mixer "vod" publishes under for_recorder_audio("vod").
        auto channel = built->bridge_channels_.request_channel(
            shared_lib::media_stream::MediaTrackKey::for_recorder_audio(id_text).to_string());
        if (!channel) return std::unexpected(std::move(channel.error()));
        built->output_channel_ = std::move(*channel);
    }
    return built;
}

// Starts the pipeline for Vod and Monitor and reports success for the other ids without touching
// theirs, so success does not prove that the mixer is playing. Monitor has no output_channel_ and
// is done once its pipeline plays.
boost::asio::awaitable<AppResult<void>> AudioMixer::activate() {
    if (id_ != AudioMixerId::Vod && id_ != AudioMixerId::Monitor) co_return AppResult<void>{};
    if (auto playing = pipeline_->set_state(PipelineState::Playing); !playing) co_return playing;
    if (output_channel_) co_return co_await output_channel_->activate();
    co_return AppResult<void>{};
}

// Adding an id that is already present is a success that changes nothing. source and provider are
// references held across suspensions, so the caller has to keep both alive until the coroutine
// ends.
boost::asio::awaitable<AppResult<void>> AudioMixer::add_audio_track(const Source& source,
                                                                    AudioSourceProvider& provider) {
    const std::string source_id = source.id();
    const std::string_view id_text = name();
    if (sources_.contains(source_id)) {
        logging::warn(kLogTarget, "Audio track with source ID {} already exists in mixer {}", source_id, id_text);
        co_return AppResult<void>{};
    }
    if (pipeline_->current_state() != PipelineState::Playing) {
        logging::warn(kLogTarget, "Mixer is not active, activating before adding source");
        if (auto active = co_await activate(); !active) co_return active;
    }
    GstPad* requested = gst_element_request_pad_simple(mixer_.get(), "sink_%u");
    if (!requested) {
        co_return std::unexpected(
            create_audio_error(ErrorCode::Error, "Failed to request pad from mixer", std::string(id_text)));
    }
    // The request returned a reference that the caller owns, hence adopt, which takes it over.
    auto pad = GstRef<GstPad>::adopt(requested);
    // Named: g++ 12 mishandles temporaries that live across a suspension.
    WeakGstreamerPipeline weak(*pipeline_);
    auto created = co_await AudioMixerSource::create(source, provider, id_, pad, std::move(weak));
    if (!created) co_return std::unexpected(std::move(created.error()));
    if (auto active = co_await (*created)->activate(); !active) co_return active;
    // Entered only now, so a source that failed to link leaves no entry and can be added again
    // under the same id.
    auto& inserted = sources_[source_id] = std::move(*created);
    logging::debug(kLogTarget, "Audio track added to mixer {}: {}", id_text, source_id);
    // AudioMixerSource::create mutes the pad. A monitored source is to be heard at once, while on
    // other mixers the mute lasts until set_node_refs gets a non-empty set.
    if (is_monitor()) g_object_set(inserted->mixer_pad(), "mute", FALSE, nullptr);
    co_return AppResult<void>{};
}

// An unknown id is a success, so removing twice does no harm. source_id is read again for the last
// log line, after the map entry is erased, so it must not be a view of the map's own key.
AppResult<void> AudioMixer::remove_audio_track(std::string_view source_id) {
    auto found = sources_.find(std::string(source_id));
    if (found == sources_.end()) return {};
    // Moved out before the entry is erased, which keeps the bin and pad alive for the steps below.
    // The id is free again even if one of them fails.
    std::unique_ptr<AudioMixerSource> source = std::move(found->second);
    sources_.erase(found);
    GstPad* pad = source->mixer_pad();
    auto parent = GstRef<GstElement>::adopt(gst_pad_get_parent_element(pad));
    if (!parent) {
        return std::unexpected(create_audio_error(ErrorCode::Error, "Failed to get parent element of mixer sink pad",
                                                  source->track_key().to_string()));
    }
    // A deactivated pad turns buffers away as flushing, so the source's streaming thread is not
    // left waiting inside the mixer when its bin is stopped below.
    if (!gst_pad_set_active(pad, FALSE)) {
        return std::unexpected(create_audio_error(ErrorCode::Error, "Failed to set mixer sink pad to inactive",
                                                  source->track_key().to_string()));
    }
    gst_element_release_request_pad(parent.get(), pad);
    // The bin has to be stopped before it leaves the pipeline, since GStreamer elements must be in
    // NULL when they are disposed of. A failed removal is logged and still counts as success.
    if (auto stopped = shared_lib::gst::set_gst_element_state(source->bin(), GST_STATE_NULL); !stopped) return stopped;
    if (auto removed = source->pipeline().remove_bin(source->bin()); !removed) {
        logging::error(mixer_source::kLogTarget, "Failed to remove bin from pipeline: {}",
                       removed.error().debug_form().compact());
    }
    logging::debug(kLogTarget, "Audio track removed from mixer {}: {}", name(), source_id);
    return {};
}

// Duplicates and the unmuting are handled by add_audio_track. The three references have to outlive
// the coroutine, which uses them after it may have been suspended.
boost::asio::awaitable<AppResult<void>> add_monitor_track(Mixers& mixers, const Source& source,
                                                          AudioSourceProvider& provider) {
    auto monitor = mixers.find(AudioMixerId::Monitor);
    if (monitor == mixers.end())
        co_return std::unexpected(create_audio_error(ErrorCode::NotFound, "Monitor not found"));
    co_return co_await monitor->second->add_audio_track(source, provider);
}

}  // namespace audio_engine::audio_engine_state::audio_mixer
