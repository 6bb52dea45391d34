#pragma once

// The program's database as the SQL plugin opens it for the web interface:
// "sqlite:app.db" with its migrations. The web interface reads and writes
// the table through the plugin; the program only adds the rows of the
// recordings it ended itself (app/recordings.hpp).

#include <string_view>
#include <vector>

#include "webview/plugins/sql.hpp"

namespace app::context {

inline constexpr std::string_view kDatabase = "sqlite:app.db";

// Migration 1, "create_recordings_table": the finished recordings.
std::vector<webview::plugins::Migration> database_migrations();

}  // namespace app::context
