/*
 * Turns a device name and optional constraints into the record a devices source stores. Both
 * finders take the same path: the constraints become a manager requirement, the media stream
 * manager answers with a device and its settings or with an error, and the record is filled from
 * those settings rather than from the wish. They keep no state of their own and use nothing of
 * AppState but the manager.
 */
#include "commands/studio/device_lookup.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "app/app_state.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"

namespace app::commands::studio {

namespace manager = shared_lib::media_stream::manager;

namespace {

// The manager's requirements are signed; a wish past their range is one no
// capability meets, so it stays out of reach rather than wrapping round.
std::int32_t requirement_value(std::uint32_t value) {
    // 3000000000 becomes 2147483647, while 1920 passes unchanged. The explicit template argument
    // is needed because the value and the limit differ in type, and std::min deduces a single type
    // for both.
    return static_cast<std::int32_t>(std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
}

std::optional<manager::VideoRequirement> requirement(const std::optional<VideoConstraints>& wanted) {
    // Absent constraints stay absent, so the manager gets no requirement at all rather than one
    // filled with zeros.
    if (!wanted) return std::nullopt;
    // The frame rate is handed over as it came; just the two sides go through the clamp.
    return manager::VideoRequirement{.framerate = wanted->framerate,
                                     .width = requirement_value(wanted->width),
                                     .height = requirement_value(wanted->height)};
}

std::optional<manager::AudioRequirement> requirement(const std::optional<AudioConstraints>& wanted) {
    if (!wanted) return std::nullopt;
    return manager::AudioRequirement{.sample_rate = requirement_value(wanted->sample_rate),
                                     .channels = requirement_value(wanted->channels)};
}

}  // namespace

asio::awaitable<AppResult<FoundDevice<src::VideoSourceData>>> find_camera(AppState& state, std::string name,
                                                                          std::optional<VideoConstraints> wanted) {
    // The name is passed without a move, because the record below still needs it.
    auto found = co_await state.media_stream_manager->get_video_device(name, requirement(wanted));
    // The manager's error goes to the caller as it is; no other device is tried.
    if (!found) co_return std::unexpected(std::move(found.error()));
    // Both names refer into `found`, which stays in the coroutine frame until the result is built.
    const auto& [device, settings] = *found;
    co_return FoundDevice<src::VideoSourceData>{.listed_name = device.name(),
                                                .data = src::VideoSourceData{.device_name = std::move(name),
                                                                             .width = settings.width,
                                                                             .height = settings.height,
                                                                             .framerate = settings.framerate,
                                                                             .mute = false,
                                                                             .muted_by_client_id = std::nullopt}};
}

asio::awaitable<AppResult<FoundDevice<src::AudioSourceData>>> find_microphone(AppState& state, std::string name,
                                                                              std::optional<AudioConstraints> wanted) {
    auto found = co_await state.media_stream_manager->get_audio_device(name, requirement(wanted));
    if (!found) co_return std::unexpected(std::move(found.error()));
    const auto& [device, settings] = *found;
    // Only the sample rate and channel count come from the manager's settings; volume, mute,
    // processing and mixers are fixed starting values, whatever the constraints said.
    co_return FoundDevice<src::AudioSourceData>{
        .listed_name = device.name(),
        .data = src::AudioSourceData{.device_name = std::move(name),
                                     .sample_rate = settings.sample_rate,
                                     .channels = settings.channels,
                                     .volume = 1.0,
                                     .mute = false,
                                     .muted_by_client_id = std::nullopt,
                                     .echo_cancellation = true,
                                     .noise_suppression = true,
                                     .auto_gain_control = true,
                                     .mixers = {shared_lib::media_types::AudioMixerId::Vod}}};
}

}  // namespace app::commands::studio
