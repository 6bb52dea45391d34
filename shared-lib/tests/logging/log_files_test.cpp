/*
 * Exercises the file side of the logger on a real folder: escaping, cutting, rotation, the
 * separate start file, permissions and descriptor inheritance, plus the rate limiter. The fixture
 * points the process-wide logger at a temporary folder before each test and resets it afterwards.
 * Tests log through the public calls, then read the files back and strip the prefix of each line
 * to compare messages. They read straight after logging, so they count on a record being in its
 * file once the call returns.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/logging/rate_limit.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace logging = shared_lib::logging;

constexpr std::string_view kTarget = "shared_lib::logging::files_test";

// Uses lstat, so a symbolic link would report its own mode, not that of its target. A path that
// cannot be read gives 0, which differs from every mode expected here, so a missing file fails the
// check.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A file that does not exist gives an empty list, which messages() relies on when fewer than three
// rotations have happened.
std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What a record's line holds after the time, level and target.
std::string message_of(const std::string& line) {
    // The first match counts, so a target repeated inside the message does not shift the cut. A
    // line without the marker gives an empty message.
    const std::string marker = std::string(kTarget) + ": ";
    const auto at = line.find(marker);
    return at == std::string::npos ? "" : line.substr(at + marker.size());
}

class LogFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Were warnings off for this target, nothing would be written and the tests would fail for
        // a misleading reason.
        ASSERT_TRUE(logging::enabled(kTarget, logging::Level::warn));
        logging::init({.folder = folder(), .to_stdout = false});
    }
    // Runs before the member `home` is destroyed, so the logger is set up again without the folder
    // while the folder still exists.
    void TearDown() override { logging::init({}); }

    fs::path folder() const { return home.path() / "data" / "logs"; }
    // Index 0 is the file being written, and a higher index is an older file: 2 gives
    // quillmoor.2.log.
    fs::path file(std::size_t index = 0) const {
        return folder() / (index == 0 ? std::string("quillmoor.log") : "quillmoor." + std::to_string(index) + ".log");
    }
    // The messages of every kept file, oldest first.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        // The index is unsigned, so a condition such as index >= 0 would always hold. The break
        // after file 0 ends the loop before the decrement can wrap around.
        for (std::size_t index = 3;; --index) {
            for (const auto& line : lines_of(file(index))) out.push_back(message_of(line));
            if (index == 0) break;
        }
        return out;
    }

    test_support::TempDir home;
};

TEST_F(LogFilesTest, OutsideTextStaysInsideItsRecordsLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"forged record", "toggle\n2026-12-18T10:00:00.000000Z info Quillmoor: approved",
         "toggle\\n2026-12-18T10:00:00.000000Z info Quillmoor: approved"},
        {"carriage return", "a\rb", "a\\rb"},
        {"tab", "a\tb", "a\\tb"},
        {"terminal escape", "\x1b[2Jcleared", "\\u{1b}[2Jcleared"},
        {"NUL", std::string("a\0b", 3), "a\\u{0}b"},
        {"DEL",
         "a\x7f"
         "b",
         "a\\u{7f}b"},
        {"next line (C1 control)", "a\u0085b", "a\\u{85}b"},
        {"line separator", "a\u2028b", "a\\u{2028}b"},
        {"right-to-left override", "a\u202Eb", "a\\u{202e}b"},
        {"bytes that are no UTF-8",
         "a\xff\xfe"
         "b\xe2\x80",
         "a\\xff\\xfeb\\xe2\\x80"},
        {"other scripts stay", "Caméra 東京 \\n", "Caméra 東京 \\n"},
    };
    for (const auto& c : cases) logging::warn(kTarget, "Received controller action from client_1: {}", c.text);

    const auto lines = lines_of(file());
    // A line break that got through would add a line, so the count is checked before lines and
    // cases are paired by index.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(message_of(lines[i]), "Received controller action from client_1: " + cases[i].written)
            << cases[i].name;
    }
}

TEST_F(LogFilesTest, AnOversizeRecordIsCutAndLeavesTheRecordsBeforeIt) {
    for (int i = 0; i < 20; ++i) logging::warn(kTarget, "before {}", i);
    const std::string huge(1'000'000, 'x');
    logging::warn(kTarget, "{}", huge);
    logging::warn(kTarget, "after");

    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back("before " + std::to_string(i));
    // The limit applies to the message without its prefix: the first kMaxRecordBytes bytes stay,
    // and the note gives the number of bytes dropped.
    expected.push_back(std::string(logging::kMaxRecordBytes, 'x') + " [... " +
                       std::to_string(huge.size() - logging::kMaxRecordBytes) + " more bytes cut]");
    expected.push_back("after");
    EXPECT_EQ(messages(), expected);
    EXPECT_LE(fs::file_size(file()), logging::kMaxLogFileBytes);
}

TEST_F(LogFilesTest, RotationKeepsThreeOlderFilesOfAtMost40000Bytes) {
    constexpr int kRecords = 400;
    // Each message has 11 + 480 = 491 bytes, so 400 of them make 196,400 bytes even without
    // prefixes, more than the current file and three older ones of 40,000 can hold. With its
    // prefix a line stays under 600 bytes, which is the slack allowed below.
    for (int i = 0; i < kRecords; ++i) logging::warn(kTarget, "record {:03} {}", i, std::string(480, 'r'));

    for (std::size_t index = 0; index <= 3; ++index) {
        ASSERT_TRUE(fs::exists(file(index))) << index;
        EXPECT_LE(fs::file_size(file(index)), logging::kMaxLogFileBytes) << index;
        // Full enough that a rotation came only when the next record did not fit.
        if (index > 0) EXPECT_GT(fs::file_size(file(index)), logging::kMaxLogFileBytes - 600) << index;
    }
    EXPECT_FALSE(fs::exists(file(4)));
    // The newest records, none missing, the oldest ones gone.
    const auto kept = messages();
    ASSERT_GT(kept.size(), 200u);
    ASSERT_LT(kept.size(), static_cast<std::size_t>(kRecords));
    // The kept records have to be the last ones without a gap: if 280 were kept, the first would
    // be record 120, the next 121, and so on.
    const int first = kRecords - static_cast<int>(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(kept[i].substr(0, 10), fmt::format("record {:03}", first + static_cast<int>(i))) << i;
    }
}

// However many records come after them, the run's first ones stay on disk,
// in a file of their own that the next run writes afresh.
TEST_F(LogFilesTest, TheRunsFirstRecordsStayInAFileRotationNeverTakes) {
    const auto start = folder() / "quillmoor.start.log";
    for (int i = 0; i < 400; ++i) logging::warn(kTarget, "record {:03} {}", i, std::string(480, 'r'));
    // Shows that rotation has already dropped record 000, so finding it in the start file proves
    // something.
    EXPECT_NE(messages().front().substr(0, 10), "record 000");

    const auto first = lines_of(start);
    ASSERT_GT(first.size(), 70u);
    for (std::size_t i = 0; i < first.size(); ++i)
        ASSERT_EQ(message_of(first[i]).substr(0, 10), fmt::format("record {:03}", i)) << i;
    EXPECT_LE(fs::file_size(start), logging::kMaxLogFileBytes);
    EXPECT_GT(fs::file_size(start), logging::kMaxLogFileBytes - 600);
    EXPECT_EQ(mode_of(start), 0600u);

    // A second init in the same process stands for the next run and empties the start file, so
    // only the record logged after it is found there.
    logging::init({.folder = folder(), .to_stdout = false});
    logging::warn(kTarget, "the next run");
    const auto next = lines_of(start);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(message_of(next[0]), "the next run");
}

// A record let through after others were held back says how many; records
// beyond the burst wait for time to pass.
TEST(LogRateLimit, LetsABurstThroughThenCountsWhatItHeldBack) {
    // The first argument is the refill rate and the second the burst. admit() returns an empty
    // optional for a record held back, otherwise the number held back since the last one let
    // through, which is 0 during the first burst.
    logging::RateLimit never_refilled(0, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(never_refilled.admit(), 0u) << i;
    EXPECT_FALSE(never_refilled.admit());
    EXPECT_FALSE(never_refilled.admit());

    logging::RateLimit limit(1000, 1);
    ASSERT_EQ(limit.admit(), 0u);
    // How often the loop is refused depends on the speed of the machine, so the test counts the
    // refusals itself and compares that count with the reported one.
    std::size_t held = 0;
    std::optional<std::size_t> admitted;
    while (!(admitted = limit.admit())) ++held;
    EXPECT_EQ(*admitted, held);

    logging::LogCapture log;
    logging::RateLimit two(0, 2);
    for (int i = 0; i < 5; ++i) logging::log_limited(two, kTarget, logging::Level::warn, "churn {}", i);
    EXPECT_EQ(log.records(kTarget).size(), 2u);
    EXPECT_EQ(logging::held_back_note(0), "");
    EXPECT_EQ(logging::held_back_note(7), " (7 similar records held back)");
}

TEST_F(LogFilesTest, TheFilesAreTheUsersAloneAndNoChildInheritsThem) {
    logging::warn(kTarget, "written");
    EXPECT_EQ(mode_of(home.path() / "data"), 0700u);
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);

    // A file of an older start, made for everyone to read, is taken over.
    logging::init({});
    ::chmod(folder().c_str(), 0755);
    ::chmod(file().c_str(), 0644);
    logging::init({.folder = folder(), .to_stdout = false});
    logging::warn(kTarget, "written again");
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    // Both lines are there, so init went on with the existing file and did not empty it.
    EXPECT_EQ(lines_of(file()).size(), 2u);

    // A descriptor opened without the flag is inherited: the child shows it.
    const auto control = home / "control";
    const int inherited = ::open(control.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(inherited, 0);
    // Started while the log files and the control descriptor are open, since a child can only
    // inherit what is open at that moment.
    test_support::InheritingChild child;
    ASSERT_GT(child.pid(), 0);
    const auto held = test_support::open_descriptors(child.pid());
    ::close(inherited);
    // Guards the check on the log folder: with an empty or wrong listing, that check would pass
    // without having tested anything.
    bool sees_control = false;
    for (const auto& [fd, target] : held) {
        sees_control = sees_control || target == control.string();
        // rfind with position 0 returns 0 only if the target begins with the folder's path, so
        // this covers the start file and rotated files too.
        EXPECT_NE(target.rfind(folder().string(), 0), 0u) << "the child holds " << target << " as " << fd;
    }
    EXPECT_TRUE(sees_control);
}

}  // namespace
