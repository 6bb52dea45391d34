/*
 * Lists the schema migrations for the database plugin; version 1 creates the recordings table,
 * where cast_id, started_at and title may be null.
 */
#include "app/context/database.hpp"

namespace app::context {

std::vector<webview::plugins::Migration> database_migrations() {
    return {{.version = 1,
             .description = "create_recordings_table",
             .sql = "CREATE TABLE recordings (cast_id CHAR(24), duration_ms INTEGER NOT NULL, ended_at INTEGER NOT "
                    "NULL, file_path TEXT NOT NULL, id CHAR(24) PRIMARY KEY, started_at INTEGER, studio_id CHAR(24) "
                    "NOT NULL, team_id CHAR(24) NOT NULL, title TEXT);"}};
}

}  // namespace app::context
