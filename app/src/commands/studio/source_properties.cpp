/*
 * Edits the settings of sources already in the studio, from audio processing and mutes to devices,
 * screens, banners and file playback. Each handler changes the studio under its write lock, brings
 * the media side in line and sends the change to the other participants; they differ in how long
 * the lock is held and when the change leaves. The volume family and the banner update hold the
 * lock to the end, and mixer edits send under it before the engines run. The others reserve a
 * ticket under the lock, release it for the engine work, and send only when that has succeeded.
 */
#include "app/commands/studio/source_properties.hpp"

#include <array>
#include <cmath>

#include "app/app_state.hpp"
#include "app/commands/studio/capture_sources.hpp"
#include "app/commands/studio/host_sources.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "app/studio_edit/audio_avatars.hpp"
#include "app/studio_edit/utils.hpp"
#include "commands/studio/device_lookup.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

using shared_lib::media_types::AudioMixerId;

namespace {

// The engines take the edited source; nothing was removed and nothing moves.
asio::awaitable<AppResult<void>> sync_source(AppState& state, std::string id, std::vector<Source> removed_sources = {},
                                             std::vector<Node> removed_nodes = {},
                                             StudioStateDiff diff = StudioStateDiff::empty()) {
    // Added to the diff that was passed in, not put in its place: a video mute hands over the diff
    // of its avatar step, while the other callers start from an empty one.
    diff.sources.updated.insert(std::move(id));
    NodeTransitions first;
    NodeTransitions second;
    // The handlers call this only after their write guard has gone out of scope, so the studio is
    // not locked by them while the engines work.
    co_return co_await utils::sync_resources(state, diff, std::move(removed_sources), std::move(removed_nodes),
                                             std::move(first), std::move(second), utils::EditOrigin::Own);
}

// ---- volume and audio processing ------------------------------------------------------------

AppResult<void> check_volume(std::string_view id, double volume) {
    // Any number is stored as given (the audio bridges play it clamped to
    // their range); one without a JSON form could be neither saved nor sent.
    if (std::isfinite(volume)) return {};
    // NaN and the infinities end up here, while values such as -1.0 or 250.0 have passed above.
    return std::unexpected(
        create_graph_error(ErrorCode::InvalidType, "Non-finite value for `volume`", std::string(id)));
}

// One member of the volume family: `write` edits the audio part (and stores
// the key), `kind` is the change the other participants receive.
template <typename Value, typename Write, typename Kind>
asio::awaitable<Reply> edit_audio_setting(Call& call, std::string_view value_key, Write write, Kind kind,
                                          AppResult<void> (*check)(std::string_view, Value) = nullptr) {
    auto args = read_args<std::string, Value>(call, "id", value_key);
    if (!args) co_return Reply::text(args.error());
    auto& [id, value] = *args;
    // The check is optional and runs before the lock is taken, so a refused value leaves no trace
    // in the studio.
    if (check) {
        if (auto valid = check(id, value); !valid) co_return Reply::error(valid.error());
    }
    auto& state = *call.state;
    // One key is both stored with the setting and sent in the change, so the studio and the other
    // participants hold the same one.
    std::string key = random_id();
    // Built ahead of the edit: if the change cannot be made, the studio has not been touched yet.
    auto sent = build_change(kind(id, key, value));
    if (!sent) co_return Reply::error(sent.error());
    // Held through the media synchronisation, the send and the emit: no
    // other edit comes between, and changes and events leave in edit order.
    // The media stream manager's loop never takes the studio lock.
    auto studio = co_await state.studio_state->write();
    if (auto written = write(studio->graph, id, key, value); !written) co_return Reply::error(written.error());
    // Read back after the write, so the media side receives the source with its new value and key.
    auto edited = studio->graph.audio_source(id);
    if (!edited) co_return Reply::error(edited.error());
    // A list of one, holding a copy of the edited source; the manager gets its own data and no
    // reference into the locked graph.
    auto sources = std::make_shared<const std::vector<Source>>(std::vector<Source>{*edited->first});
    // The client, node and remaining lists are empty because this edit concerns a single source.
    // The lower-third properties are still taken from the studio as it stands under the lock.
    auto synced = co_await state.media_stream_manager->sync_resources(
        std::move(sources), std::make_shared<const std::vector<shared_lib::studio::state::Client>>(),
        std::make_shared<const std::vector<Node>>(), std::make_shared<const std::set<std::string>>(),
        std::make_shared<const std::vector<Source>>(), studio->lower_third_props());
    // The send and the event are reached only after a successful synchronisation; an error goes
    // back to the caller without either.
    if (!synced) co_return Reply::error(synced.error());
    send_change(state, studio, std::move(*sent));
    emit_studio_state(call.app, *studio);
    co_return Reply::null();
}

// ---- mutes ------------------------------------------------------------------------------------

template <typename Kind>
asio::awaitable<Reply> set_mute(Call& call, bool video) {
    auto args = read_args<std::string, bool>(call, "id", "mute");
    if (!args) co_return Reply::text(args.error());
    auto& [id, mute] = *args;
    auto& state = *call.state;
    // Empty on an unmute, so neither the studio nor the change names a client for it.
    std::optional<std::string> muted_by;
    if (mute) muted_by = local_client_id(state);
    std::string key = random_id();
    // Uses the same key and client that the graph is given below, and is kept aside until the
    // engines are done.
    Kind kind{.id = id, .key = key, .mute = mute, .muted_by_client_id = muted_by};
    // Optional because a ticket can only be reserved with the studio locked, yet it has to outlive
    // that block to be sent.
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await state.studio_state->write();
        // The flag picks the setter and the template argument picks the change, and nothing ties
        // the two together. Callers must pair SetVideoMute with true and SetAudioMute with false,
        // or the participants would be told of a different edit than the studio made.
        auto written = video ? studio->graph.set_video_mute(id, key, mute, muted_by)
                             : studio->graph.set_audio_mute(id, key, mute, muted_by);
        if (!written) co_return Reply::error(written.error());
        // Reserved while the lock is held, so that the place of this change follows the order of
        // the edits even though it is sent later. If an engine step fails below, the ticket is
        // dropped unsent.
        ticket.emplace(reserve_change(state, studio));
        emit_studio_state(call.app, *studio);
    }
    // A camera whose video is muted shows its audio avatar in its place, as
    // the other participants' cameras do.
    utils::AvatarChanges step;
    // An audio mute skips this step and leaves `step` as constructed, with nothing removed.
    if (video) {
        // The last argument says whether the video is on: muting passes false and the avatar takes
        // the camera's place, unmuting passes true and the camera returns.
        auto avatar = co_await utils::sync_audio_avatar(state, id, !mute);
        if (!avatar) co_return Reply::error(avatar.error());
        step = std::move(*avatar);
    }
    // Whatever the avatar step removed or altered goes to the engines together with the muted
    // source, in one synchronisation.
    auto synced = co_await sync_source(state, id, std::move(step.removed_sources), std::move(step.removed_nodes),
                                       std::move(step.diff));
    if (!synced) co_return Reply::error(synced.error());
    std::move(*ticket).send(StateChange(std::move(kind)));
    co_return Reply::null();
}

// ---- audio device -------------------------------------------------------------------------------

// ---- mixers ---------------------------------------------------------------------------------------

asio::awaitable<Reply> edit_mixers(Call& call, bool add) {
    auto args = read_args<std::string, AudioMixerId>(call, "sourceId", "audioMixerId");
    if (!args) co_return Reply::text(args.error());
    auto& [source_id, mixer] = *args;
    auto& state = *call.state;
    std::set<AudioMixerId> mixers;
    {
        auto studio = co_await state.studio_state->write();
        auto audio = studio->graph.audio_source_mut(source_id);
        if (!audio) co_return Reply::error(audio.error());
        // The mixers form a set, so adding one that is present or removing one that is absent
        // changes nothing; the edit is still published and sent.
        if (add) {
            (*audio)->mixers.insert(mixer);
        } else {
            (*audio)->mixers.erase(mixer);
        }
        // The peers receive the resulting set and not the single step. Adding C to {A, B} sends
        // {A, B, C}, which gives the same result however often it is applied.
        mixers = (*audio)->mixers;
        emit_studio_state(call.app, *studio);
        // The peers take the set before the engines do, whatever they answer.
        send_change(state, studio,
                    StateChange(change::SetAudioSourceMixers{
                        .id = source_id, .key = random_id(), .mixers = std::move(mixers)}));
    }
    // Runs after the block above has released the lock, and its outcome alone decides the answer.
    co_return answer(co_await sync_source(state, source_id));
}

// ---- screens ----------------------------------------------------------------------------------------

template <typename Kind>
asio::awaitable<Reply> edit_screen(Call& call, std::string_view value_key, bool enable_audio) {
    auto args = read_args<std::string, bool>(call, "id", value_key);
    if (!args) co_return Reply::text(args.error());
    auto& [id, flag] = *args;
    // Switching screen audio on is refused before anything is locked or changed. Switching it off
    // goes through, and the cursor setting accepts either value.
    if (enable_audio && flag) co_return Reply::error(screen_audio_unavailable(id));
    auto& state = *call.state;
    std::string key = random_id();
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await state.studio_state->write();
        // As with the mutes, the flag must match the change type given as the template argument.
        auto written = enable_audio ? studio->graph.set_screen_enable_audio(id, key, flag)
                                    : studio->graph.set_screen_show_cursor(id, key, flag);
        if (!written) co_return Reply::error(written.error());
        ticket.emplace(reserve_change(state, studio));
        emit_studio_state(call.app, *studio);
    }
    auto synced = co_await sync_source(state, id);
    if (!synced) co_return Reply::error(synced.error());
    // Filled by position, so each change type used here has to declare its id, key and flag in
    // that order.
    std::move(*ticket).send(StateChange(Kind{id, std::move(key), flag}));
    co_return Reply::null();
}

}  // namespace

// The template argument also fixes the type the value is read as, here a double, which is why this
// setting brings a check with it.
asio::awaitable<Reply> set_audio_volume(Call& call) {
    co_return co_await edit_audio_setting<double>(
        call, "volume",
        [](SourceGraph& graph, const std::string& id, const std::string& key, double volume) {
            return graph.set_audio_volume(id, key, volume);
        },
        [](const std::string& id, const std::string& key, double volume) {
            return change::SetAudioVolume{.id = id, .key = key, .volume = volume};
        },
        &check_volume);
}

// This and the next two settings all arrive under the key `enabled`. What tells them apart is the
// pair of lambdas, so the setter in the first and the change in the second must belong to the same
// setting.
asio::awaitable<Reply> set_audio_echo_cancellation(Call& call) {
    co_return co_await edit_audio_setting<bool>(
        call, "enabled",
        [](SourceGraph& graph, const std::string& id, const std::string& key, bool flag) {
            return graph.set_audio_echo_cancellation(id, key, flag);
        },
        [](const std::string& id, const std::string& key, bool flag) {
            return change::SetAudioEchoCancellation{.id = id, .key = key, .echo_cancellation = flag};
        });
}

asio::awaitable<Reply> set_audio_noise_suppression(Call& call) {
    co_return co_await edit_audio_setting<bool>(
        call, "enabled",
        [](SourceGraph& graph, const std::string& id, const std::string& key, bool flag) {
            return graph.set_audio_noise_suppression(id, key, flag);
        },
        [](const std::string& id, const std::string& key, bool flag) {
            return change::SetAudioNoiseSuppression{.id = id, .key = key, .noise_suppression = flag};
        });
}

asio::awaitable<Reply> set_audio_auto_gain_control(Call& call) {
    co_return co_await edit_audio_setting<bool>(
        call, "enabled",
        [](SourceGraph& graph, const std::string& id, const std::string& key, bool flag) {
            return graph.set_audio_auto_gain_control(id, key, flag);
        },
        [](const std::string& id, const std::string& key, bool flag) {
            return change::SetAudioAutoGainControl{.id = id, .key = key, .auto_gain_control = flag};
        });
}

asio::awaitable<Reply> set_audio_mute(Call& call) { co_return co_await set_mute<change::SetAudioMute>(call, false); }

asio::awaitable<Reply> set_video_mute(Call& call) { co_return co_await set_mute<change::SetVideoMute>(call, true); }

asio::awaitable<Reply> set_audio_device(Call& call) {
    auto read = read_args<std::string, AddMicSourceArgs>(call, "id", "args");
    if (!read) co_return Reply::text(read.error());
    auto& [id, args] = *read;
    auto& state = *call.state;
    std::string key = random_id();
    // The device is looked up before the lock is taken, so other edits need not wait for the
    // search.
    auto device = co_await find_microphone(state, args.device_name, args.audio_constraints);
    if (!device) co_return Reply::error(device.error());
    // The rate and channel count come from the device that was found and not from the caller. The
    // same two numbers go into the studio and into the change.
    const std::uint32_t sample_rate = device->data.sample_rate;
    const std::uint32_t channels = device->data.channels;
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await state.studio_state->write();
        // Looked up first so that an unknown id is answered with the graph's own error for a
        // missing source.
        if (auto source = studio->graph.source(id); !source) co_return Reply::error(source.error());
        auto written = studio->graph.set_audio_device(id, key, args.device_name, sample_rate, channels);
        if (!written) co_return Reply::error(written.error());
        ticket.emplace(reserve_change(state, studio));
        emit_studio_state(call.app, *studio);
    }
    auto synced = co_await sync_source(state, id);
    if (!synced) co_return Reply::error(synced.error());
    std::move(*ticket).send(StateChange(change::SetAudioDevice{.id = id,
                                                               .key = std::move(key),
                                                               .device_name = std::move(args.device_name),
                                                               .sample_rate = sample_rate,
                                                               .channels = channels}));
    co_return Reply::null();
}

asio::awaitable<Reply> set_camera_resolution(Call& call) {
    auto args = read_args<std::string, std::uint32_t, std::uint32_t>(call, "sourceId", "width", "height");
    if (!args) co_return Reply::text(args.error());
    auto& [source_id, width, height] = *args;
    auto& state = *call.state;
    std::string key = random_id();
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await state.studio_state->write();
        // A zero size is refused before anything changes: the nodes' scales divide by it.
        auto written = studio->graph.set_camera_resolution(source_id, key, width, height);
        if (!written) co_return Reply::error(written.error());
        ticket.emplace(reserve_change(state, studio));
        emit_studio_state(call.app, *studio);
    }
    // Reached only with a size the graph has accepted, so the engines never see one that was
    // refused above.
    auto synced = co_await sync_source(state, source_id);
    if (!synced) co_return Reply::error(synced.error());
    std::move(*ticket).send(StateChange(
        change::SetCameraResolution{.id = source_id, .key = std::move(key), .width = width, .height = height}));
    co_return Reply::null();
}

// Adding and removing share one body, and the flag chooses between insert and erase.
asio::awaitable<Reply> add_audio_source_mixer(Call& call) { co_return co_await edit_mixers(call, true); }

asio::awaitable<Reply> remove_audio_source_mixer(Call& call) { co_return co_await edit_mixers(call, false); }

asio::awaitable<Reply> set_screen_show_cursor(Call& call) {
    co_return co_await edit_screen<change::SetScreenShowCursor>(call, "showCursor", false);
}

// The flag does two things in the shared body: it selects the audio setter and turns on the
// refusal of a true value.
asio::awaitable<Reply> set_screen_enable_audio(Call& call) {
    co_return co_await edit_screen<change::SetScreenEnableAudio>(call, "enableAudio", true);
}

asio::awaitable<Reply> update_banner(Call& call) {
    auto args = read_args<std::string, std::string, src::BannerType>(call, "id", "content", "bannerType");
    if (!args) co_return Reply::text(args.error());
    auto& [id, content, banner_type] = *args;
    auto& state = *call.state;
    // Held to the end: the lower-thirds page is refreshed from the state
    // this edit made, and the event follows the refresh.
    auto studio = co_await state.studio_state->write();
    auto banner = studio->banner_mut(id);
    if (!banner) co_return Reply::error(banner.error());
    (*banner)->key = random_id();
    (*banner)->content = content;
    (*banner)->banner_type = banner_type;
    // The whole banner is sent, with its new key, content and type, and not just the fields that
    // changed. It leaves before the page refresh, so a failed refresh does not hold it back.
    send_change(state, studio, StateChange(change::AddBanner{.banner = **banner}));
    // Without a copy of the banner in the graph there is no page to refresh, and the edit goes
    // straight to the event.
    const Source* shown = studio->graph.source_opt(id);
    // The content was copied into the banner above, so it can be moved here, at its last use.
    if (shown && shown->as<src::BannerSource>()) {
        (*studio->graph.source_mut(id))->as<src::BannerSource>()->content = std::move(content);
        auto refreshed = co_await state.media_stream_manager->sync_lower_third_resources(studio->lower_third_props());
        if (!refreshed) co_return Reply::error(refreshed.error());
    }
    emit_studio_state(call.app, *studio);
    co_return Reply::null();
}

asio::awaitable<Reply> set_file_playback_state(Call& call) {
    auto args = read_args<std::string, src::PlaybackState>(call, "id", "playbackState");
    if (!args) co_return Reply::text(args.error());
    auto& [id, playback_state] = *args;
    auto& state = *call.state;
    std::string key = random_id();
    std::optional<src::FileSource> file;
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await state.studio_state->write();
        auto written = studio->graph.set_file_playback_state(id, key, playback_state);
        if (!written) co_return Reply::error(written.error());
        // A copy taken under the lock. The manager then plays the state this edit made, even if
        // another edit follows before it is called.
        file = **written;
        ticket.emplace(reserve_change(state, studio));
    }
    // Playback has a call of its own on the manager, so this handler does not go through the
    // general source synchronisation.
    auto played = co_await state.media_stream_manager->set_file_playback_state(std::move(*file));
    if (!played) co_return Reply::error(played.error());
    std::move(*ticket).send(
        StateChange(change::SetFilePlaybackState{.id = id, .key = std::move(key), .playback_state = playback_state}));
    // Publishing only reads the studio, so a read lock is enough. The lock was free in the
    // meantime, so the event shows the current state, which may include later edits.
    auto studio = co_await state.studio_state->read();
    emit_studio_state(call.app, *studio);
    co_return Reply::null();
}

CommandSlice source_properties_commands() {
    // The array takes its size from its entries, so a new command needs only a line of its own
    // here.
    static constexpr std::array kCommands{
        task("set_audio_volume", &set_audio_volume),
        task("set_audio_echo_cancellation", &set_audio_echo_cancellation),
        task("set_audio_noise_suppression", &set_audio_noise_suppression),
        task("set_audio_auto_gain_control", &set_audio_auto_gain_control),
        task("set_audio_mute", &set_audio_mute),
        task("set_video_mute", &set_video_mute),
        task("set_audio_device", &set_audio_device),
        task("set_camera_resolution", &set_camera_resolution),
        task("add_audio_source_mixer", &add_audio_source_mixer),
        task("remove_audio_source_mixer", &remove_audio_source_mixer),
        task("set_screen_show_cursor", &set_screen_show_cursor),
        task("set_screen_enable_audio", &set_screen_enable_audio),
        task("update_banner", &update_banner),
        task("set_file_playback_state", &set_file_playback_state),
    };
    return kCommands;
}

}  // namespace app::commands::studio
