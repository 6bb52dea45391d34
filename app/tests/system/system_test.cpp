/*
 * Checks the system readings the app shows its user: connection quality, CPU load, locale and time
 * zone. A round trip is an optional count of milliseconds, and an empty one stands for a failed
 * check all the way through: it grades as "disconnected", is written as null and is logged as a
 * failure. The pure functions are tested on fixed values, the round trip against a local HTTPS
 * server, and the periodic events through a whole application state. The locale and time zone
 * tests change the environment of the whole process, so they put back the LANG or TZ they found.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/system/system.hpp"
#include "http/scripted_server.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/logging/log.hpp"
#include "support/app_fixture.hpp"
#include "support/end_runtime.hpp"
#include "support/temp_dir.hpp"

namespace app::system {
namespace {

using shared_lib::http::testing::ScriptedReply;
using shared_lib::http::testing::ScriptedServer;
using shared_lib::http::testing::TestCertificate;
using namespace std::chrono_literals;

// The cases sit on both sides of each limit: 79 is still excellent and 80 already good, 199 is
// good and 200 poor. No value at all is a grade of its own, not a very slow connection.
TEST(Quality, Thresholds) {
    const std::pair<std::optional<std::uint64_t>, const char*> cases[] = {{0, "excellent"},
                                                                          {79, "excellent"},
                                                                          {80, "good"},
                                                                          {199, "good"},
                                                                          {200, "poor"},
                                                                          {5000, "poor"},
                                                                          {std::nullopt, "disconnected"}};
    for (const auto& [rtt, quality] : cases) EXPECT_EQ(to_string(quality_of(rtt)), quality);
}

// Whole numbers must keep their ".0": the integer 42 comes out as 42.0, so the field reads as a
// float whatever its value.
TEST(Payloads, AreWrittenWithShortestFloats) {
    EXPECT_EQ(network_strength_payload(42), R"({"quality":"excellent","rtt":42.0})");
    EXPECT_EQ(network_strength_payload(std::nullopt), R"({"quality":"disconnected","rtt":null})");
    EXPECT_EQ(cpu_usage_payload(25.0f), R"({"total":25.0})");
    EXPECT_EQ(cpu_usage_payload(0.5f), R"({"total":0.5})");
}

TEST(Locale, FromTheEnvironmentOrEnUs) {
    const char* saved = std::getenv("LANG");
    const std::string kept = saved ? saved : "";
    // Both variables take precedence over LANG in POSIX, so a value left in either could hide what
    // the test sets below.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "de_AT.UTF-8", 1);
    EXPECT_EQ(platform_locale(), "de-AT");
    setenv("LANG", "C", 1);
    EXPECT_EQ(platform_locale(), "en-US");
    unsetenv("LANG");
    EXPECT_EQ(platform_locale(), "en-US");
    if (saved) setenv("LANG", kept.c_str(), 1);
}

TEST(TimeZone, FollowsTz) {
    const char* saved = std::getenv("TZ");
    // A copy, because the pointer from getenv may no longer be valid once setenv changes the
    // variable.
    const std::string kept = saved ? saved : "";
    setenv("TZ", "UTC-3", 1);  // POSIX sign: three hours east
    EXPECT_EQ(timezone_offset_secs(), 3 * 3600);
    setenv("TZ", "UTC", 1);
    EXPECT_EQ(timezone_offset_secs(), 0);
    if (saved)
        setenv("TZ", kept.c_str(), 1);
    else
        unsetenv("TZ");
}

// What getrusage says of the same interval, in the meter's unit.
double rusage_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User and system time together, since the process is charged for both; the microsecond parts
    // are summed before scaling to seconds.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(CpuMeter, AgreesWithTheProcessAccounting) {
    CpuMeter meter;
    const double cpu_before = rusage_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    // The first sample opens the interval that the second one closes. The reference readings are
    // taken just outside the pair, so both measure nearly the same stretch.
    ASSERT_TRUE(meter.sample());
    const auto until = std::chrono::steady_clock::now() + 300ms;
    // Volatile, so that the increments are really carried out and the thread stays busy.
    volatile std::uint64_t spin = 0;
    while (std::chrono::steady_clock::now() < until) spin = spin + 1;
    const auto total = meter.sample();
    const double cpu = rusage_cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    ASSERT_TRUE(total);
    // A share of all processors, not of one: a thread busy for the full 300 ms on four processors
    // gives 0.3 / 0.3 * 100 / 4 = 25. The tolerance below is then 25 * 0.2 + 10 / 4 = 7.5.
    const double expected = cpu / wall * 100.0 / meter.processors();
    // A busy thread shows, whatever else the machine runs.
    EXPECT_GT(*total, 0.0f);
    // Clock ticks are 10 ms: allow a few of them over the 300 ms.
    EXPECT_NEAR(*total, expected, expected * 0.2 + 10.0 / meter.processors());
}

// A loopback HTTPS stand-in of the trace endpoint.
class NetworkCheckTest : public ::testing::Test {
protected:
    // Runs one check against a server that gives `reply`, and blocks until the result is there.
    // The server's own certificate is written out as the CA file before the check starts, so that
    // the TLS handshake can succeed.
    std::optional<std::uint64_t> measure(ScriptedReply reply, std::chrono::milliseconds timeout = 5000ms) {
        ScriptedServer server([reply](const auto&, std::size_t) { return reply; }, certificate);
        std::ofstream(ca.path() / "ca.pem") << certificate.cert_pem;
        NetworkCheck check{
            .host = "127.0.0.1:" + std::to_string(server.port()), .ca_file = ca.path() / "ca.pem", .timeout = timeout};
        auto runtime = shared_lib::async::Runtime::create(1);
        auto result = boost::asio::co_spawn(runtime->executor(), get_round_trip_time(check), boost::asio::use_future);
        auto rtt = result.get();
        // Copied out because the server ends with this call, while the tests look at the requests
        // afterwards.
        requests = server.requests();
        test_support::end_runtime(runtime);
        return rtt;
    }
    TestCertificate certificate = TestCertificate::for_loopback();
    test_support::TempDir ca;
    std::vector<shared_lib::http::testing::RecordedRequest> requests;
};

TEST_F(NetworkCheckTest, AnAnswerIsTimedAndTheRequestIsTheTrace) {
    const auto rtt = measure({.status = 200, .body = "fl=1", .content_type = "text/plain"});
    ASSERT_TRUE(rtt);
    // 5000 ms is the default time limit of `measure`, so a successful check has to stay below it.
    EXPECT_LT(*rtt, 5000u);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/cdn-cgi/trace");
    EXPECT_EQ(requests[0].header("User-Agent"), std::vector<std::string>{"DesktopApp/1.0"});
}

// The delay of 250 ms is a lower bound for the measured time and already past the limit of 200, so
// a slow machine cannot change the grade.
TEST_F(NetworkCheckTest, ADelayedAnswerIsPoor) {
    const auto rtt = measure({.status = 200, .body = "", .delay = 250ms});
    ASSERT_TRUE(rtt);
    EXPECT_GE(*rtt, 250u);
    EXPECT_EQ(quality_of(rtt), ConnectionQuality::Poor);
}

// An answer did arrive here, but its status makes the check count as failed, so no time is
// reported.
TEST_F(NetworkCheckTest, AnErrorStatusIsDisconnected) { EXPECT_EQ(measure({.status = 503}), std::nullopt); }

// A lasting condition is logged when it begins and when it ends, not at
// every check: an offline machine would log an error every ten seconds.
TEST(NetworkLogTest, LogsEachChangeOfWhatTheChecksFind) {
    constexpr std::optional<std::uint64_t> kFailed;
    // In the third case the failures begin at the second and the sixth check, which makes two, and
    // the 30 between them is the one recovery. A failure at the very first check is logged, a
    // success there is not.
    const struct {
        std::vector<std::optional<std::uint64_t>> checks;
        std::size_t failures;
        std::size_t recoveries;
    } cases[] = {
        {{kFailed, kFailed, kFailed, kFailed}, 1, 0},
        {{12, 14, 13}, 0, 0},
        {{12, kFailed, kFailed, 30, 31, kFailed}, 2, 1},
        {{kFailed, 250, kFailed, 40}, 2, 2},
    };
    for (const auto& c : cases) {
        // Each case gets a new capture and a new NetworkLog, because the log remembers the
        // previous outcome and would carry it into the next case.
        shared_lib::logging::LogCapture log;
        NetworkLog network;
        for (const auto& rtt : c.checks) network.note(rtt);
        std::size_t failures = 0;
        for (const auto& record : log.records())
            failures += record.message.find("Failed to measure round trip time") != std::string::npos;
        // Counts every info record under this target, so another info message logged there would
        // be taken for a recovery.
        const auto recoveries = log.records(kNetworkLogTarget, shared_lib::logging::Level::info).size();
        EXPECT_EQ(failures, c.failures) << testing::PrintToString(c.checks);
        EXPECT_EQ(recoveries, c.recoveries) << testing::PrintToString(c.checks);
    }
}

TEST_F(NetworkCheckTest, NoAnswerWithinTheTimeLimitIsDisconnected) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(measure({.never_answer = true}, 300ms), std::nullopt);
    // Wide enough for starting and ending the server and runtime, yet below the default limit of 5
    // s, so the 300 ms passed in must have taken effect.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

class RefreshTask : public app_test::AppFixture {};

TEST_F(RefreshTask, SendsCpuUsageAndNetworkStrengthUntilStopped) {
    // The engines' events share the sink; only the refresh task's count here.
    const auto refreshed = [this] {
        std::vector<app_test::Emitted> out;
        for (auto& e : emitted()) {
            if (e.event == "cpu_usage" || e.event == "network_strength") out.push_back(std::move(e));
        }
        return out;
    };
    auto state = build_state();
    ASSERT_TRUE(state);
    // Both timers are due at start: the first two events are one of each.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (refreshed().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // One snapshot for all checks below, as events may still be arriving. If the wait ran into its
    // deadline, the size check reports it.
    const auto first = refreshed();
    ASSERT_GE(first.size(), 2u);
    std::set<std::string> names{first[0].event, first[1].event};
    EXPECT_EQ(names, (std::set<std::string>{"cpu_usage", "network_strength"}));
    for (const auto& e : first) {
        if (e.event == "network_strength") {
            EXPECT_EQ(e.payload, R"({"quality":"disconnected","rtt":null})");
        }
        if (e.event == "cpu_usage") {
            EXPECT_TRUE(e.payload.starts_with(R"({"total":)")) << e.payload;
        }
    }
    app_test::tear_down(*state, *app);
    // Counted only after the teardown, so an event sent while it was still running is not held
    // against it.
    const auto after = refreshed().size();
    std::this_thread::sleep_for(1200ms);  // longer than a CPU period: nothing more may come
    EXPECT_EQ(refreshed().size(), after);
}

}  // namespace
}  // namespace app::system
