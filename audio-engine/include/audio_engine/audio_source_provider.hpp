#pragma once

// What the audio engine asks of the media side (the media stream manager) for
// a studio source's audio: which track carries it, a fresh channel of it for
// one mixer, and the publishing of a source's audio to the guests. The engine
// calls these on its loop task only; an implementation answers from its own
// loop or at once.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/bridge_channel/channel.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace audio_engine {

using shared_lib::AppResult;
using shared_lib::gst::bridge_channel::ChannelTiming;
using shared_lib::gst::bridge_channel::GstBridgeChannel;
using shared_lib::media_stream::MediaTrackKey;
using shared_lib::studio::source::Source;

struct AudioSourceChannel {
    MediaTrackKey key;
    // A new, idle producer branch on the source's audio tee.
    std::shared_ptr<GstBridgeChannel> channel;
};

class AudioSourceProvider {
public:
    virtual ~AudioSourceProvider() = default;

    // The key of the source's audio track, or none when no track carries it.
    virtual boost::asio::awaitable<AppResult<std::optional<MediaTrackKey>>> get_audio_track_key(
        const Source& source) = 0;
    // A new channel carrying the source's audio: paced for a mixer, which
    // takes an even stream; stamped for the guests' publisher, whose encoder
    // sends the audio with its stamps for the other side's jitter buffer to
    // place, so a producer that is late within that buffer loses nothing.
    virtual boost::asio::awaitable<AppResult<AudioSourceChannel>> request_audio_source(const Source& source,
                                                                                       ChannelTiming timing) = 0;
    // Hands a source's audio to the guests' publisher without waiting; a
    // repeated track is the publisher's concern.
    virtual void add_publisher_track(MediaTrackKey key, std::string stream_id,
                                     std::shared_ptr<GstBridgeChannel> audio) = 0;
};

}  // namespace audio_engine
