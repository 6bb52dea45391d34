#pragma once

// Audio bridges: a small pipeline per audio track that takes one source of
// audio through volume, a queue, a converter and a level meter into a tee,
// from which consumers in other pipelines take their copies through bridge
// channels. `GstAudioBridge` wraps an existing source element (a channel
// reader, a device's DSP bin, the DSP provider's quillmoorintersrc);
// `GenericAudioBridge` is fed raw PCM pushed by program code.
//
// Names: pipeline "audio_bridge::<name>", elements "level::<name>" and
// "volume::<name>". Bridges are built with their pipeline in NULL; the owner
// starts it with `activate`. Copies share the pipeline, the settings and the
// runtime handle; the pipeline stops when the last copy goes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gst/audio/traits.hpp"
#include "shared_lib/media_types/audio_level.hpp"

typedef struct _GstAppSrc GstAppSrc;

namespace shared_lib::gst::audio {

inline constexpr std::string_view kBridgeLogTarget = "shared_lib::gst::audio::bridge";
// Level readings every 35 ms.
inline constexpr std::uint64_t kLevelIntervalNs = 35'000'000;

// What both bridge types hold and do alike.
class AudioBridgeBase : public AudioBridgeExt {
public:
    const std::shared_ptr<pipeline::GstreamerPipeline>& pipeline() const override { return pipeline_; }
    std::string_view name() const override { return name_; }
    pipeline::SharedAudioSettings audio_settings() const override { return settings_; }
    // Replaces the settings with what the tee's sink pad negotiated; without
    // that pad it only logs. Always succeeds.
    boost::asio::awaitable<AppResult<void>> update_settings() override;
    const bridge_channel::GstBridgeChannelMap& map() const override { return map_; }
    bridge_channel::GstBridgeChannelMap& map_mut() override { return map_; }
    AppResult<GstElement*> volume_element() const override;

    GstElement* source() const { return source_.get(); }
    GstElement* output() const { return output_.get(); }
    const std::optional<media_types::AudioLevel>& last_level() const { return last_level_; }
    void set_last_level(std::optional<media_types::AudioLevel> level) { last_level_ = std::move(level); }

protected:
    AudioBridgeBase(std::string name, std::shared_ptr<pipeline::GstreamerPipeline> pipeline, GstRef<GstElement> source,
                    GstRef<GstElement> output, pipeline::SharedAudioSettings settings, GstRef<GstElement> volume);
    AudioBridgeBase(const AudioBridgeBase&) = default;

private:
    std::string name_;
    bridge_channel::GstBridgeChannelMap map_;
    std::optional<media_types::AudioLevel> last_level_;
    std::shared_ptr<pipeline::GstreamerPipeline> pipeline_;
    GstRef<GstElement> source_;
    GstRef<GstElement> output_;
    pipeline::SharedAudioSettings settings_;
    GstRef<GstElement> volume_;
};

class GstAudioBridge final : public AudioBridgeBase {
public:
    // source → volume → leaky queue → audioconvert → level → tee. The
    // settings stay not yet known (rate 0, format Unknown) until
    // `update_settings` runs after negotiation.
    static AppResult<GstAudioBridge> create(std::string name, GstRef<GstElement> source, bool creation_flag);
    // The same over an interaudiosrc reading `channel`.
    static AppResult<GstAudioBridge> from_channel(std::string name, bool creation_flag, const std::string& channel);
    // A bridge over a pipeline its maker has already assembled (the DSP
    // provider's, which has no volume element).
    GstAudioBridge(std::string name, std::shared_ptr<pipeline::GstreamerPipeline> pipeline, GstRef<GstElement> source,
                   GstRef<GstElement> output, media_stream::audio::AudioSettings settings, GstRef<GstElement> volume,
                   bool creation_flag);

    GstAudioBridge(const GstAudioBridge&) = default;
    std::unique_ptr<AudioBridgeExt> dyn_clone() const override { return std::make_unique<GstAudioBridge>(*this); }
    bool creation_flag() const { return creation_flag_; }

private:
    bool creation_flag_;
};

class GenericAudioBridge final : public AudioBridgeBase {
public:
    // appsrc (live, time format, the settings' caps) → queue2 → volume →
    // level → tee. Pushed bytes must already match the caps.
    static AppResult<GenericAudioBridge> create(std::string name, const media_stream::audio::AudioSettings& settings,
                                                async::RuntimeHandle runtime);

    GenericAudioBridge(const GenericAudioBridge&) = default;
    std::unique_ptr<AudioBridgeExt> dyn_clone() const override { return std::make_unique<GenericAudioBridge>(*this); }

    // Any thread. The bytes become the buffer's memory without a copy; the
    // buffer carries the shared clock's running time when the pipeline has
    // a clock. A refused buffer (not linked, flushing, end of stream) is
    // "Failed to send sample to source".
    AppResult<void> push_sample(std::vector<std::uint8_t> data) const;

    const std::shared_ptr<async::RwLock<async::RuntimeHandle>>& runtime() const { return runtime_; }

private:
    GenericAudioBridge(std::string name, std::shared_ptr<pipeline::GstreamerPipeline> pipeline,
                       GstRef<GstElement> app_source, GstRef<GstElement> output,
                       media_stream::audio::AudioSettings settings, GstRef<GstElement> volume,
                       async::RuntimeHandle runtime);

    std::shared_ptr<async::RwLock<async::RuntimeHandle>> runtime_;
};

}  // namespace shared_lib::gst::audio
