#pragma once

// The active comment: one viewer comment on air at a time, drawn by the
// lower-thirds page. Showing one replaces the one on air and hides the
// banners (not the tickers) here only; clearing takes it off.
//
// Thread contract: coroutines on the app's runtime that take the studio lock
// themselves; a caller holds no studio lock.

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"
#include "shared_lib/errors/app_error.hpp"

namespace app::commands::studio {

boost::asio::awaitable<Reply> set_active_comment(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice comments_commands();

}  // namespace app::commands::studio

namespace app::studio_edit::utils {

// Clears the active comment and lets the engines release its source. No
// change is sent and nothing is published: the caller does both.
boost::asio::awaitable<shared_lib::AppResult<void>> remove_comment(AppState& state);

}  // namespace app::studio_edit::utils
