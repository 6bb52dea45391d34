#pragma once

// What both encoder inputs of the recorder are: a bin in the recorder
// pipeline that encodes one stream and ends in a tee, the tee pads requested
// for outputs (by output id), the track the stream arrives on, the settings
// it was built with, the encoder, and where the stream ends when the
// recording does. Built and read under the recorder state's lock.

#include <memory>

#include "recorder/recorder/inputs/end_at.hpp"
#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/gst/video/bridge/gst_video_texture_stream.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"

namespace recorder::recorder::inputs {

using shared_lib::AppResult;
using shared_lib::gst::GstRef;
using shared_lib::media_stream::MediaTrackKey;
using shared_lib::utils::entity_map::EntityMap;

template <typename Settings>
class EncoderInput : public shared_lib::gst::video::traits::RecorderBinExt {
public:
    GstElement* tee() const override { return tee_.get(); }
    const EntityMap<GstRef<GstPad>>& pads() const override { return pads_; }
    GstElement* bin() const { return bin_.get(); }
    GstElement* encoder() const { return encoder_.get(); }
    // Ending a recording ends the stream here, as its source leaves it:
    // what the bin holds after the source is still encoded and reaches the
    // outputs.
    EndAt& end() const { return *end_; }
    const MediaTrackKey& key() const { return key_; }
    const Settings& settings() const { return settings_; }

protected:
    EncoderInput() = default;
    GstRef<GstElement> bin_;
    GstRef<GstElement> tee_;
    EntityMap<GstRef<GstPad>> pads_;
    MediaTrackKey key_;
    Settings settings_;
    GstRef<GstElement> encoder_;
    std::shared_ptr<EndAt> end_;
};

}  // namespace recorder::recorder::inputs
