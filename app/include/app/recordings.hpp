#pragma once

// The program's side of the recordings list: a recording that the program
// itself ends (at exit, whatever ended it) finishes outputs that no page
// hears of, so the program writes their rows into the list the web interface
// keeps ("sqlite:app.db", table `recordings`), with what the interface's own
// row would say. Whose the recording is (team, studio, selected stream) the
// program asks the service, as the interface does.
//
// Threads: the coroutines run on any executor of the runtime; the database
// write blocks its worker for as long as SQLite waits on a page's write.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recorder/recorder.hpp"
#include "shared_lib/http/client.hpp"
#include "webview/plugins/plugins.hpp"

namespace app::recordings {

inline constexpr std::string_view kLogTarget = "Quillmoor::recordings";

// Who a recording belongs to, as the interface's row names it.
struct RecordingOwner {
    std::string team_id;
    std::string studio_id;
    // The team's selected stream, when it is one of its upcoming streams,
    // and that stream's first feed title.
    std::optional<std::string> cast_id;
    std::optional<std::string> title;
};

// One row of the list; times in milliseconds since the epoch.
struct RecordingRow {
    std::optional<std::string> cast_id;
    std::int64_t duration_ms = 0;
    std::int64_t ended_at = 0;
    std::string file_path;
    std::string id;
    std::optional<std::int64_t> started_at;
    std::string studio_id;
    std::string team_id;
    std::optional<std::string> title;
    bool operator==(const RecordingRow&) const = default;
};

// The rows of the finished file outputs among `completed` (the others are
// not recordings): ended at `ended_at`, started their length before, each
// with a new identifier.
std::vector<RecordingRow> finished_rows(std::span<const recorder::OutputDetails> completed, const RecordingOwner& owner,
                                        std::int64_t ended_at);

// Adds each row to the list unless it already has a row of that file (the
// interface wrote it); gives how many were added.
shared_lib::AppResult<std::size_t> add_rows(const webview::plugins::SqlOptions& database,
                                            std::span<const RecordingRow> rows);

// Asks the service at `base_url` ("https://host[:port]") with the user's
// token: the team, its selected stream among the upcoming ones, and, unless
// the program joined one, the team's first studio.
boost::asio::awaitable<shared_lib::AppResult<RecordingOwner>> ask_owner(shared_lib::http::Client client,
                                                                        std::string base_url, std::string auth_token,
                                                                        std::optional<std::string> joined_studio);

struct ListSettings {
    std::string base_url;
    std::optional<std::filesystem::path> ca_file;
    shared_lib::AppResult<std::string> auth_token;
    std::optional<std::string> joined_studio;
    shared_lib::AppResult<webview::plugins::SqlOptions> database;
    // How long the service may take to say whose the recording is.
    std::chrono::milliseconds ask_limit{5000};
};

// What the fs plugin's remove must pass in the program: the file (its path
// resolved) is a regular file that a row of the list names, so that pages
// delete recordings and nothing else. Reads the list at every call.
webview::plugins::RemoveCheck listed_file_check(webview::plugins::SqlOptions database);

// Lists the recordings among `completed`, logging what it did or why it
// could not; nothing is asked when none finished.
boost::asio::awaitable<void> list_finished(ListSettings settings, std::vector<recorder::OutputDetails> completed);

}  // namespace app::recordings
