/*
 * Lists finished recordings in the app's database and tells whether a file is one of them.
 * list_finished drives the first task: it notes the end time, asks the service for the team, cast
 * and studio through ask_owner under a time limit, builds the rows with finished_rows and stores
 * them with add_rows. Its failures are logged, not returned. listed_file_check reads the same
 * table to decide on a single file, without asking the service.
 */
#include "app/recordings.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/context/database.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::recordings {

namespace asio = boost::asio;
namespace json = shared_lib::json;
using shared_lib::AppResult;
using shared_lib::ErrorCode;
using shared_lib::errors::ErrorCause;
using shared_lib::errors::application::create_generic_error;

namespace {

// What the list's rows are read and written with; the interface's own
// insert names the same columns in the same order.
constexpr std::string_view kInsertUnlessListed =
    "INSERT INTO recordings (cast_id, duration_ms, ended_at, file_path, id, started_at, studio_id, team_id, title) "
    "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM recordings WHERE file_path = ?)";

// The parts of the service's answers the row needs; the rest is skipped.
struct Team {
    std::string id;
    // Unset when the answer names no cast; ask_owner then skips the request for casts.
    std::optional<std::string> selected_cast_id;
};
struct Feed {
    std::optional<std::string> title;
};
struct Cast {
    std::string id;
    std::optional<std::vector<Feed>> feeds;
};
struct Casts {
    std::vector<Cast> casts;
};
struct Studio {
    std::string id;
};
struct Studios {
    std::vector<Studio> studios;
};

const json::RecordSpec<Team>& json_record(std::type_identity<Team>) {
    static const json::RecordSpec<Team> spec{
        "Team", {json::field<&Team::id>("id"), json::field<&Team::selected_cast_id>("selectedCastId")}};
    return spec;
}
const json::RecordSpec<Feed>& json_record(std::type_identity<Feed>) {
    static const json::RecordSpec<Feed> spec{"Feed", {json::field<&Feed::title>("title")}};
    return spec;
}
const json::RecordSpec<Cast>& json_record(std::type_identity<Cast>) {
    static const json::RecordSpec<Cast> spec{"Cast",
                                             {json::field<&Cast::id>("id"), json::field<&Cast::feeds>("feeds")}};
    return spec;
}
const json::RecordSpec<Casts>& json_record(std::type_identity<Casts>) {
    static const json::RecordSpec<Casts> spec{"Casts", {json::field<&Casts::casts>("casts")}};
    return spec;
}
const json::RecordSpec<Studio>& json_record(std::type_identity<Studio>) {
    static const json::RecordSpec<Studio> spec{"Studio", {json::field<&Studio::id>("id")}};
    return spec;
}
const json::RecordSpec<Studios>& json_record(std::type_identity<Studios>) {
    static const json::RecordSpec<Studios> spec{"Studios", {json::field<&Studios::studios>("studios")}};
    return spec;
}

// The service's identifiers go into request paths: only letters, digits,
// '-' and '_', so that none names another path.
bool plain_identifier(std::string_view id) {
    // An empty id would turn the team path into /api/teams//casts; one such as a/b or .. fails on
    // its characters.
    return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Both a failed request and a body that does not parse come back as an error; the latter names the
// request by url_identifier.
template <typename T>
asio::awaitable<AppResult<T>> get_json(const shared_lib::http::Client& client, std::string url,
                                       const shared_lib::http::HeaderMap& headers) {
    auto reply = co_await client.get(url, headers);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto value = json::from_text<T>(reply->body, json::ReadContext{json::Mode::Buffered});
    if (!value) {
        co_return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to deserialize response body",
                                                       shared_lib::http::url_identifier(url),
                                                       ErrorCause::named("JsonError", value.error().text())));
    }
    co_return std::move(*value);
}

AppResult<void> check_identifier(std::string_view what, std::string_view id) {
    if (plain_identifier(id)) return {};
    return std::unexpected(
        create_generic_error(ErrorCode::Error, fmt::format("The service named an invalid {}", what)));
}

// Feeds titled null, an empty text and Show give Show; with no usable title the result is unset.
std::optional<std::string> first_title(const Cast& cast) {
    for (const auto& feed : cast.feeds.value_or(std::vector<Feed>{})) {
        if (feed.title && !feed.title->empty()) return feed.title;
    }
    return std::nullopt;
}

// A recording: a file the ending finished (one never started was not made).
const recorder::outputs::FileOutput* finished_file(const recorder::OutputDetails& details) {
    // The pointer refers into details and is null for an output in another state or of another
    // kind than a file.
    if (details.state != recorder::outputs::OutputState::Ended) return nullptr;
    return std::get_if<recorder::outputs::FileOutput>(&details.output);
}

// Uses system_clock, as stored times must keep their meaning across restarts, which a steady clock
// does not offer.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// All rows get the same ended_at, and it must not be negative, because the cap on the duration
// casts it to unsigned.
std::vector<RecordingRow> finished_rows(std::span<const recorder::OutputDetails> completed, const RecordingOwner& owner,
                                        std::int64_t ended_at) {
    std::vector<RecordingRow> rows;
    for (const auto& details : completed) {
        const auto* file = finished_file(details);
        if (!file) continue;
        // A file that could not be measured is listed all the same, so that
        // the user finds it, as one of no length.
        const auto duration = static_cast<std::int64_t>(
            std::min<std::uint64_t>(file->duration_ms.value_or(0), static_cast<std::uint64_t>(ended_at)));
        // The cap keeps started_at from going below zero: with ended_at 10000 a duration of 4000
        // starts at 6000, and one of 12000 is cut to 10000 and starts at 0.
        rows.push_back({.cast_id = owner.cast_id,
                        .duration_ms = duration,
                        .ended_at = ended_at,
                        .file_path = recorder::outputs::file_location(*file),
                        .id = shared_lib::utils::rand::random_id(),
                        .started_at = ended_at - duration,
                        .studio_id = owner.studio_id,
                        .team_id = owner.team_id,
                        .title = owner.title});
    }
    return rows;
}

// Rows are inserted one statement at a time. The first failure ends the loop with its error, and
// rows inserted before it are not taken back here.
AppResult<std::size_t> add_rows(const webview::plugins::SqlOptions& database, std::span<const RecordingRow> rows) {
    std::size_t added = 0;
    const auto optional_value = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(); };
    for (const auto& row : rows) {
        // Bound by position: nine column values in the order of the statement, then file_path
        // again for the NOT EXISTS test.
        const std::vector<nlohmann::json> values{optional_value(row.cast_id),
                                                 row.duration_ms,
                                                 row.ended_at,
                                                 row.file_path,
                                                 row.id,
                                                 optional_value(row.started_at),
                                                 row.studio_id,
                                                 row.team_id,
                                                 optional_value(row.title),
                                                 row.file_path};
        auto changed =
            webview::plugins::execute_once(database, std::string(context::kDatabase), kInsertUnlessListed, values);
        if (!changed) return std::unexpected(std::move(changed.error()));
        // Zero for a path that is listed already, so the sum counts new rows; calling again with
        // the same paths adds nothing.
        added += static_cast<std::size_t>(*changed);
    }
    return added;
}

// The returned check owns its copy of the options and reads the table when called, so it sees rows
// added since it was made. An empty result accepts the file, an error text refuses it.
webview::plugins::RemoveCheck listed_file_check(webview::plugins::SqlOptions database) {
    return [database = std::move(database)](const std::filesystem::path& file) -> std::expected<void, std::string> {
        const auto refused = [&] { return std::unexpected("not a listed recording: " + file.string()); };
        std::error_code ec;
        // symlink_status does not follow links, so a link is refused even when it points to a
        // listed file, as are folders and missing files.
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) return refused();
        auto rows = webview::plugins::select_once(database, std::string(context::kDatabase),
                                                  "SELECT file_path FROM recordings", {});
        if (!rows) return std::unexpected(rows.error().message());
        // A row names the file as the recorder wrote it; the page's path has
        // its links resolved.
        for (const auto& row : *rows) {
            const auto listed = row.find("file_path");
            if (listed == row.end() || !listed->is_string()) continue;
            std::error_code unresolved;
            // With /videos linking to /data/v, a row of /videos/a.mp4 resolves to /data/v/a.mp4
            // and matches. The error_code form makes an unresolvable row count as no match instead
            // of throwing.
            const auto path = std::filesystem::weakly_canonical(listed->get<std::string>(), unresolved);
            if (!unresolved && path == file) return {};
        }
        return refused();
    };
}

// The arguments are taken by value, as the coroutine uses them after its suspensions, when a
// caller's temporaries may be gone.
asio::awaitable<AppResult<RecordingOwner>> ask_owner(shared_lib::http::Client client, std::string base_url,
                                                     std::string auth_token, std::optional<std::string> joined_studio) {
    const shared_lib::http::HeaderMap headers{{"Authorization", "Bearer " + auth_token}};
    auto team = co_await get_json<Team>(client, base_url + "/api/team", headers);
    if (!team) co_return std::unexpected(std::move(team.error()));
    // Checked before the id becomes part of team_path, which the later requests build on.
    if (auto checked = check_identifier("team", team->id); !checked) co_return std::unexpected(checked.error());
    RecordingOwner owner{.team_id = team->id, .studio_id = {}, .cast_id = {}, .title = {}};
    const std::string team_path = base_url + "/api/teams/" + team->id;

    if (team->selected_cast_id) {
        auto upcoming = co_await get_json<Casts>(client, team_path + "/casts?ended=false", headers);
        if (!upcoming) co_return std::unexpected(std::move(upcoming.error()));
        // A selected cast that is not among those returned leaves cast_id and title unset; the
        // recording is still listed.
        const auto cast = std::ranges::find(upcoming->casts, *team->selected_cast_id, &Cast::id);
        if (cast != upcoming->casts.end()) {
            owner.cast_id = cast->id;
            owner.title = first_title(*cast);
        }
    }

    // A joined studio wins over the team's own and saves the last request.
    if (joined_studio) {
        owner.studio_id = std::move(*joined_studio);
        co_return owner;
    }
    auto studios = co_await get_json<Studios>(client, team_path + "/studios", headers);
    if (!studios) co_return std::unexpected(std::move(studios.error()));
    if (studios->studios.empty()) {
        co_return std::unexpected(create_generic_error(ErrorCode::NotFound, "The team has no studio"));
    }
    owner.studio_id = studios->studios.front().id;
    co_return owner;
}

asio::awaitable<void> list_finished(ListSettings settings, std::vector<recorder::OutputDetails> completed) {
    using namespace asio::experimental::awaitable_operators;
    // Taken before the first suspension, so waiting for the service does not move the end time.
    const auto ended_at = now_ms();
    // Without a finished file nothing is asked, and a missing token or database is not reported.
    if (std::ranges::none_of(completed, finished_file)) co_return;
    const auto cannot = [](const shared_lib::AppError& why) {
        shared_lib::logging::error(kLogTarget, "Cannot list the finished recording: {}", why.display());
    };
    if (!settings.auth_token) co_return cannot(settings.auth_token.error());
    if (!settings.database) co_return cannot(settings.database.error());
    shared_lib::http::Client client(shared_lib::http::ClientConfig{.attempts = 2, .base = 250, .max = 1000},
                                    shared_lib::http::TransportOptions{.ca_file = settings.ca_file});
    // One limit for the whole of ask_owner, repeats of a request included, not one for each
    // request.
    asio::steady_timer limit(co_await asio::this_coro::executor, settings.ask_limit);
    // The first operand to finish cancels the other: index 0 is ask_owner, 1 the timer. An error
    // from ask_owner is a returned value, not an exception, so it ends the wait at once.
    auto asked = co_await (ask_owner(client, settings.base_url, *settings.auth_token, settings.joined_studio) ||
                           limit.async_wait(asio::use_awaitable));
    if (asked.index() == 1) {
        co_return cannot(create_generic_error(ErrorCode::Error, "The service did not answer in time"));
    }
    auto owner = std::get<0>(std::move(asked));
    if (!owner) co_return cannot(owner.error());
    const auto rows = finished_rows(completed, *owner, ended_at);
    auto added = add_rows(*settings.database, rows);
    if (!added) {
        shared_lib::logging::error(kLogTarget, "Insert recording: {}", added.error().display());
        co_return;
    }
    // The first number is lower than rows.size() when some paths were listed before, for example 1
    // of 2.
    shared_lib::logging::info(kLogTarget, "Listed {} finished recording(s) of {}", *added, rows.size());
}

}  // namespace app::recordings
