/*
 * Checks how finished recorder outputs become rows of the recordings table, how those rows reach
 * the SQLite file, and how the owner written into them is found over HTTP. The table tests pass
 * the result of finished_rows to add_rows, then read the file back through their own read-only
 * connection, so they see what is on disk and not just what the writer reports. The owner tests
 * run ask_owner against a scripted server that holds canned answers for each case.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/context/database.hpp"
#include "app/recordings.hpp"
#include "http/scripted_server.hpp"
#include "support/block_on.hpp"
#include "support/temp_dir.hpp"

namespace app::recordings {
namespace {

using recorder::OutputDetails;
using recorder::outputs::FileOutput;
using recorder::outputs::OutputState;
using recorder::outputs::RtmpOutput;
using shared_lib::http::testing::RecordedRequest;
using shared_lib::http::testing::ScriptedReply;
using shared_lib::http::testing::ScriptedServer;

// The name serves as both output id and file name, so "a.mp4" is expected back as
// "/home/u/Movies/a.mp4". An empty duration stands for a length that is not known.
OutputDetails file_output(std::string name, OutputState state, std::optional<std::uint64_t> duration_ms) {
    return {.id = name, .output = FileOutput{"/home/u/Movies", name, duration_ms}, .state = state};
}

const RecordingOwner kOwner{.team_id = "team1", .studio_id = "studio1", .cast_id = "cast1", .title = "Evening show"};

TEST(RecordingRows, OnlyFinishedFilesBecomeRowsStartedTheirLengthBeforeTheEnd) {
    const std::vector<OutputDetails> completed{
        file_output("a.mp4", OutputState::Ended, 4'000),
        {.id = "feed", .output = RtmpOutput{"rtmp://127.0.0.1/live/key"}, .state = OutputState::Ended},
        // Never started: no recording was made.
        file_output("b.mp4", OutputState::Inactive, std::nullopt),
        // Finished, but its length could not be measured.
        file_output("c.mp4", OutputState::Ended, std::nullopt),
    };
    // The end time is passed in, so the expected start is plain arithmetic: 1'000'000 - 4'000 =
    // 996'000 for a.mp4.
    const auto rows = finished_rows(completed, kOwner, 1'000'000);
    // The stream has ended but leaves no file, and b.mp4 never ran, so two of the four outputs
    // remain. This must be an ASSERT because the rows are indexed below.
    ASSERT_EQ(rows.size(), 2u);
    const auto expect_row = [](const RecordingRow& row, std::string path, std::int64_t duration) {
        EXPECT_EQ(row.file_path, path);
        EXPECT_EQ(row.duration_ms, duration);
        EXPECT_EQ(row.ended_at, 1'000'000);
        EXPECT_EQ(row.started_at, 1'000'000 - duration);
        EXPECT_EQ(row.team_id, "team1");
        EXPECT_EQ(row.studio_id, "studio1");
        EXPECT_EQ(row.cast_id, "cast1");
        EXPECT_EQ(row.title, "Evening show");
        EXPECT_EQ(row.id.size(), 24u);
    };
    expect_row(rows[0], "/home/u/Movies/a.mp4", 4'000);
    // An unmeasured length is stored as 0, which makes the start equal to the end.
    expect_row(rows[1], "/home/u/Movies/c.mp4", 0);
    EXPECT_NE(rows[0].id, rows[1].id);
}

// The rows of the table as the interface's list reads them.
std::vector<nlohmann::json> listed(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    std::vector<nlohmann::json> rows;
    // Without the create flag a missing file is an error, so a test that looks in the wrong place
    // gets an empty list and no new database. SQLite can hand back a handle even when opening
    // fails, hence the close on that path too.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    // Newest first, with the id breaking ties; tests that index the result depend on this order.
    // If preparing fails, stmt stays null and the loop is skipped.
    sqlite3_prepare_v2(db, "SELECT * FROM recordings ORDER BY started_at desc, id asc", -1, &stmt, nullptr);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        nlohmann::json row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const char* name = sqlite3_column_name(stmt, i);
            // SQLite types belong to the value, not the column, so the type is asked for in every
            // row. Text is copied into the JSON at once because its buffer is only good until the
            // next step.
            switch (sqlite3_column_type(stmt, i)) {
                case SQLITE_INTEGER: row[name] = sqlite3_column_int64(stmt, i); break;
                case SQLITE_NULL: row[name] = nullptr; break;
                default: row[name] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            }
        }
        rows.push_back(std::move(row));
    }
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

class RecordingsTable : public ::testing::Test {
protected:
    // Builds the options anew from the same home_, so repeated calls within a test reach the same
    // database.
    webview::plugins::SqlOptions database() const {
        return {.folder = home_ / "databases",
                .former_folder = home_ / "data",
                .migrations = {{std::string(context::kDatabase), context::database_migrations()}}};
    }
    // Has to match the file that add_rows writes for context::kDatabase in the folder given above.
    std::filesystem::path file() const { return home_ / "databases" / "app.db"; }

    test_support::TempDir home_;
};

TEST_F(RecordingsTable, ARowIsAddedOnceAndNotBesideTheInterfacesOwnRowOfTheSameFile) {
    const std::vector<OutputDetails> completed{file_output("a.mp4", OutputState::Ended, 4'000),
                                               file_output("b.mp4", OutputState::Ended, 2'000)};
    auto rows = finished_rows(completed, kOwner, 1'000'000);
    // Clears the optional fields so that the comparison below also proves they are stored as SQL
    // NULL.
    rows[1].cast_id.reset();
    rows[1].title.reset();
    // The interface listed the first file already, with its own insert.
    const auto interface_row = webview::plugins::execute_once(
        database(), std::string(context::kDatabase),
        "INSERT into recordings (cast_id, duration_ms, ended_at, file_path, id, started_at, studio_id, team_id, "
        "title) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {nullptr, 3'900, 999'950, "/home/u/Movies/a.mp4", "fromtheinterface", 996'000, "studio1", "team1", nullptr});
    ASSERT_TRUE(interface_row) << interface_row.error().display();

    auto added = add_rows(database(), rows);
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ(*added, 1u);
    // The same rows again add nothing, so repeating the call is harmless.
    EXPECT_EQ(add_rows(database(), rows).value(), 0u);
    const auto found = listed(file());
    ASSERT_EQ(found.size(), 2u) << nlohmann::json(found).dump();
    // The interface's row comes second because it started at 996'000, before the other's 1'000'000
    // - 2'000 = 998'000.
    EXPECT_EQ(found[1]["id"], "fromtheinterface");
    // Compares the whole object, so a column added to the table has to be added here as well.
    EXPECT_EQ(found[0], (nlohmann::json{{"cast_id", nullptr},
                                        {"duration_ms", 2'000},
                                        {"ended_at", 1'000'000},
                                        {"file_path", "/home/u/Movies/b.mp4"},
                                        {"id", rows[1].id},
                                        {"started_at", 998'000},
                                        {"studio_id", "studio1"},
                                        {"team_id", "team1"},
                                        {"title", nullptr}}));
}

TEST_F(RecordingsTable, TheListAnEarlierVersionKeptInTheDataFolderIsAddedToWhereItMovesTo) {
    // Only the former folder is made; the new one must come into being during the move.
    std::filesystem::create_directories(home_ / "data");
    const std::vector<webview::plugins::Migration> table = context::database_migrations();
    ASSERT_TRUE(webview::plugins::migrate_database(home_ / "data" / "app.db", table));
    const auto rows = finished_rows(std::vector{file_output("a.mp4", OutputState::Ended, 1'000)}, kOwner, 5'000);
    ASSERT_EQ(add_rows(database(), rows).value(), 1u);
    // The old file must be gone, which tells a move from a copy.
    EXPECT_FALSE(std::filesystem::exists(home_ / "data" / "app.db"));
    EXPECT_EQ(listed(file()).size(), 1u);
}

TEST_F(RecordingsTable, AFileThatIsNoDatabaseIsAnErrorAndStaysAsItWas) {
    std::filesystem::create_directories(home_ / "databases");
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // add_rows opens the file.
    std::ofstream(file()) << "not a database, but the user's bytes";
    const auto rows = finished_rows(std::vector{file_output("a.mp4", OutputState::Ended, 1'000)}, kOwner, 5'000);
    const auto added = add_rows(database(), rows);
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().display().find("file is not a database"), std::string::npos) << added.error().display();
    std::ifstream kept(file());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a database, but the user's bytes");
}

// The service's answers by path; anything else is not found.
ScriptedServer service(std::map<std::string, ScriptedReply> answers) {
    return ScriptedServer([answers = std::move(answers)](const RecordedRequest& request, std::size_t) {
        // Compares the full list of header values, so a missing, different or repeated token gets
        // a 401.
        if (request.header("Authorization") != std::vector<std::string>{"Bearer the-token"}) {
            return ScriptedReply{.status = 401, .body = R"({"message":"Unauthorized"})"};
        }
        // The target includes the query string, so a request for casts without "?ended=false" is
        // not found.
        const auto found = answers.find(request.target);
        return found == answers.end() ? ScriptedReply{.status = 404, .body = R"({"message":"Not found"})"}
                                      : found->second;
    });
}

// A set owner means success is expected and error goes unused. With no owner the call must fail,
// and error must be filled in, since an empty text is found in any message.
struct OwnerCase {
    const char* name;
    std::map<std::string, ScriptedReply> answers;
    std::optional<std::string> joined_studio;
    std::optional<RecordingOwner> owner;
    const char* error = "";
};

// GoogleTest finds this through the type's namespace and prints the case name in place of raw
// bytes.
void PrintTo(const OwnerCase& c, std::ostream* out) { *out << c.name; }

class RecordingOwnerTest : public ::testing::TestWithParam<OwnerCase> {};

// The wanted stream is second and its first feed has an empty title, so reaching "Evening show"
// takes a match by id and a skip past the empty title.
const ScriptedReply kUpcoming{.body = R"({"casts":[{"id":"other","feeds":[{"title":"Not this one"}]},
                          {"id":"cast1","status":"live","feeds":[{"title":""},{"title":"Evening show"}]}],
               "nextCursor":null})"};
const ScriptedReply kStudios{.body = R"({"studios":[{"id":"studio1","guestLinkId":"g"},{"id":"studio2"}]})"};

TEST_P(RecordingOwnerTest, IsAskedOfTheServiceAsTheInterfaceKnowsIt) {
    const auto& param = GetParam();
    const auto server = service(param.answers);
    // One attempt, so a failing answer ends the case instead of being asked for again.
    const shared_lib::http::Client client(shared_lib::http::ClientConfig{.attempts = 1});
    const auto owner =
        test_support::block_on_result(ask_owner(client, server.url(""), "the-token", param.joined_studio));
    if (param.owner) {
        ASSERT_TRUE(owner) << owner.error().display();
        EXPECT_EQ(owner->team_id, param.owner->team_id);
        EXPECT_EQ(owner->studio_id, param.owner->studio_id);
        EXPECT_EQ(owner->cast_id, param.owner->cast_id);
        EXPECT_EQ(owner->title, param.owner->title);
    } else {
        ASSERT_FALSE(owner);
        // A fragment of the message is enough, such as "404".
        EXPECT_NE(owner.error().display().find(param.error), std::string::npos) << owner.error().display();
    }
}

// Paths a case leaves out answer 404, so each map also shows which requests are needed: with a
// joined studio no studio list is given, and without a selected stream no casts. The stream "gone"
// is absent from kUpcoming, so the owner is still found but loses both cast and title. The id
// "../users/me" must be refused for its form, as the expected text is not that of a 404. Case
// names become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Service, RecordingOwnerTest,
    ::testing::Values(OwnerCase{"SelectedStreamAndJoinedStudio",
                                {{"/api/team",
                                  {.body = R"({"id":"team1","selectedCastId":"cast1","ownerUserId":"u"})"}},
                                 {"/api/teams/team1/casts?ended=false", kUpcoming}},
                                "joined",
                                RecordingOwner{"team1", "joined", "cast1", "Evening show"}},
                      OwnerCase{"NoSelectedStreamAndTheTeamsFirstStudio",
                                {{"/api/team", {.body = R"({"id":"team1","selectedCastId":null})"}},
                                 {"/api/teams/team1/studios", kStudios}},
                                std::nullopt,
                                RecordingOwner{"team1", "studio1", std::nullopt, std::nullopt}},
                      OwnerCase{"ASelectedStreamThatIsNoLongerUpcoming",
                                {{"/api/team", {.body = R"({"id":"team1","selectedCastId":"gone"})"}},
                                 {"/api/teams/team1/casts?ended=false", kUpcoming}},
                                "joined",
                                RecordingOwner{"team1", "joined", std::nullopt, std::nullopt}},
                      OwnerCase{"ATeamWithoutStudio",
                                {{"/api/team", {.body = R"({"id":"team1"})"}},
                                 {"/api/teams/team1/studios", {.body = R"({"studios":[]})"}}},
                                std::nullopt,
                                std::nullopt,
                                "The team has no studio"},
                      OwnerCase{"ATeamIdThatWouldNameAnotherPath",
                                {{"/api/team", {.body = R"({"id":"../users/me"})"}}},
                                "joined",
                                std::nullopt,
                                "The service named an invalid team"},
                      OwnerCase{"AnAnswerOfAnotherShape",
                                {{"/api/team", {.body = R"({"team":{"id":"team1"}})"}}},
                                "joined",
                                std::nullopt,
                                "missing field `id`"},
                      OwnerCase{"AServiceThatKnowsNoTeam", {}, "joined", std::nullopt, "404"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app::recordings
