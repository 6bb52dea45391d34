#pragma once

// Bridge channels: media moving from one producer pipeline to consumer
// pipelines. The producer ends in a tee; each channel is a branch of it (a
// sink bin "queue ! <inter sink>" named after the channel), made idle by
// `GstBridgeChannelMap::request_channel`, connected by `activate`, and
// removed again when its last holder drops it. A consumer reads the channel
// through the element `create_src` makes, before or after activation: the
// two inter elements find each other by the channel name alone.
//
// Audio channels pair interaudiosink/interaudiosrc ("channel"), video
// channels quillmoorintersink/quillmoorintersrc ("producer-name"). A paced
// audio channel's consumer makes an even stream of its own: where the
// producer is late it plays silence, and the late audio after it, so the
// stream falls behind by every wait and drops what outgrows its buffer. A
// stamped audio channel (quillmoorintersink/quillmoorintersrc too) hands
// each buffer on as it comes, with its time on the shared clock, and pads
// nothing: for a consumer that keeps time by the stamps, as an encoder whose
// packets carry them to a jitter buffer does.
//
// Threads: request, create_src and activate run on the consumer owner's
// thread or task; activate's state sync runs on a GStreamer-owned thread of
// the producer pipeline. A channel handle may be shared across threads; the
// drop runs on whichever releases the last reference.

#include <gst/gst.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace shared_lib::gst::bridge_channel {

inline constexpr std::string_view kLogTarget = "shared_lib::gst::bridge_channel::channel";

enum class BridgeChannelKind { Audio, Video, StampedAudio };
// What an audio map's consumer asks of its channel; a video map's channels are
// always stamped.
enum class ChannelTiming { Paced, Stamped };
std::string_view to_string(BridgeChannelKind kind);

// The period of a mixer's audio source: the length of each buffer it makes.
inline constexpr std::uint64_t kMixerPeriodNs = 10'000'000;

class GstBridgeChannel {
public:
    GstBridgeChannel(GstRef<GstPad> src_pad, GstRef<GstPad> sink_pad, GstRef<GstElement> sink_bin,
                     pipeline::WeakGstreamerPipeline pipeline, GstRef<GstElement> source_tee,
                     GstRef<GstElement> channel_element, BridgeChannelKind kind);
    // Unlinks and releases the tee pad, stops and removes the branch; its
    // problems are logged, never returned.
    ~GstBridgeChannel();
    GstBridgeChannel(const GstBridgeChannel&) = delete;
    GstBridgeChannel& operator=(const GstBridgeChannel&) = delete;

    // The consumer's element (in no pipeline yet) reading the channel of
    // `channel_element`. `mixer_timing` gives an audio source the mixers'
    // buffer (60 ms), latency (40 ms) and period (`kMixerPeriodNs`) times.
    static AppResult<GstRef<GstElement>> create_src(GstElement* channel_element, BridgeChannelKind kind,
                                                    bool mixer_timing);
    // The channel name, read back from the element.
    static std::string channel_id(GstElement* channel_element, BridgeChannelKind kind);

    // Links the branch to the tee and brings it to the producer's state; a
    // second call only warns. A failed state sync is logged and returned (the
    // branch stays linked; dropping the channel removes it).
    boost::asio::awaitable<AppResult<void>> activate();

    GstPad* src_pad() const { return src_pad_.get(); }
    GstPad* sink_pad() const { return sink_pad_.get(); }
    GstElement* sink_bin() const { return sink_bin_.get(); }
    GstElement* source_tee() const { return source_tee_.get(); }
    GstElement* channel_element() const { return channel_element_.get(); }
    BridgeChannelKind kind() const { return kind_; }
    std::string name() const { return channel_id(channel_element_.get(), kind_); }

    // `GstBridgeChannel { src_pad: .., sink_pad: .., sink_bin: .., pipeline: ..,
    // source_tee: .., channel_element: .., kind: Audio }`
    debug::DebugForm debug_form() const;

private:
    GstRef<GstPad> src_pad_;
    GstRef<GstPad> sink_pad_;
    GstRef<GstElement> sink_bin_;
    pipeline::WeakGstreamerPipeline pipeline_;
    GstRef<GstElement> source_tee_;
    GstRef<GstElement> channel_element_;
    BridgeChannelKind kind_;
};

// The channel factory of one producer pipeline; it remembers no channels.
class GstBridgeChannelMap {
public:
    GstBridgeChannelMap(pipeline::WeakGstreamerPipeline pipeline, GstRef<GstElement> source_tee, BridgeChannelKind kind)
        : pipeline_(std::move(pipeline)), source_tee_(std::move(source_tee)), kind_(kind) {}

    // A new idle branch named `name`, or a fresh UUID text when none is given;
    // on an audio map, `Stamped` makes it a `StampedAudio` channel.
    AppResult<std::shared_ptr<GstBridgeChannel>> request_channel(std::optional<std::string> name,
                                                                 ChannelTiming timing = ChannelTiming::Paced) const;

    BridgeChannelKind kind() const { return kind_; }

private:
    pipeline::WeakGstreamerPipeline pipeline_;
    GstRef<GstElement> source_tee_;
    BridgeChannelKind kind_;
};

// What an audio bridge offers its consumers.
class GstBridgeExt {
public:
    virtual ~GstBridgeExt() = default;
    virtual const GstBridgeChannelMap& map() const = 0;
    virtual GstBridgeChannelMap& map_mut() = 0;
    AppResult<std::shared_ptr<GstBridgeChannel>> request_source_channel(
        std::optional<std::string> name, ChannelTiming timing = ChannelTiming::Paced) const {
        return map().request_channel(std::move(name), timing);
    }
};

debug::DebugForm debug_form(const std::shared_ptr<GstBridgeChannel>& channel);  // "None" or "Some(..)"

}  // namespace shared_lib::gst::bridge_channel
