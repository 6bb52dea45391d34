/*
 * Tells pages which media devices and screen capture sources there are. Both handlers run as
 * tasks, await a listing from the shared library and answer it as JSON. Devices come from the
 * manager in the app state, while capture sources are enumerated directly and converted entry by
 * entry into the form that pages receive.
 */
#include "app/commands/media_stream.hpp"

#include <array>

#include "app/app_state.hpp"
#include "app/commands/json_reply.hpp"
#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/gst/capture/screen_share.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "shared_lib/system/screen_capture.hpp"

namespace app::commands::media_stream {

namespace asio = boost::asio;
namespace capture = shared_lib::gst::capture;
using shared_lib::system::types::ScreenCaptureInfo;
using shared_lib::system::types::ScreenCaptureType;

namespace {

// The window layer stays behind; window and display details are not given.
ScreenCaptureInfo capture_info(capture::RawScreenCaptureInfo raw) {
    // The strings and the thumbnail are moved out of the raw entry, which is why it is taken by
    // value. The two detail fields are set to empty explicitly.
    return ScreenCaptureInfo{.id = std::move(raw.identifier),
                             .type = ScreenCaptureType::from_text(std::move(raw.capture_type)),
                             .name = std::move(raw.name),
                             .window_info = std::nullopt,
                             .display_info = std::nullopt,
                             .thumbnail = std::move(raw.thumbnail),
                             .is_active = raw.is_active};
}

}  // namespace

asio::awaitable<Reply> get_all_devices(Call& call) {
    auto devices = co_await call.state->media_stream_manager->serial_devices();
    co_return json_result_reply(devices);
}

asio::awaitable<Reply> get_screen_capture_sources(Call& call) {
    // A filter that is left out is not an error: the outer result reports a malformed value, and
    // the optional inside it tells whether one was given.
    auto filter = call.arg_opt<std::string>("filterType");
    if (!filter) co_return Reply::text(filter.error());
    // Read so that a malformed value is refused; the list is the same either way.
    auto thumbnails = call.arg_opt<bool>("generateThumbnails");
    if (!thumbnails) co_return Reply::text(thumbnails.error());
    // The filter is logged before the enumeration because the next call moves it away.
    shared_lib::logging::debug(kLogTarget, "Getting Screen Capture for MacOS - filter: {}",
                               shared_lib::debug::optional_str(*filter).compact());
    auto raw = co_await capture::enumerate_screen_capture_sources_filtered_async(std::move(*filter));
    std::vector<ScreenCaptureInfo> targets;
    targets.reserve(raw.size());
    // The loop takes entries by non-const reference so that each can be moved into its converted
    // form, which avoids copying thumbnails.
    for (auto& entry : raw) targets.push_back(capture_info(std::move(entry)));
    co_return json_value_reply(targets);
}

CommandSlice media_stream_commands() {
    static constexpr std::array kCommands{
        task("get_all_devices", &get_all_devices),
        task("get_screen_capture_sources", &get_screen_capture_sources),
    };
    return kCommands;
}

}  // namespace app::commands::media_stream
