#pragma once

// One mixer pipeline per target:
//
//   audiomixer ignore-inactive-pads=true force-live=true start-time-selection=first
//     ! capsfilter caps=<F32LE 48 kHz stereo> ! tee allow-not-linked=true
//   monitor only:  tee. ! queue ! pulsesink
//                  tee. ! queue ! quillmoorintersink producer-name=AudioDspProvider
//   others:        tee. ! <bridge channel "<mixer>::internal::audio::recorder_audio_input::…">
//
// Pipeline "AudioMixer::<id>". Sources join through `add_audio_track` while
// the mixer plays and leave through `remove_audio_track`.
//
// Threads: every operation runs on the audio engine's loop task.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "audio_engine/audio_engine_state/audio_mixer/mixer_source.hpp"
#include "audio_engine/audio_source_provider.hpp"
#include "shared_lib/gst/bridge_channel/channel.hpp"
#include "shared_lib/gst/pipeline/pipeline_ext.hpp"
#include "shared_lib/media_stream_model/audio/settings.hpp"
#include "shared_lib/media_types/audio_mixer_id.hpp"

namespace audio_engine::audio_engine_state::audio_mixer {

inline constexpr std::string_view kLogTarget = "audio_engine::audio_engine_state::audio_mixer";
// The producer name under which the monitor mix is the echo canceller's reference.
inline constexpr std::string_view kDspProviderName = "AudioDspProvider";

using mixer_source::AudioMixerSource;
using shared_lib::gst::GstRef;
using shared_lib::gst::bridge_channel::GstBridgeChannelMap;
using shared_lib::gst::pipeline::GstreamerPipeline;
using shared_lib::gst::pipeline::SharedAudioSettings;
using shared_lib::media_stream::audio::AudioSettings;
using shared_lib::media_types::AudioMixerId;

// Raw F32LE, 48 kHz, stereo, interleaved, 128 kbit/s: the format of every mix.
AudioSettings mix_settings();

class AudioMixer final : public shared_lib::gst::pipeline::GstPipelineExt {
public:
    // Builds the pipeline (NULL until `activate`).
    static AppResult<std::unique_ptr<AudioMixer>> create(AudioMixerId id);
    ~AudioMixer() override;

    // "vod" and "monitor" go to PLAYING (and "vod" opens its output
    // channel); "streaming" and "twitch" stay as they are.
    boost::asio::awaitable<AppResult<void>> activate() override;

    // Links the source's audio into the mix, muted except on the monitor
    // mixer. A source already in the mixer only warns.
    boost::asio::awaitable<AppResult<void>> add_audio_track(const Source& source, AudioSourceProvider& provider);
    // Releases the source's pad and bin; an absent source is no error.
    AppResult<void> remove_audio_track(std::string_view source_id);

    const std::shared_ptr<GstreamerPipeline>& pipeline() const override { return pipeline_; }
    std::string_view name() const override { return shared_lib::media_types::to_string(id_); }
    SharedAudioSettings audio_settings() const override { return settings_; }
    boost::asio::awaitable<AppResult<void>> update_settings() override { co_return AppResult<void>{}; }

    AudioMixerId id() const { return id_; }
    bool is_monitor() const { return id_ == AudioMixerId::Monitor; }
    GstElement* mixer() const { return mixer_.get(); }
    GstElement* tee() const { return tee_.get(); }
    const GstBridgeChannelMap& bridge_channels() const { return bridge_channels_; }
    const std::shared_ptr<GstBridgeChannel>& output_channel() const { return output_channel_; }
    const std::unordered_map<std::string, std::unique_ptr<AudioMixerSource>>& sources() const { return sources_; }
    std::unordered_map<std::string, std::unique_ptr<AudioMixerSource>>& sources() { return sources_; }

private:
    AudioMixer(AudioMixerId id, std::shared_ptr<GstreamerPipeline> pipeline, GstRef<GstElement> mixer,
               GstRef<GstElement> tee);

    std::shared_ptr<GstreamerPipeline> pipeline_;
    GstBridgeChannelMap bridge_channels_;
    std::unordered_map<std::string, std::unique_ptr<AudioMixerSource>> sources_;
    GstRef<GstElement> tee_;
    GstRef<GstElement> mixer_;
    SharedAudioSettings settings_;
    std::shared_ptr<GstBridgeChannel> output_channel_;
    AudioMixerId id_;
};

// The engine's mixers by id.
using Mixers = std::map<AudioMixerId, std::unique_ptr<AudioMixer>>;

// Adds the source to the monitor mixer; `NotFound` "Monitor not found"
// without one.
boost::asio::awaitable<AppResult<void>> add_monitor_track(Mixers& mixers, const Source& source,
                                                          AudioSourceProvider& provider);

}  // namespace audio_engine::audio_engine_state::audio_mixer
