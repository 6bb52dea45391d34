/*
 * Answers a page with the recorder's current state as JSON, fetched by a task from the recorder in
 * the app state.
 */
#include "app/commands/recorder_state.hpp"

#include <array>

#include "app/app_state.hpp"
#include "recorder/commands.hpp"
#include "shared_lib/json/record.hpp"

namespace app::commands::recorder {

boost::asio::awaitable<Reply> get_recorder_state(Call& call) {
    auto payload = co_await ::recorder::commands::get_recorder_state(*call.state->recorder);
    // A failed query and a failed serialisation are both answered as errors, so a value reply
    // always holds complete JSON.
    if (!payload) co_return Reply::error(payload.error());
    auto text = shared_lib::json::to_text(*payload);
    if (!text) co_return Reply::error(text.error());
    co_return Reply::value(std::move(*text));
}

CommandSlice recorder_state_commands() {
    static constexpr std::array kCommands{
        task("get_recorder_state", &get_recorder_state),
    };
    return kCommands;
}

}  // namespace app::commands::recorder
