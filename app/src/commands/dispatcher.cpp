#include "app/commands/dispatcher.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/app_state.hpp"
#include "app/commands/app_commands.hpp"
#include "app/commands/engine_commands.hpp"
#include "app/commands/media_stream.hpp"
#include "app/commands/multiplayer_commands.hpp"
#include "app/commands/recorder_state.hpp"
#include "app/commands/shell_commands.hpp"
#include "app/commands/studio/appearance.hpp"
#include "app/commands/studio/banners.hpp"
#include "app/commands/studio/capture_sources.hpp"
#include "app/commands/studio/commands.hpp"
#include "app/commands/studio/comments.hpp"
#include "app/commands/studio/device_switch.hpp"
#include "app/commands/studio/guests.hpp"
#include "app/commands/studio/host_sources.hpp"
#include "app/commands/studio/layouts.hpp"
#include "app/commands/studio/media_streams.hpp"
#include "app/commands/studio/node_name_and_file_flags.hpp"
#include "app/commands/studio/node_properties.hpp"
#include "app/commands/studio/sort_orders.hpp"
#include "app/commands/studio/source_assignment.hpp"
#include "app/commands/studio/source_properties.hpp"
#include "app/commands/studio/text_and_shape.hpp"
#include "app/context/access_tables.hpp"
#include "shared_lib/json/ipc_argument.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app::commands {

namespace asio = boost::asio;

void Reply::send(webview::Responder& responder) const {
    switch (answer.index()) {
        case 0: return responder.resolve(std::get<0>(answer));
        case 1: return responder.reject(std::get<1>(answer));
        case 2: return responder.reject_text(std::get<2>(answer));
        default: return responder.reject_value(std::get<3>(answer));
    }
}

namespace {

struct Entry {
    CommandInfo info;
    TaskBody task = nullptr;
    InlineBody inline_body = nullptr;
};

constexpr Entry task(std::string_view name, TaskBody body, bool reads_state = true) {
    return {{name, Kind::Task, reads_state}, body, nullptr};
}
constexpr Entry inline_command(std::string_view name, InlineBody body, bool reads_state = true) {
    return {{name, Kind::Inline, reads_state}, nullptr, body};
}

// Sorted by name, so that a lookup is a binary search.
constexpr auto kTable = [] {
    std::array entries{
        // Shell commands and the six answered in place.
        task("get_theme_mode", &get_theme_mode),
        task("add_audio_source_monitor", &add_audio_source_monitor),
        task("remove_audio_source_monitor", &remove_audio_source_monitor),
        task("get_monitored_audio_source_ids", &get_monitored_audio_source_ids),
        inline_command("get_client_keys", &get_client_keys),
        inline_command("get_auth_token", &get_auth_token),
        inline_command("set_auth_token", &set_auth_token),
        inline_command("set_theme_mode", &set_theme_mode),
        inline_command("bring_window_to_front", &bring_window_to_front, false),
        inline_command("send_remote_command", &send_remote_command),
        task("is_app_state_ready", &is_app_state_ready, false),
        task("ensure_window_focus", &windows::ensure_window_focus, false),
        task("get_system_info", &windows::get_system_info),
        task("get_studio_state", &studio::get_studio_state),
        // Studio composition.
        task("add_graphics_node", &studio::add_graphics_node),
        task("add_nested_scene_source", &studio::add_nested_scene_source),
        task("add_placeholder_source", &studio::add_placeholder_source),
        task("add_scene", &studio::add_scene),
        task("duplicate_source_node", &studio::duplicate_source_node),
        task("assign_source", &studio::assign_source),
        task("assign_source_to_new_placeholder", &studio::assign_source_to_new_placeholder),
        task("unassign_source", &studio::unassign_source),
        task("add_extra_camera_source", &studio::add_extra_camera_source),
        task("add_screen_share_source", &studio::add_screen_share_source),
        task("switch_node_screen_capture", &studio::switch_node_screen_capture),
        task("add_banner", &studio::add_banner),
        task("rebalance_banner_sort_order", &studio::rebalance_banner_sort_order),
        task("remove_banner", &studio::remove_banner),
        task("set_layout", &studio::set_layout),
        task("set_layout_settings", &studio::set_layout_settings),
        task("set_scene_transition", &studio::set_scene_transition),
        task("set_active_comment", &studio::set_active_comment),
        task("set_file_hide_when_done", &studio::set_file_hide_when_done),
        task("set_file_restart_when_shown", &studio::set_file_restart_when_shown),
        task("set_node_name", &studio::set_node_name),
        // Audio engine and recorder.
        task("add_file_output", &add_file_output),
        task("add_rtmp_output", &add_rtmp_output),
        task("remove_output", &remove_output),
        task("restart_recorder", &restart_recorder),
        task("update_config", &update_config),
        task("update_recorder_status", &update_recorder_status),
        // Collaboration.
        task("create_private_chat_message", &create_private_chat_message),
        task("remove_client", &remove_client),
        // Node and source properties.
        task("add_audio_source_mixer", &studio::add_audio_source_mixer),
        task("rebalance_node_sort_order", &studio::rebalance_node_sort_order),
        task("rebalance_scene_sort_order", &studio::rebalance_scene_sort_order),
        task("remove_audio_source_mixer", &studio::remove_audio_source_mixer),
        task("set_audio_auto_gain_control", &studio::set_audio_auto_gain_control),
        task("set_audio_device", &studio::set_audio_device),
        task("set_audio_echo_cancellation", &studio::set_audio_echo_cancellation),
        task("set_audio_mute", &studio::set_audio_mute),
        task("set_audio_noise_suppression", &studio::set_audio_noise_suppression),
        task("set_audio_volume", &studio::set_audio_volume),
        task("set_banner_sort_order", &studio::set_banner_sort_order),
        task("set_camera_resolution", &studio::set_camera_resolution),
        task("set_file_playback_state", &studio::set_file_playback_state),
        task("set_node_alpha", &studio::set_node_alpha),
        task("set_node_border", &studio::set_node_border),
        task("set_node_corner_radius", &studio::set_node_corner_radius),
        task("set_node_crop", &studio::set_node_crop),
        task("set_node_effects", &studio::set_node_effects),
        task("set_node_lock_aspect_ratio", &studio::set_node_lock_aspect_ratio),
        task("set_node_position", &studio::set_node_position),
        task("set_node_rotation", &studio::set_node_rotation),
        task("set_node_scale", &studio::set_node_scale),
        task("set_node_sort_order", &studio::set_node_sort_order),
        task("set_node_transform", &studio::set_node_transform),
        task("set_scene_sort_order", &studio::set_scene_sort_order),
        task("set_screen_enable_audio", &studio::set_screen_enable_audio),
        task("set_screen_show_cursor", &studio::set_screen_show_cursor),
        task("set_shape_type", &studio::set_shape_type),
        task("set_source_name", &studio::set_source_name),
        task("set_text_font_color", &studio::set_text_font_color),
        task("set_text_font_size", &studio::set_text_font_size),
        task("set_text_text", &studio::set_text_text),
        task("set_video_mute", &studio::set_video_mute),
        task("update_banner", &studio::update_banner),
        // Devices, media, windows and the app.
        task("add_browser_source", &studio::add_browser_source),
        task("add_extra_mic_source", &studio::add_extra_mic_source),
        task("add_file_source", &studio::add_file_source),
        task("add_host_source", &studio::add_host_source),
        task("add_image_source", &studio::add_image_source),
        task("add_shape_source", &studio::add_shape_source),
        task("add_text_source", &studio::add_text_source),
        task("create_managed_window", &windows::create_managed_window),
        task("get_all_devices", &media_stream::get_all_devices),
        task("get_recorder_state", &recorder::get_recorder_state),
        task("get_screen_capture_sources", &media_stream::get_screen_capture_sources),
        task("get_system_fonts", &windows::get_system_fonts),
        task("load_audio_processes", &load_audio_processes),
        task("logout", &logout),
        task("remove_node", &studio::remove_node),
        task("remove_source", &studio::remove_source),
        task("rename_client", &studio::rename_client),
        task("seek_file", &studio::seek_file),
        task("select_scene", &studio::select_scene),
        task("set_active_banner", &studio::set_active_banner),
        task("set_browser_size", &studio::set_browser_size),
        task("set_browser_url", &studio::set_browser_url),
        task("set_client_avatar", &studio::set_client_avatar),
        task("set_display_name_headlines", &studio::set_display_name_headlines),
        task("set_display_names", &studio::set_display_names),
        task("set_file_looping", &studio::set_file_looping),
        task("set_node_active", &studio::set_node_active),
        task("set_shape_color", &studio::set_shape_color),
        task("set_text_font_query", &studio::set_text_font_query),
        task("set_theme", &studio::set_theme),
        task("set_virtual_background", &studio::set_virtual_background),
        task("start_audio_process_recording", &start_audio_process_recording),
        task("stop_audio_process_recording", &stop_audio_process_recording),
        task("switch_node_camera", &studio::switch_node_camera),
        task("switch_node_microphone", &studio::switch_node_microphone),
    };
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.info.name < b.info.name; });
    return entries;
}();

static_assert(kTable.size() == 112);

constexpr auto kInfos = [] {
    std::array<CommandInfo, kTable.size()> infos{};
    for (std::size_t i = 0; i < kTable.size(); ++i) infos[i] = kTable[i].info;
    return infos;
}();

const Entry* find(std::string_view name) {
    const auto found = std::lower_bound(kTable.begin(), kTable.end(), name,
                                        [](const Entry& entry, std::string_view key) { return entry.info.name < key; });
    return found != kTable.end() && found->info.name == name ? &*found : nullptr;
}

asio::awaitable<void> run_task(const Entry* entry, Call call, webview::Responder responder) {
    Reply reply = co_await entry->task(call);
    reply.send(responder);
}

}  // namespace

std::span<const CommandInfo> command_table() { return kInfos; }

bool dispatch(const AppHandle& app, webview::Invocation invocation, webview::Responder& responder) {
    const Entry* entry = find(invocation.command);
    if (!entry) return false;
    // The access tables already keep these from other windows; the secrets
    // stay with the main window even if a table is ever written too widely.
    const auto& only_main = context::kMainWindowOnlyCommands;
    if (std::find(std::begin(only_main), std::end(only_main), entry->info.name) != std::end(only_main) &&
        invocation.window_label != "main") {
        responder.reject_text(webview::acl::refusal_text(invocation.command));
        return true;
    }
    auto args = shared_lib::json::Document::parse(invocation.args);
    if (!args || !args->root().is_object()) {
        responder.reject_text(fmt::format("invalid args for command `{}`", invocation.command));
        return true;
    }
    Call call{.app = app, .invocation = std::move(invocation), .args = std::move(*args), .state = nullptr};
    if (entry->info.reads_state) {
        call.state = app.state();
        if (!call.state) {
            responder.reject_text(fmt::format(
                "state not managed for field `state` on command `{}`. You must call `.manage()` before using this "
                "command",
                entry->info.name));
            return true;
        }
    }
    if (entry->info.kind == Kind::Inline) {
        entry->inline_body(call).send(responder);
        return true;
    }
    asio::co_spawn(app.command_executor(), run_task(entry, std::move(call), std::move(responder)), asio::detached);
    return true;
}

webview::CommandHandler make_dispatcher(AppHandle app) {
    return [app = std::move(app)](webview::Invocation invocation, webview::Responder& responder) {
        return dispatch(app, std::move(invocation), responder);
    };
}

}  // namespace app::commands
