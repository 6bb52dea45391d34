#pragma once

// One studio source inside one mixer: the source's audio channel (renamed to
// "<mixer>::<channel>"), its consumer bin "interaudiosrc ! queue !
// audioresample" in the mixer pipeline, and the audiomixer sink pad it feeds,
// whose "mute" is the source's switch in that mixer.
//
// Threads: built, activated, re-referenced and dropped on the audio engine's
// loop task. The activation probe runs on the channel source's streaming
// thread and touches only what it captured (pads and a one-shot sender).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "audio_engine/audio_source_provider.hpp"
#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/media_types/audio_mixer_id.hpp"

namespace audio_engine::audio_engine_state::audio_mixer::mixer_source {

inline constexpr std::string_view kLogTarget = "audio_engine::audio_engine_state::audio_mixer::mixer_source";

using shared_lib::gst::GstRef;
using shared_lib::gst::pipeline::WeakGstreamerPipeline;
using shared_lib::media_types::AudioMixerId;

class AudioMixerSource {
public:
    // Mutes `mixer_pad`, takes a new channel of the source, gives it the
    // mixer's name, activates it and adds an empty bin of that name to the
    // mixer pipeline. Not yet linked: `activate` does that.
    static boost::asio::awaitable<AppResult<std::unique_ptr<AudioMixerSource>>> create(Source source,
                                                                                       AudioSourceProvider& provider,
                                                                                       AudioMixerId mixer_id,
                                                                                       GstRef<GstPad> mixer_pad,
                                                                                       WeakGstreamerPipeline pipeline);
    ~AudioMixerSource();
    AudioMixerSource(const AudioMixerSource&) = delete;
    AudioMixerSource& operator=(const AudioMixerSource&) = delete;

    // Fills the bin and links it to the mixer pad at the first data that
    // reaches it, waiting at most 2 s for that. A second call is refused.
    boost::asio::awaitable<AppResult<void>> activate();

    // Stores the node ids that show the source and mutes the pad when there
    // are none (unmutes when there are); changes and logs only on a flip.
    void set_node_refs(std::set<std::string> node_refs);

    const std::set<std::string>& node_refs() const { return node_refs_; }
    const MediaTrackKey& track_key() const { return track_key_; }
    const std::shared_ptr<GstBridgeChannel>& channel() const { return channel_; }
    GstPad* mixer_pad() const { return mixer_pad_.get(); }
    GstElement* bin() const { return bin_.get(); }
    const WeakGstreamerPipeline& pipeline() const { return pipeline_; }
    bool activated() const { return activated_; }

private:
    AudioMixerSource(std::shared_ptr<GstBridgeChannel> channel, MediaTrackKey track_key, GstRef<GstPad> mixer_pad,
                     WeakGstreamerPipeline pipeline, GstRef<GstElement> bin)
        : channel_(std::move(channel)),
          track_key_(std::move(track_key)),
          mixer_pad_(std::move(mixer_pad)),
          pipeline_(std::move(pipeline)),
          bin_(std::move(bin)) {}

    std::shared_ptr<GstBridgeChannel> channel_;
    std::set<std::string> node_refs_;
    MediaTrackKey track_key_;
    GstRef<GstPad> mixer_pad_;
    WeakGstreamerPipeline pipeline_;
    GstRef<GstElement> bin_;
    bool activated_ = false;
};

}  // namespace audio_engine::audio_engine_state::audio_mixer::mixer_source
