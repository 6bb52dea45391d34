#pragma once

// SQLite databases of the "sql" plugin and their migrations. A migration is
// applied once per database file: each runs in a transaction together with
// its row in the "_migrations" table (version, description, installed_on),
// so a failed one leaves neither its changes nor its record behind.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "shared_lib/errors/app_error.hpp"

namespace webview::plugins {

struct Migration {
    std::int64_t version = 0;
    std::string description;
    std::string sql;
};

// Opens (creating) the file and applies, in version order, the migrations
// it has no record of. Gives the versions applied by this call.
shared_lib::AppResult<std::vector<std::int64_t>> migrate_database(const std::filesystem::path& file,
                                                                  std::span<const Migration> migrations);

}  // namespace webview::plugins
