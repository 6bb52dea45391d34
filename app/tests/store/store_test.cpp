/*
 * Runs the settings, audio engine and session models over real files in a temporary folder. Opened
 * stores are kept for the process and shared by path, so a change sits in memory until the
 * background saver or flush_all_stores writes it. A test that wants to see a new run calls
 * forget_open_stores and opens the model again, which makes it read what was stored. The session
 * tests use the user-only file, except the last, which needs a Secret Service and is skipped or
 * failed without one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/settings/app_settings.hpp"
#include "app/settings/audio_engine_settings.hpp"
#include "app/settings/session.hpp"
#include "app/store/model.hpp"
#include "shared_lib/logging/log.hpp"
#include "support/temp_dir.hpp"

namespace app::store {
namespace {

using app_settings::AppSettings;
using app_settings::AppSettingsV1;
using app_settings::ThemeModeV1;
using shared_lib::logging::Level;
using shared_lib::logging::LogCapture;

// A file that is missing or cannot be opened reads as an empty string, which lets callers poll for
// a file that is not written yet.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces earlier content. The stream is a temporary, so the text is flushed and the file closed
// before the next statement opens it. Missing folders are not created.
void write_file(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

class StoreTest : public ::testing::Test {
protected:
    // Runs before `dir` is destroyed, so the stores are dropped while their folder still exists,
    // and the next test starts with none open.
    void TearDown() override { forget_open_stores(); }
    test_support::TempDir dir;
};

TEST_F(StoreTest, FirstRunStoresTheDefaultAndWritesItPretty) {
    AppSettings settings(dir.path());
    EXPECT_EQ(settings.theme_mode(), ThemeModeV1::Dark);
    flush_all_stores();
    // The exact text fixes the layout: two-space indent, "themeMode" ahead of "version" and no
    // newline at the end.
    EXPECT_EQ(read_file(dir / "app_settings.json"),
              "{\n  \"versioned\": {\n    \"themeMode\": \"dark\",\n    \"version\": \"V1\"\n  }\n}");
}

TEST_F(StoreTest, AChangeIsSavedWithinTheDelayWithoutAFlush) {
    AppSettings settings(dir.path());
    {
        // Both changes are made under one lock, and the later one has to win: the file must end up
        // with "system", even if "light" were written first.
        auto lock = settings.model().get_lock();
        ASSERT_TRUE(lock);
        ASSERT_TRUE((*lock)->set_versioned({.theme_mode = ThemeModeV1::Light}));
        ASSERT_TRUE((*lock)->set_versioned({.theme_mode = ThemeModeV1::System}));
    }
    // The background saver writes it; wait for the file rather than a fixed time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (read_file(dir / "app_settings.json").find("system") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        // Reaching the deadline does not fail here; the loop just ends and the check below reports
        // the missing value.
        std::this_thread::yield();
    }
    EXPECT_NE(read_file(dir / "app_settings.json").find("\"system\""), std::string::npos);
}

// One stored record and what reading it should give: the mode, whether one warning is logged, and
// whether the file is rewritten. An empty `error` skips the check for a log text.
struct StoredCase {
    const char* name;
    const char* stored;  // the value under "versioned"
    ThemeModeV1 expected;
    bool warned;
    bool repaired;  // replaced by the default
    const char* error;
};

class StoredRecord : public StoreTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredRecord, ReadsRepairsOrKeeps) {
    const auto& c = GetParam();
    // Written without spaces on purpose of comparison: a save is pretty-printed, so even storing
    // an equal value again would change the file's text.
    const std::string original = std::string("{\"versioned\":") + c.stored + "}";
    write_file(dir / "app_settings.json", original);
    // Capturing starts before the model is built, so warnings count whether they come from opening
    // or from reading.
    LogCapture log;
    AppSettings settings(dir.path());
    EXPECT_EQ(settings.theme_mode(), c.expected);
    const auto warnings = log.records(kLogTarget, Level::warn);
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    // EXPECT_EQ does not end the test, so the list may be empty here and indexing it would read
    // past its end.
    if (c.warned && !warnings.empty()) {
        EXPECT_TRUE(warnings[0].message.starts_with("Non-fatal: app_settings failed to deserialize: "));
    }
    if (*c.error) {
        EXPECT_TRUE(log.contains(c.error)) << c.error;
    }
    flush_all_stores();
    if (c.repaired) {
        // The space after the colon appears only in saved text, so the compact original cannot
        // satisfy this check.
        EXPECT_NE(read_file(dir / "app_settings.json").find("\"version\": \"V1\""), std::string::npos);
    } else {
        EXPECT_EQ(read_file(dir / "app_settings.json"), original);
    }
}

// A wrong or absent version only warns: "V2" with readable keys still gives System and leaves the
// file as it was. A mode may also be written as a map, {"light":null} reading as Light without a
// warning. Only a value that cannot be read at all, such as "blue" or an array, gives way to the
// default Dark and is overwritten.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredRecord,
    ::testing::Values(
        StoredCase{"V1", R"({"themeMode":"light","version":"V1"})", ThemeModeV1::Light, false, false, ""},
        StoredCase{"LaterVersionKeysUsed", R"({"themeMode":"system","version":"V2"})", ThemeModeV1::System, true, false,
                   ""},
        StoredCase{"NoVersion", R"({"themeMode":"light"})", ThemeModeV1::Light, true, false, ""},
        StoredCase{"MapFormOfTheMode", R"({"themeMode":{"light":null},"version":"V1"})", ThemeModeV1::Light, false,
                   false, ""},
        StoredCase{
            "UnknownMode", R"({"themeMode":"blue","version":"V1"})", ThemeModeV1::Dark, true, true,
            "app_settings failed to deserialize: unknown variant `blue`, expected one of `light`, `dark`, `system`"},
        StoredCase{"WrongType", R"([1,2])", ThemeModeV1::Dark, true, true, "app_settings failed to deserialize"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, ContentThatIsNotJsonIsMovedAsideNotLost) {
    write_file(dir / "app_settings.json", "{not json");
    AppSettings settings(dir.path());
    EXPECT_EQ(settings.theme_mode(), ThemeModeV1::Dark);
    flush_all_stores();
    // The bytes are kept as they were under the added suffix, while the usual name gets a fresh
    // file with the default.
    EXPECT_EQ(read_file(dir / "app_settings.json.unreadable"), "{not json");
    EXPECT_NE(read_file(dir / "app_settings.json").find("\"dark\""), std::string::npos);
}

TEST_F(StoreTest, AFailedSaveIsReportedAndTriedAgain) {
    // A data directory below a plain file cannot be created.
    write_file(dir / "blocker", "");
    const auto data = dir / "blocker" / "data";
    // Opening does not fail on the impossible path; the model works from memory and the trouble
    // shows only at the flush.
    AppSettings settings(data);
    LogCapture log;
    EXPECT_EQ(settings.theme_mode(), ThemeModeV1::Dark);
    flush_all_stores();
    EXPECT_TRUE(log.contains("failed to save store " + (data / "app_settings.json").string() + " with error "));
    std::filesystem::remove(dir / "blocker");
    // Nothing was changed since the failed flush, so the store must still count as unsaved. This
    // save also has to create both folders, "blocker" and "data".
    flush_all_stores();
    EXPECT_NE(read_file(data / "app_settings.json").find("\"dark\""), std::string::npos);
}

TEST_F(StoreTest, ModelsOnOneFileShareTheStore) {
    AppSettings first(dir.path());
    AppSettings second(dir.path());
    {
        auto lock = first.model().get_lock();
        ASSERT_TRUE(lock);
        ASSERT_TRUE((*lock)->set_versioned({.theme_mode = ThemeModeV1::Light}));
    }
    // No flush lies between the write and this read: the second model sees the value through the
    // shared store, not through the file.
    EXPECT_EQ(second.theme_mode(), ThemeModeV1::Light);
}

TEST_F(StoreTest, UnresolvableDirectoryFallsBackToMemory) {
    LogCapture log;
    // The directory is passed as an error instead of a path; its message ends up in the fallback
    // warning.
    const DataDir missing = std::unexpected(
        shared_lib::errors::application::create_generic_error(shared_lib::ErrorCode::NotFound, "no home directory"));
    AppSettings settings(missing);
    EXPECT_EQ(log.count("Falling back to memory store: no home directory"), 1u);
    {
        auto lock = settings.model().get_lock();
        ASSERT_TRUE(lock);
        ASSERT_TRUE((*lock)->set_versioned({.theme_mode = ThemeModeV1::Light}));
    }
    // The change holds for as long as this model is used, though no file backs it.
    EXPECT_EQ(settings.theme_mode(), ThemeModeV1::Light);
    // A second model shares nothing with the first.
    EXPECT_EQ(AppSettings(missing).theme_mode(), ThemeModeV1::Dark);
}

TEST_F(StoreTest, APoisonedLockIsRefused) {
    AppSettings settings(dir.path());
    try {
        auto lock = settings.model().get_lock();
        ASSERT_TRUE(lock);
        // Thrown while `lock` is alive, so the lock is released by unwinding, and that is what
        // poisons it. A normal end of the scope would leave it usable.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {}
    auto again = settings.model().get_lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Failed to get store mutex lock");
    // Reading the mode still gives an answer instead of passing on the lock error.
    EXPECT_EQ(settings.theme_mode(), ThemeModeV1::Dark);
}

TEST_F(StoreTest, MonitoredSetCollapsesDuplicatesAndRepairsAMissingKey) {
    using audio_engine_settings::AudioEngineSettings;
    write_file(dir / "audio_engine_settings.json",
               R"({"versioned":{"monitoredSourceIds":["a","b","a"],"version":"V1"}})");
    AudioEngineSettings settings(dir.path(), {});
    // The stored list "a", "b", "a" comes back as the set of "a" and "b".
    EXPECT_EQ(settings.get_monitor_source_ids().value(), (std::set<std::string>{"a", "b"}));
    // Must come before the file is replaced and reopened: a store still open under this path would
    // be shared with the next model, and the new content would not be read.
    forget_open_stores();
    write_file(dir / "audio_engine_settings.json", R"({"versioned":{"version":"V1"}})");
    AudioEngineSettings repaired(dir.path(), {});
    EXPECT_TRUE(repaired.get_monitor_source_ids().value().empty());
}

// The fixed result guards ids already in use: a change to the derivation would give a user with
// the same key another client id. An empty key is accepted and still gives 24 characters.
TEST(DeriveId, KnownValues) {
    EXPECT_EQ(session::derive_id_from_key("abc"), "SnEufWLToa0iU7u41iNaKM6L");
    EXPECT_EQ(session::derive_id_from_key("").size(), 24u);
}

class SessionTest : public StoreTest {
protected:
    // Names the file backend outright, so these tests do not depend on a keyring being present on
    // the machine.
    std::shared_ptr<Store> open() { return session::session_store(dir.path(), SecretBackend::UserOnlyFile); }
};

// The client id is derived from the stored key alone, so it survives a restart. The session id is
// derived from the key followed by a salt, and the salt is new for each run, so the session id
// changes with it.
TEST_F(SessionTest, KeyIsKeptAcrossRunsAndTheSaltIsNot) {
    session::Session first(open());
    const auto ids = first.client_ids();
    EXPECT_EQ(ids.client_id_private_key.size(), 32u);
    EXPECT_EQ(ids.client_session_id_salt.size(), 16u);
    EXPECT_EQ(ids.client_id, session::derive_id_from_key(ids.client_id_private_key));
    EXPECT_EQ(ids.client_session_id,
              session::derive_id_from_key(ids.client_id_private_key + ids.client_session_id_salt));
    // Stands for the end of the first run: the second session has to get its key from the file.
    forget_open_stores();

    struct stat info {};
    ASSERT_EQ(::stat((dir / "session.protected.json").c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600);

    session::Session second(open());
    EXPECT_EQ(second.client_ids().client_id, ids.client_id);
    EXPECT_NE(second.client_ids().client_session_id, ids.client_session_id);
}

TEST_F(SessionTest, TokenSetAndRemoved) {
    session::Session session(open());
    const auto ids = session.client_ids();
    // Having no token is a plain empty result here, whereas auth_token below turns the same
    // situation into an error.
    EXPECT_EQ(session.stored_auth_token().value(), std::nullopt);
    ASSERT_TRUE(session.set_auth_token("token-1"));
    EXPECT_EQ(session.auth_token().value(), "token-1");
    ASSERT_TRUE(session.set_auth_token(std::nullopt));
    auto missing = session.auth_token();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Missing auth token");
    EXPECT_EQ(session.client_ids().client_id_private_key, ids.client_id_private_key);
    flush_all_stores();
    // Removal takes the member out of the record; a stored null would still leave its name in the
    // file.
    EXPECT_EQ(read_file(dir / "session.protected.json").find("authToken"), std::string::npos);
}

TEST_F(SessionTest, AnUnreadableRecordIsLoggedAndKept) {
    // The record is valid JSON, but the key is a number where text is expected, so it fails at
    // reading the record, not at parsing the file.
    write_file(dir / "session.protected.json", R"({"versioned":{"clientIdPrivateKey":7,"version":"V1"}})");
    LogCapture log;
    // Opened separately from the session so that the test can look at the store's other entries
    // afterwards.
    auto store = open();
    session::Session session(store);
    EXPECT_TRUE(log.contains("session: the stored record could not be read; it is kept under \"unreadable\""));
    EXPECT_EQ(store->get_value("unreadable").value(),
              nlohmann::json::parse(R"({"clientIdPrivateKey":7,"version":"V1"})"));
    // The session goes on with a newly made key, so the client id differs from the one the old
    // record stood for.
    EXPECT_EQ(session.client_ids().client_id_private_key.size(), 32u);
}

TEST_F(SessionTest, AnEarlierSessionFileIsTakenOverAndDeleted) {
    // A key of the usual 32 characters, all printable, so it can be put into the JSON text without
    // escaping.
    const std::string key(32, 'k');
    write_file(dir / "session.json",
               R"({"versioned":{"clientIdPrivateKey":")" + key + R"(","authToken":"t","version":"V1"}})");
    session::Session session(open());
    EXPECT_EQ(session.client_ids().client_id_private_key, key);
    EXPECT_EQ(session.auth_token().value(), "t");
    EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
    // No flush is called before this: once the old file is gone the key must already be on disk,
    // or a crash could lose it.
    EXPECT_NE(read_file(dir / "session.protected.json").find(key), std::string::npos);
}

TEST_F(SessionTest, TheUserOnlyFileIsAnnouncedOnce) {
    // Earlier tests of this process may have announced it already: the count
    // is over a second store of another name.
    LogCapture log;
    auto first = open_protected_store("first", dir.path(), SecretBackend::UserOnlyFile);
    auto second = open_protected_store("second", dir.path(), SecretBackend::UserOnlyFile);
    ASSERT_TRUE(first && second);
    std::size_t warnings = 0;
    // Each matching record adds one, since the comparison yields true or false.
    for (const auto& record : log.records(kLogTarget, Level::warn))
        warnings += record.message.starts_with("No Secret Service answers");
    // Zero is right when the announcement was used up earlier; two would mean that it is made per
    // store.
    EXPECT_LE(warnings, 1u);
}

// Runs for real under app/tests/with_secret_service.sh (the CTest case
// AppSecretService), which gives it a private bus and keyring.
TEST(ProtectedStoreSecretService, KeepsTheSessionInTheKeyringAndTakesOverTheOldFile) {
    if (!std::getenv("QUILLMOOR_TEST_SECRET_SERVICE")) {
        // In CI a skip could pass unnoticed, so there the missing service is a failure; elsewhere
        // the test is skipped.
        if (std::getenv("CI")) FAIL() << "needs the private Secret Service: run it as the CTest case AppSecretService";
        GTEST_SKIP() << "needs the private Secret Service of AppSecretService";
    }
    test_support::TempDir dir;
    const std::string key(32, 'q');
    write_file(dir / "session.json", R"({"versioned":{"clientIdPrivateKey":")" + key + R"(","version":"V1"}})");
    {
        auto opened = open_protected_store("session", dir.path(), SecretBackend::Automatic);
        ASSERT_TRUE(opened) << opened.error().message();
        session::Session session(*opened);
        EXPECT_EQ(session.client_ids().client_id_private_key, key);
        ASSERT_TRUE(session.set_auth_token("secret-token"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
    // Shows that the keyring was chosen: the fallback would have left this file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "session.protected.json"));
    forget_open_stores();
    // With the open stores forgotten and neither file present, the key and the token can only come
    // from the keyring. The key got there by the takeover, the token by a later change.
    session::Session again(session::session_store(dir.path(), SecretBackend::Automatic));
    EXPECT_EQ(again.client_ids().client_id_private_key, key);
    EXPECT_EQ(again.auth_token().value(), "secret-token");
}

}  // namespace
}  // namespace app::store
