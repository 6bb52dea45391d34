/*
 * Renames nodes and switches two yes-or-no options of file sources. Each command builds its change
 * first, then edits the graph, publishes and sends under a single write hold, so no ticket is
 * needed to keep the order. The two options share one template, which is given the change type,
 * the argument's name and the graph's setter.
 */
#include "app/commands/studio/node_name_and_file_flags.hpp"

#include <array>

#include "app/app_state.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

using shared_lib::studio::source::FileSource;

namespace {

using FlagSetter = AppResult<const FileSource*> (shared_lib::studio::graph::SourceGraph::*)(std::string_view,
                                                                                            std::string, bool);

// One flag of a file source: the change is sent, then the studio published,
// both under the edit's hold.
template <typename Change>
asio::awaitable<Reply> set_file_flag(Call& call, std::string_view flag_key, FlagSetter setter) {
    // Only the name of the flag differs between the commands; the source is always given as `id`.
    auto args = read_args<std::string, bool>(call, "id", flag_key);
    if (!args) co_return Reply::text(args.error());
    auto& [id, flag] = *args;
    std::string key = random_id();
    // Filled by position, so `Change` must declare its id, key and flag in that order.
    auto sent = build_change(Change{id, key, flag});
    if (!sent) co_return Reply::error(sent.error());
    auto& state = *call.state;
    auto studio = co_await state.studio_state->write();
    // Calls the setter through its member pointer. `key` can be moved because the change already
    // has its copy.
    auto set = (studio->graph.*setter)(id, std::move(key), flag);
    // Returning here releases the hold with nothing sent or published.
    if (!set) co_return Reply::error(set.error());
    send_change(state, studio, std::move(*sent));
    emit_studio_state(call.app, *studio);
    co_return Reply::null();
}

}  // namespace

asio::awaitable<Reply> set_node_name(Call& call) {
    auto args = read_args<std::string, std::string>(call, "id", "name");
    if (!args) co_return Reply::text(args.error());
    auto& [id, name] = *args;
    std::string key = random_id();
    // Copies the name before the edit below moves it into the graph.
    auto sent = build_change(change::SetNodeName{.id = id, .key = key, .name = name});
    if (!sent) co_return Reply::error(sent.error());
    auto& state = *call.state;
    auto studio = co_await state.studio_state->write();
    auto set = studio->graph.set_node_name(id, std::move(key), std::move(name));
    if (!set) co_return Reply::error(set.error());
    emit_studio_state(call.app, *studio);
    // Still under the edit's hold, so the peers take the edits in this studio's order.
    send_change(state, studio, std::move(*sent));
    co_return Reply::null();
}

asio::awaitable<Reply> set_file_hide_when_done(Call& call) {
    // Not a coroutine itself: it hands back the template's awaitable. The flag name is passed as a
    // view and read later, which works because a string literal lives as long as the program.
    return set_file_flag<change::SetFileHideWhenDone>(call, "hideWhenDone",
                                                      &shared_lib::studio::graph::SourceGraph::set_file_hide_when_done);
}

asio::awaitable<Reply> set_file_restart_when_shown(Call& call) {
    // The change type and the setter must belong to the same flag. The compiler would accept a
    // mixed pair, and participants would then be sent a different edit from the local one.
    return set_file_flag<change::SetFileRestartWhenShown>(
        call, "restartWhenShown", &shared_lib::studio::graph::SourceGraph::set_file_restart_when_shown);
}

CommandSlice node_name_and_file_flags_commands() {
    static constexpr std::array kCommands{
        task("set_node_name", &set_node_name),
        task("set_file_hide_when_done", &set_file_hide_when_done),
        task("set_file_restart_when_shown", &set_file_restart_when_shown),
    };
    return kCommands;
}

}  // namespace app::commands::studio
