#include "app/commands/studio/guests.hpp"

#include <array>
#include <optional>

#include "app/app_host/app_host.hpp"
#include "app/app_state.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "app/studio_edit/utils.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/state/settings.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

using shared_lib::studio::graph::Diff;
using shared_lib::studio::state::StudioSettings;

namespace {

// The participant whose media a browser, devices, file or screen source carries; null for other kinds.
const std::string* media_owner(const src::Source& source) {
    if (const auto* s = source.as<src::BrowserSource>()) return &s->client_id;
    if (const auto* s = source.as<src::DevicesSource>()) return &s->client_id;
    if (const auto* s = source.as<src::FileSource>()) return &s->client_id;
    if (const auto* s = source.as<src::ScreenSource>()) return &s->client_id;
    return nullptr;
}

// The ids of the graph's sources passing `test`: the persisted map first, then the run-time one.
template <typename Test>
std::vector<std::string> sources_where(const SourceGraph& graph, Test test) {
    std::vector<std::string> ids;
    for (const auto* map : {&graph.sources, &graph.dynamic_sources}) {
        for (const auto& [id, source] : *map) {
            if (test(source)) ids.push_back(id);
        }
    }
    return ids;
}

// Rebuilds the audio avatars of `sources` and brings the engines in line with the rebuild.
asio::awaitable<AppResult<void>> rebuild_avatars(const AppHandle& app, AppState& state, Diff sources) {
    auto host = app_host::app_listener_host(app, state);
    auto rebuilt = co_await host->recreate_avatars(std::move(sources));
    if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
    co_return co_await utils::sync_resources(state, rebuilt->diff, std::move(rebuilt->removed_sources),
                                             std::move(rebuilt->removed_nodes), {}, {}, utils::EditOrigin::Own);
}

// The name captions follow the setting just stored. The tags themselves
// switched on or off slide in or out where they stand: switched off they
// stay in the graph, out of sight below their cameras, and come back on
// the same nodes. A headline change rebuilds every caption while display
// names are on, and takes out any left over (hidden ones too) while off.
asio::awaitable<AppResult<void>> captions_follow_settings(const AppHandle& app, AppState& state,
                                                          bool StudioSettings::*setting, bool value) {
    auto host = app_host::app_listener_host(app, state);
    if (setting == &StudioSettings::display_names) co_return co_await host->switch_display_names(value);
    bool shown = false;
    SourceGraph removed;
    {
        auto studio = co_await state.studio_state->write();
        shown = studio->settings.display_names;
        if (!shown) {
            shared_lib::studio::graph::IdSet owners;
            studio->graph.for_each_source([&](const src::Source& source) {
                if (const auto* camera = source.as<src::DevicesSource>()) owners.insert(camera->client_id);
            });
            removed = studio->graph.remove_display_names(owners, studio->guest_ids());
        }
    }
    if (shown) co_return co_await host->recreate_display_names(std::nullopt);
    if (removed.nodes.empty() && removed.sources.empty() && removed.dynamic_nodes.empty() &&
        removed.dynamic_sources.empty()) {
        co_return AppResult<void>{};
    }
    co_return co_await utils::remove_graph_resources({}, state, removed, utils::EditOrigin::Own);
}

// Stores one display-name setting, brings the captions in line, then sends
// the change and publishes the studio whatever the captions answered: the
// setting stands. The reply is the settings as published.
asio::awaitable<Reply> set_caption_setting(Call& call, bool StudioSettings::*setting, bool value, StateChange change) {
    auto& state = *call.state;
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await state.studio_state->write();
        studio->settings.*setting = value;
        ticket.emplace(reserve_change(state, studio));
    }
    auto captions = co_await captions_follow_settings(call.app, state, setting, value);
    std::move(*ticket).send(std::move(change));
    AppResult<std::string> settings = std::string();
    {
        auto studio = co_await state.studio_state->read();
        emit_studio_state(call.app, *studio);
        settings = shared_lib::json::to_text(studio->settings);
    }
    if (!captions) co_return Reply::error(captions.error());
    if (!settings) co_return Reply::error(settings.error());
    co_return Reply::value(std::move(*settings));
}

// An edit of a participant this studio does not list. It may lag behind the
// shared one: a participant back after the service's restart is listed
// there once it has announced itself again, and here only after the sync
// that follows. Where the service can answer, it decides: the change goes
// to it unapplied here (the sync brings it in once taken), and a refusal
// comes back with its reason. Whether it took the change; false, the local
// studio deciding, where there is no service to ask. Releases `studio`.
asio::awaitable<AppResult<bool>> service_decides(AppState& state, StudioWriteGuard& studio, StateChange change,
                                                 std::string_view change_name) {
    if (!state.multiplayer || !state.multiplayer->service_answers()) co_return false;
    auto answered = send_change_for_answer(state, studio, std::move(change));
    studio.release();
    auto taken = co_await service_answer(std::move(answered), change_name);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    co_return true;
}

}  // namespace

asio::awaitable<Reply> set_client_avatar(Call& call) {
    auto args = read_args<std::string, std::optional<std::string>>(call, "clientId", "url");
    if (!args) co_return Reply::text(args.error());
    auto& [client_id, url] = *args;
    auto& state = *call.state;
    std::string key = shared_lib::utils::rand::random_id();
    auto sent = build_change(change::SetClientAvatar{.id = client_id, .key = key, .url = url});
    if (!sent) co_return Reply::error(sent.error());
    std::vector<std::string> media;
    std::optional<multiplayer::ChangeAnswerReceiver> answered;
    {
        auto studio = co_await state.studio_state->write();
        if (auto set = studio->set_client_avatar(client_id, std::move(key), url); !set) {
            auto decided = co_await service_decides(state, studio, std::move(*sent), "setClientAvatar");
            if (!decided) co_return Reply::error(decided.error());
            co_return *decided ? Reply::null() : Reply::error(set.error());
        }
        emit_studio_state(call.app, *studio);
        media = sources_where(studio->graph, [&](const src::Source& source) {
            const std::string* owner = media_owner(source);
            return owner && *owner == client_id;
        });
        answered.emplace(send_change_for_answer(state, studio, std::move(*sent)));
    }
    auto rebuilt = co_await rebuild_avatars(call.app, state, Diff::update(std::move(media)));
    // Who is in the shared studio is the service's to say: an avatar it
    // refused is no avatar, whatever was rebuilt here meanwhile.
    if (auto taken = co_await service_answer(std::move(*answered), "setClientAvatar"); !taken)
        co_return Reply::error(taken.error());
    co_return answer(std::move(rebuilt));
}

asio::awaitable<Reply> rename_client(Call& call) {
    auto args = read_args<std::string, std::string, std::optional<std::string>>(call, "clientId", "name", "headline");
    if (!args) co_return Reply::text(args.error());
    auto& [client_id, name, headline] = *args;
    auto& state = *call.state;
    std::string key = shared_lib::utils::rand::random_id();
    auto sent = build_change(change::RenameClient{.id = client_id, .key = key, .name = name, .headline = headline});
    if (!sent) co_return Reply::error(sent.error());
    std::optional<std::string> muted_camera;
    std::optional<multiplayer::ChangeAnswerReceiver> answered;
    {
        auto studio = co_await state.studio_state->write();
        if (auto renamed = studio->rename_client(client_id, std::move(key), std::move(name), std::move(headline));
            !renamed) {
            auto decided = co_await service_decides(state, studio, std::move(*sent), "renameClient");
            if (!decided) co_return Reply::error(decided.error());
            co_return *decided ? Reply::null() : Reply::error(renamed.error());
        }
        emit_studio_state(call.app, *studio);
        auto muted = sources_where(studio->graph, [&](const src::Source& source) {
            const auto* camera = source.as<src::DevicesSource>();
            return camera && camera->client_id == client_id && camera->video && camera->video->mute;
        });
        if (!muted.empty()) muted_camera = std::move(muted.front());
        // The rename has been published: the other participants take it
        // too, whatever the rebuilds below answer, unless the service, which
        // alone knows who is in the shared studio now, refuses it.
        answered.emplace(send_change_for_answer(state, studio, std::move(*sent)));
    }
    Diff captions;
    captions.added.insert(client_id);
    captions.removed.insert(client_id);
    auto host = app_host::app_listener_host(call.app, state);
    auto rebuilt = co_await host->recreate_display_names(std::move(captions));
    if (rebuilt && muted_camera)
        rebuilt = co_await rebuild_avatars(call.app, state, Diff::update(std::move(*muted_camera)));
    if (auto taken = co_await service_answer(std::move(*answered), "renameClient"); !taken)
        co_return Reply::error(taken.error());
    if (!rebuilt) co_return Reply::error(rebuilt.error());
    co_return Reply::null();
}

asio::awaitable<Reply> set_display_names(Call& call) {
    auto shown = call.arg<bool>("displayNames");
    if (!shown) co_return Reply::text(shown.error());
    auto sent = build_change(change::SetDisplayNames{.display_names = *shown});
    if (!sent) co_return Reply::error(sent.error());
    co_return co_await set_caption_setting(call, &StudioSettings::display_names, *shown, std::move(*sent));
}

asio::awaitable<Reply> set_display_name_headlines(Call& call) {
    auto shown = call.arg<bool>("displayNameHeadlines");
    if (!shown) co_return Reply::text(shown.error());
    auto sent = build_change(change::SetDisplayNameHeadlines{.display_name_headlines = *shown});
    if (!sent) co_return Reply::error(sent.error());
    co_return co_await set_caption_setting(call, &StudioSettings::display_name_headlines, *shown, std::move(*sent));
}

CommandSlice guests_commands() {
    static constexpr std::array kCommands{
        task("set_client_avatar", &set_client_avatar),
        task("rename_client", &rename_client),
        task("set_display_names", &set_display_names),
        task("set_display_name_headlines", &set_display_name_headlines),
    };
    return kCommands;
}

}  // namespace app::commands::studio
