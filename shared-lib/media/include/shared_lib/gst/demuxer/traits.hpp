#pragma once

#include "shared_lib/errors/app_error.hpp"

namespace shared_lib::gst::demuxer {

// What a file stream's playback controller offers the play command.
class PlaybackControlsExt {
public:
    virtual ~PlaybackControlsExt() = default;
    virtual AppResult<void> play() = 0;
};

}  // namespace shared_lib::gst::demuxer
