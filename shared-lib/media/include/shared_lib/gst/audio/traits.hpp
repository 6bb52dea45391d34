#pragma once

// The combined interface of the audio bridges that every audio track holds:
// a pipeline owner, a channel producer, a clonable handle and a volume
// control. Volume and mute are GStreamer properties of the bridge's volume
// element; they may be changed from any thread, and every clone of a bridge
// acts on the same element.

#include <memory>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/bridge_channel/channel.hpp"
#include "shared_lib/gst/pipeline/pipeline_ext.hpp"

namespace shared_lib::gst::audio {

inline constexpr float kMaxVolume = 10.0f;

class VolumeControlsExt {
public:
    virtual ~VolumeControlsExt() = default;

    // The volume element, or NotFound "Volume element not found" naming the bridge.
    virtual AppResult<GstElement*> volume_element() const = 0;

    // Clamped to [0, 10] (NaN counts as 0); answers the value set.
    AppResult<float> set_volume(float volume) const;
    AppResult<float> volume() const;
    // Answers the state read back after setting it.
    AppResult<bool> set_mute(bool mute) const;
    AppResult<bool> muted() const;
};

class AudioBridgeExt : public pipeline::GstPipelineExt, public bridge_channel::GstBridgeExt, public VolumeControlsExt {
public:
    // A second handle onto the same running pipeline.
    virtual std::unique_ptr<AudioBridgeExt> dyn_clone() const = 0;
    AudioBridgeExt& as_audio_bridge() { return *this; }

    // `AudioBridge { name: "cam" }`
    debug::DebugForm debug_form() const;
};

}  // namespace shared_lib::gst::audio
