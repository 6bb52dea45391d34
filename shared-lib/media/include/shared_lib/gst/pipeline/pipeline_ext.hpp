#pragma once

// What every owner of a pipeline offers (audio bridges, outgoing texture
// streams, mixers, the recorder). The defaults start and stop the pipeline
// without waiting for the change to complete. The owner must outlive the
// operations it returns.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/media_stream_model/audio/settings.hpp"
#include "shared_lib/media_stream_model/video/settings.hpp"

namespace shared_lib::gst::pipeline {

// Settings shared between an owner and its readers; the owner rewrites them
// once its pipeline has negotiated.
using SharedAudioSettings = std::shared_ptr<async::RwLock<media_stream::audio::AudioSettings>>;
using SharedVideoSettings = std::shared_ptr<const media_stream::video::VideoSettings>;

class GstPipelineExt {
public:
    virtual ~GstPipelineExt() = default;

    virtual const std::shared_ptr<GstreamerPipeline>& pipeline() const = 0;
    virtual std::string_view name() const = 0;
    // Null when the owner carries no audio.
    virtual SharedAudioSettings audio_settings() const = 0;
    // Null when the owner carries no video.
    virtual SharedVideoSettings video_settings() const { return nullptr; }
    // Brings the settings handle up to date from what the pipeline negotiated.
    virtual boost::asio::awaitable<AppResult<void>> update_settings() = 0;

    // PLAYING now; a change still pending answers false.
    virtual bool is_active() const { return pipeline()->current_state() == PipelineState::Playing; }
    virtual boost::asio::awaitable<AppResult<void>> activate() {
        co_return pipeline()->set_state(PipelineState::Playing);
    }
    virtual boost::asio::awaitable<AppResult<void>> deactivate() {
        co_return pipeline()->set_state(PipelineState::Null);
    }

    // Recovers the concrete owner (null when it is not a T).
    template <typename T>
    const T* as_any() const {
        return dynamic_cast<const T*>(this);
    }
};

}  // namespace shared_lib::gst::pipeline
