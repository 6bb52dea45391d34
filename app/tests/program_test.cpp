#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "app/context/configuration.hpp"
#include "http/scripted_server.hpp"
#include "recorder_fixture.hpp"
#include "shared_lib/utils/build_slowdown.hpp"
#include "support/child_processes.hpp"
#include "support/program.hpp"
#include "support/requirements.hpp"
#include "support/shared_pulse.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_server.hpp"

namespace {

using namespace std::chrono_literals;

// The program's own tear-down limit and then some; both stretch in a
// sanitizer build, whose encoders drain several times slower.
const auto kExitWait = shared_lib::utils::stretched(20s);

// Starts are slow only the first time, while GStreamer builds its registry
// in the (shared) configuration folder.
constexpr auto kStartLimit = 60s;

// The configuration folder of every spawned program, kept in the build tree:
// it holds GStreamer's registry, which the first start builds and later ones
// (in this and the other test processes) reuse. Data and cache (the
// settings, the instance lock) stay each test's own.
const std::string kSharedConfig = std::string(QUILLMOOR_TEST_APP_CONFIG_DIR) + "/programs";

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (xvfb.display().empty()) QUILLMOOR_MISSING(test_support::Component::X, "Xvfb could not be started");
        if (const auto& why = app_test::shared_pulse_failure()) QUILLMOOR_MISSING(test_support::Component::Pulse, *why);
    }

    std::map<std::string, std::string> environment(bool with_display = true) const {
        std::map<std::string, std::string> env{
            {"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", kSharedConfig},
            {"XDG_CACHE_HOME", (home / "cache").string()},

            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"QUILLMOOR_NETWORK_CHECK_HOST", "127.0.0.1:" + std::to_string(shared_lib::http::testing::closed_port())},
            {"PULSE_SERVER", app_test::shared_pulse_server()},
        };
        if (with_display) env["DISPLAY"] = xvfb.display();
        return env;
    }

    test_support::XvfbServer xvfb{"1024x768x24"};
    test_support::TempDir home;
};

TEST_F(ProgramTest, EachShutdownSignalEndsItInOrderWithStatusZero) {
    const std::pair<int, const char*> signals[] = {{SIGTERM, "Received SIGTERM"},
                                                   {SIGINT, "Received SIGINT"},
                                                   {SIGQUIT, "Received SIGQUIT"},
                                                   {SIGHUP, "Received SIGHUP"}};
    for (const auto& [number, line] : signals) {
        app_test::Program program(QUILLMOOR_EXECUTABLE, environment());
        ASSERT_TRUE(program.wait_for("App state initialized in ", kStartLimit)) << program.output();
        ::kill(program.pid(), number);
        EXPECT_EQ(program.wait_exit(kExitWait), 0) << program.output();
        const auto& out = program.output();
        const auto received = out.find(line);
        const auto exiting = out.find("Exiting app");
        const auto destroyed = out.find("App state destroyed");
        ASSERT_NE(received, std::string::npos) << out;
        ASSERT_NE(exiting, std::string::npos) << out;
        ASSERT_NE(destroyed, std::string::npos) << out;
        EXPECT_LT(received, exiting);
        EXPECT_LT(exiting, destroyed);
    }
}

using LoopbackClient = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// Connects `ws` to the program's loopback transport, as the window "main".
void connect_loopback(LoopbackClient& ws, const nlohmann::json& endpoint) {
    ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), endpoint["port"].get<std::uint16_t>()});
    ws.handshake("127.0.0.1", "/?token=" + endpoint["token"].get<std::string>() + "&label=main");
}

// One call over the program's loopback transport.
nlohmann::json call_over_loopback(const nlohmann::json& endpoint, std::uint64_t id, std::string_view command,
                                  std::string_view args = "{}") {
    namespace beast = boost::beast;
    boost::asio::io_context io;
    LoopbackClient ws(io);
    connect_loopback(ws, endpoint);
    ws.text(true);
    ws.write(boost::asio::buffer(nlohmann::json::array({id, command, args}).dump()));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
}

// The environment that opens the loopback transport and where the program
// then writes its endpoint.
void open_loopback(std::map<std::string, std::string>& env, const std::filesystem::path& endpoint_file) {
    env["QUILLMOOR_LOOPBACK_TRANSPORT"] = "1";
    env["QUILLMOOR_LOOPBACK_PORT"] = "0";
    env["QUILLMOOR_LOOPBACK_ENDPOINT_FILE"] = endpoint_file.string();
}

nlohmann::json read_endpoint(const std::filesystem::path& endpoint_file) {
    std::ifstream in(endpoint_file);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// The program with its loopback transport open, started in `home`.
std::unique_ptr<app_test::Program> start_with_loopback(std::map<std::string, std::string> env,
                                                       const std::filesystem::path& home) {
    open_loopback(env, home / "endpoint.json");
    return std::make_unique<app_test::Program>(QUILLMOOR_EXECUTABLE, env);
}

TEST_F(ProgramTest, AnswersOverTheLoopbackTransportOnceReady) {
    auto started = start_with_loopback(environment(), home.path());
    auto& program = *started;
    ASSERT_TRUE(program.wait_for("App state initialized in ", kStartLimit)) << program.output();
    const auto endpoint = read_endpoint(home / "endpoint.json");
    // The token never reaches the output.
    EXPECT_EQ(program.output().find(endpoint["token"].get<std::string>()), std::string::npos);

    // The state is handed to the application just after it was built: a
    // client asks again until it is ready, as the interface's invoker does.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    nlohmann::json ready = call_over_loopback(endpoint, 1, "is_app_state_ready");
    while (ready != nlohmann::json({{"id", 1}, {"ok", true}, {"value", nullptr}}) &&
           std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(ready, nlohmann::json({{"id", 1}, {"ok", false}, {"error", nullptr}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ready = call_over_loopback(endpoint, 1, "is_app_state_ready");
    }
    ASSERT_EQ(ready, nlohmann::json({{"id", 1}, {"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(call_over_loopback(endpoint, 2, "is_app_state_Ready"),
              nlohmann::json({{"id", 2}, {"ok", false}, {"error", "Command is_app_state_Ready not found"}}));
    const auto theme = call_over_loopback(endpoint, 3, "get_theme_mode");
    EXPECT_EQ(theme["value"], "dark") << theme;
    // The plugins are registered too.
    const auto logged = call_over_loopback(endpoint, 4, "plugin:log|log", R"({"level":3,"message":"from the test"})");
    EXPECT_EQ(logged, nlohmann::json({{"id", 4}, {"ok", true}, {"value", nullptr}}));
    // Every engine runs: the recorder answers with its state.
    const auto recorder = call_over_loopback(endpoint, 5, "restart_recorder");
    ASSERT_EQ(recorder["ok"], true) << recorder;
    EXPECT_EQ(recorder["value"]["currentState"]["status"], "stopped") << recorder;

    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitWait), 0) << program.output();
    // The engines end after the exit began and before the state is gone.
    const auto& out = program.output();
    const auto exiting = out.find("Exiting app");
    const auto destroyed = out.find("App state destroyed");
    ASSERT_NE(exiting, std::string::npos) << out;
    ASSERT_NE(destroyed, std::string::npos) << out;
    for (const char* engine : {"Engine main destroyed", "Audio engine destroyed", "Destroyed recorder: "}) {
        const auto at = out.find(engine, exiting);
        EXPECT_LT(at, destroyed) << engine;
    }
    EXPECT_EQ(out.find("Tear-down did not end within"), std::string::npos);
}

// The first processor this process may run on.
int one_processor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) return cpu;
    }
    return 0;
}

// Child processes that keep one processor busy for as long as they live.
class BusyProcessor {
public:
    BusyProcessor(int cpu, int spinners) {
        for (int i = 0; i < spinners; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                sched_setaffinity(0, sizeof set, &set);
                for (;;) asm volatile("" ::: "memory");
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyProcessor() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    BusyProcessor(const BusyProcessor&) = delete;
    BusyProcessor& operator=(const BusyProcessor&) = delete;

private:
    std::vector<pid_t> pids_;
};

// How the recording stands when the exit comes: running, or stopped by the
// last status request.
struct RecordingAtExit {
    const char* name;
    const char* last_status;
};

void PrintTo(const RecordingAtExit& recording, std::ostream* out) { *out << recording.name; }

class ProgramRecordingTest : public ProgramTest, public ::testing::WithParamInterface<RecordingAtExit> {};

// The exit on a processor it shares with other work: the encoders drain, the
// file is finished and every engine ends within the tear-down's time limit,
// and the process ends with status 0.
TEST_P(ProgramRecordingTest, AShutdownSignalOnABusyProcessorFinishesTheFileInTime) {
    const test_support::TempDir folder;
    auto env = environment();
    const auto endpoint_file = folder / "endpoint.json";
    open_loopback(env, endpoint_file);
    const int cpu = one_processor();
    const BusyProcessor busy(cpu, 1);
    app_test::Program program("/usr/bin/taskset", env, {"-c", std::to_string(cpu), QUILLMOOR_EXECUTABLE});
    ASSERT_TRUE(program.wait_for("App state initialized in ", kStartLimit)) << program.output();
    const auto endpoint = read_endpoint(endpoint_file);

    // Into the recordings folder, the one a page may name without a dialog.
    const auto file = home / "Movies" / "show.mp4";
    std::filesystem::create_directories(file.parent_path());
    const auto added = call_over_loopback(
        endpoint, 1, "add_file_output",
        nlohmann::json({{"request", {{"filename", "show.mp4"}, {"path", file.parent_path().string()}}}}).dump());
    ASSERT_EQ(added["ok"], true) << added;
    const auto live = call_over_loopback(endpoint, 2, "update_recorder_status", R"({"request":"live"})");
    ASSERT_EQ(live["ok"], true) << live;
    // A fragment on disk: the recording runs, and its encoders have a backlog to drain.
    ASSERT_TRUE(program.read_until(
        [&] { return recorder_test::count_boxes(recorder_test::read_file(file), "moof") >= 1; }, 60s))
        << program.output();
    if (const char* status = GetParam().last_status) {
        const auto stopped =
            call_over_loopback(endpoint, 3, "update_recorder_status", nlohmann::json({{"request", status}}).dump());
        ASSERT_EQ(stopped["ok"], true) << stopped;
    }

    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitWait), 0) << program.output();
    const auto& out = program.output();
    EXPECT_EQ(out.find("Tear-down did not end within"), std::string::npos) << out;
    const auto exiting = out.find("Exiting app");
    const auto destroyed = out.find("App state destroyed");
    ASSERT_NE(exiting, std::string::npos) << out;
    ASSERT_NE(destroyed, std::string::npos) << out;
    EXPECT_LT(out.find("Destroyed recorder: ", exiting), destroyed) << out;
    if (!GetParam().last_status) {
        // The programme feed, which reads the graphics engine's output, stops before the engine.
        const auto feed_stopped =
            out.find("GstreamerPipeline video_texture_stream::" +
                         recorder_test::MediaTrackKey::for_recorder_video().to_string() + " state set to Null",
                     exiting);
        EXPECT_LT(feed_stopped, out.find("Engine main destroyed", exiting)) << out;
    }

    const auto report = recorder_test::discover(file);
    EXPECT_EQ(report.find("corrupt"), std::string::npos) << report;
    EXPECT_NE(report.find("H.264"), std::string::npos) << report;
    EXPECT_GT(recorder_test::discovered_ms(report), 1000) << report;
}

INSTANTIATE_TEST_SUITE_P(Recording, ProgramRecordingTest,
                         ::testing::Values(RecordingAtExit{"Running", nullptr},
                                           RecordingAtExit{"JustStopped", "stopped"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, ASignalBeforeTheLoopRunsStillEndsItInOrder) {
    app_test::Program program(QUILLMOOR_EXECUTABLE, environment());
    ASSERT_TRUE(program.wait_for("Quillmoor is unbundled, skipping update check", kStartLimit)) << program.output();
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
    EXPECT_NE(program.output().find("Received SIGTERM"), std::string::npos) << program.output();
    EXPECT_NE(program.output().find("Exiting app"), std::string::npos) << program.output();
}

TEST_F(ProgramTest, ASecondInstanceSaysSoAndLeavesTheFirstAlone) {
    app_test::Program first(QUILLMOOR_EXECUTABLE, environment());
    ASSERT_TRUE(first.wait_for("App state initialized in ", kStartLimit)) << first.output();
    app_test::Program second(QUILLMOOR_EXECUTABLE, environment());
    EXPECT_EQ(second.wait_exit(kExitWait), 1);
    EXPECT_NE(second.output().find("Quillmoor is already running"), std::string::npos) << second.output();
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait_exit(kExitWait), 0) << first.output();
}

// What the program holds of its own: every TCP socket (listeners, accepted
// and outgoing connections) and every file in its data folder (the log
// among them), each with whether it is close-on-exec.
struct OwnDescriptor {
    int fd;
    std::string target;
    std::optional<bool> close_on_exec;
};

std::vector<OwnDescriptor> own_descriptors(pid_t pid, const std::filesystem::path& data) {
    const auto tcp = test_support::tcp_sockets(pid);
    std::vector<OwnDescriptor> found;
    for (const auto& [fd, target] : test_support::open_descriptors(pid)) {
        if (tcp.contains(target) || target.starts_with(data.string() + "/"))
            found.push_back({fd, target, test_support::close_on_exec(pid, fd)});
    }
    return found;
}

TEST_F(ProgramTest, ItsChildProcessesInheritNoListenerConnectionOrLogFile) {
    auto started = start_with_loopback(environment(), home.path());
    auto& program = *started;
    ASSERT_TRUE(program.wait_for("App state initialized in ", kStartLimit)) << program.output();
    // A client of the loopback transport stays connected meanwhile.
    boost::asio::io_context io;
    LoopbackClient client(io);
    connect_loopback(client, read_endpoint(home / "endpoint.json"));

    const auto data = home / "data" / std::string(app::context::kIdentifier);
    const auto own = own_descriptors(program.pid(), data);
    std::size_t sockets = 0;
    std::size_t logs = 0;
    for (const auto& d : own) {
        sockets += d.target.starts_with("socket:");
        logs += d.target.starts_with((data / "logs").string());
        EXPECT_EQ(d.close_on_exec, true) << d.target << " as " << d.fd;
    }
    // The transport's listener and its client's connection, and the log.
    EXPECT_GE(sockets, 2u);
    EXPECT_GE(logs, 1u);

    // The page engine's processes, started by the program, hold none of it.
    const auto children = test_support::children_of(program.pid());
    EXPECT_FALSE(children.empty());
    for (const auto& [child, name] : children) {
        for (const auto& [fd, target] : test_support::open_descriptors(child)) {
            for (const auto& d : own) EXPECT_NE(target, d.target) << name << " holds it as " << fd;
        }
    }
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitWait), 0) << program.output();
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(ProgramTest, ItsDataFolderIsTheUsersAloneAlsoWhereAnOlderStartMadeItForEveryone) {
    namespace fs = std::filesystem;
    const auto data = home / "data" / std::string(app::context::kIdentifier);
    fs::create_directories(data / "logs");
    // A log an older start left nearly full: this start's first records
    // rotate it, and it is kept.
    std::ofstream(data / "logs" / "quillmoor.log") << "from an older start\n" << std::string(39'900, '.') << "\n";
    std::ofstream(data / "older-start.json") << "{}";
    for (const auto& [path, mode] :
         {std::pair{data, 0755}, std::pair{data / "logs", 0755}, std::pair{data / "logs" / "quillmoor.log", 0644},
          std::pair{data / "older-start.json", 0644}})
        ::chmod(path.c_str(), static_cast<mode_t>(mode));

    app_test::Program program(QUILLMOOR_EXECUTABLE, environment());
    ASSERT_TRUE(program.wait_for("App state initialized in ", kStartLimit)) << program.output();
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitWait), 0) << program.output();

    EXPECT_EQ(mode_of(data), 0700u);
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        if (entry.is_symlink()) continue;
        files += entry.is_regular_file();
        EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
    }
    EXPECT_GE(files, 4u);
    std::ifstream older(data / "logs" / "quillmoor.1.log");
    std::string first;
    std::getline(older, first);
    EXPECT_EQ(first, "from an older start");
    EXPECT_GT(fs::file_size(data / "logs" / "quillmoor.log"), 0u);
}

// Asks over the loopback transport until the state is ready (the
// interface's invoker does the same).
bool wait_until_ready(const nlohmann::json& endpoint) {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (call_over_loopback(endpoint, 1, "is_app_state_ready")["ok"] == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string bytes_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t entries_in(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

// The message of a call's error object (nested in its type and code), or
// the whole answer when it has none.
std::string error_message(const nlohmann::json& answer) {
    const nlohmann::json* error = &answer;
    while (error->is_object() && !error->contains("message") && error->size() >= 1)
        error = error->contains("error") ? &(*error)["error"] : &error->begin().value();
    if (error->is_object() && (*error)["message"].is_string()) return (*error)["message"].get<std::string>();
    return answer.dump();
}

// A page asks for file outputs: into the program's data folder, onto the
// session, into the web engine's folder and into a folder nobody picked it
// is refused and nothing there changes; into the folder the user picked and
// the recordings folder it records, beside what is there.
TEST_F(ProgramTest, APageRecordsOnlyWhereTheUserPutsRecordings) {
    namespace fs = std::filesystem;
    const test_support::TempDir folders;
    const auto picked = folders / "picked";
    const auto elsewhere = folders / "elsewhere";
    fs::create_directories(picked);
    fs::create_directories(elsewhere);
    std::ofstream(folders / "answers.json") << nlohmann::json({{"paths", {picked.string()}}}).dump();
    auto env = environment();
    env["QUILLMOOR_DIALOG_ANSWERS_FILE"] = (folders / "answers.json").string();
    auto started = start_with_loopback(env, home.path());
    auto& program = *started;
    ASSERT_TRUE(program.wait_for("App state initialized in ", kStartLimit)) << program.output();
    const auto endpoint = read_endpoint(home / "endpoint.json");
    ASSERT_TRUE(wait_until_ready(endpoint));

    const auto data = home / "data" / std::string(app::context::kIdentifier);
    const auto pages = home / "data" / "quillmoor";
    const fs::path planted[] = {data / "session.protected.json", data / "logs" / "planted.mp4", pages / "planted.mp4",
                                elsewhere / "show.mp4", picked / "show.mp4"};
    for (const auto& file : planted) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "the bytes of " << file.filename().string();
    }
    struct Refused {
        fs::path folder;
        const char* filename;
        const char* message;
    };
    const Refused refused[] = {
        {data, "session.protected.json", "Recordings cannot be written into the program's own folders"},
        {data / "logs", "planted.mp4", "Recordings cannot be written into the program's own folders"},
        {pages, "planted.mp4", "Recordings cannot be written into the program's own folders"},
        {elsewhere, "show.mp4", "Recording folder must be the recordings folder or one the user picked"},
    };
    std::uint64_t id = 10;
    const auto add = [&](const nlohmann::json& request) {
        return call_over_loopback(endpoint, ++id, "add_file_output", nlohmann::json({{"request", request}}).dump());
    };
    for (const auto& c : refused) {
        const auto answer = add({{"filename", c.filename}, {"path", c.folder.string()}});
        EXPECT_EQ(answer["ok"], false) << answer;
        EXPECT_EQ(error_message(answer), c.message);
    }

    // The user picks the folder in the dialog; the recording goes beside
    // the file of that name that is there.
    const auto chosen = call_over_loopback(endpoint, ++id, "plugin:dialog|open", R"({"options":{"directory":true}})");
    ASSERT_EQ(chosen.value("value", nlohmann::json()), picked.string()) << chosen;
    const auto beside = add({{"filename", "show.mp4"}, {"path", picked.string()}});
    ASSERT_EQ(beside["ok"], true) << beside;
    EXPECT_EQ(beside["value"]["output"]["filename"], "show (2).mp4") << beside;
    const auto movies = add({{"filename", "movies.mp4"}, {"path", nullptr}});
    ASSERT_EQ(movies["ok"], true) << movies;
    const auto live = call_over_loopback(endpoint, ++id, "update_recorder_status", R"({"request":"live"})");
    ASSERT_EQ(live["ok"], true) << live;
    ASSERT_TRUE(program.read_until(
        [&] {
            return recorder_test::count_boxes(bytes_of(picked / "show (2).mp4"), "moof") >= 1 &&
                   recorder_test::count_boxes(bytes_of(home / "Movies" / "movies.mp4"), "moof") >= 1;
        },
        60s))
        << program.output();
    const auto ended = call_over_loopback(endpoint, ++id, "update_recorder_status", R"({"request":"ended"})");
    ASSERT_EQ(ended["ok"], true) << ended;
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitWait), 0) << program.output();

    for (const auto& file : planted) EXPECT_EQ(bytes_of(file), "the bytes of " + file.filename().string()) << file;
    EXPECT_EQ(entries_in(elsewhere), 1u);
    // No recording went into the program's folders under another name.
    for (const auto& folder : {data, pages}) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const auto name = entry.path().filename().string();
            EXPECT_EQ(name.find(" (2)"), std::string::npos) << entry.path();
        }
    }
    for (const auto& recording : {picked / "show (2).mp4", home / "Movies" / "movies.mp4"}) {
        const auto report = recorder_test::discover(recording);
        EXPECT_NE(report.find("H.264"), std::string::npos) << recording << ": " << report;
    }
}

// What the fs plugin's remove deletes: a file the recordings list names,
// asked by the main window; not another file in the recordings folder, and
// nothing a managed window asks.
TEST_F(ProgramTest, OnlyTheMainWindowDeletesAndOnlyListedRecordings) {
    namespace fs = std::filesystem;
    auto started = start_with_loopback(environment(), home.path());
    auto& program = *started;
    ASSERT_TRUE(program.wait_for("App state initialized in ", kStartLimit)) << program.output();
    const auto endpoint = read_endpoint(home / "endpoint.json");
    ASSERT_TRUE(wait_until_ready(endpoint));

    const auto movies = home / "Movies";
    fs::create_directories(movies);
    const auto listed = movies / "Quillmoor 2026-12-28 01-00-00.mp4";
    const auto also_listed = movies / "Quillmoor 2026-12-28 02-00-00.mp4";
    const auto notes = movies / "notes.txt";
    for (const auto& file : {listed, also_listed, notes}) std::ofstream(file) << "bytes";
    std::uint64_t id = 10;
    ASSERT_EQ(call_over_loopback(endpoint, ++id, "plugin:sql|load", R"({"db":"sqlite:app.db"})")["ok"], true);
    for (const auto& file : {listed, also_listed}) {
        const auto inserted = call_over_loopback(
            endpoint, ++id, "plugin:sql|execute",
            nlohmann::json(
                {{"db", "sqlite:app.db"},
                 {"query",
                  "INSERT into recordings (cast_id, duration_ms, ended_at, file_path, id, started_at, "
                  "studio_id, team_id, title) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"},
                 {"values", {nullptr, 1000, 2, file.string(), file.filename().string(), 1, "s", "t", nullptr}}})
                .dump());
        ASSERT_EQ(inserted["ok"], true) << inserted;
    }
    const auto remove = [&](const fs::path& file) {
        return call_over_loopback(endpoint, ++id, "plugin:fs|remove", nlohmann::json({{"path", file.string()}}).dump());
    };
    const auto refused = remove(notes);
    EXPECT_EQ(refused["ok"], false) << refused;
    EXPECT_EQ(refused["error"], "not a listed recording: " + notes.string()) << refused;

    // A managed window's page asks the same of a listed recording.
    const auto window = call_over_loopback(
        endpoint, ++id, "create_managed_window",
        R"({"config":{"center":true,"label":"inspector","url":"index.html","scrollX":false,"scrollY":false}})");
    ASSERT_EQ(window["ok"], true) << window;
    {
        namespace beast = boost::beast;
        boost::asio::io_context io;
        LoopbackClient ws(io);
        ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), endpoint["port"].get<std::uint16_t>()});
        ws.handshake("127.0.0.1", "/?token=" + endpoint["token"].get<std::string>() + "&label=wodal-inspector");
        ws.text(true);
        ws.write(boost::asio::buffer(
            nlohmann::json::array({++id, "plugin:fs|remove", nlohmann::json({{"path", also_listed.string()}}).dump()})
                .dump()));
        beast::flat_buffer buffer;
        ws.read(buffer);
        const auto answer = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
        EXPECT_EQ(answer["ok"], false) << answer;
        EXPECT_EQ(answer["error"], "Command plugin:fs|remove not allowed by ACL") << answer;
    }

    const auto removed = remove(listed);
    EXPECT_EQ(removed["ok"], true) << removed;
    EXPECT_FALSE(fs::exists(listed));
    EXPECT_TRUE(fs::exists(also_listed));
    EXPECT_TRUE(fs::exists(notes));
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitWait), 0) << program.output();
}

// The configuration folder and the web engine's data and cache folders are
// the user's alone, as the data folder is, also where an older start made
// them for everyone.
TEST_F(ProgramTest, ItsConfigurationAndPageFoldersAreTheUsersAlone) {
    namespace fs = std::filesystem;
    const auto config = fs::path(kSharedConfig) / std::string(app::context::kIdentifier);
    const auto page_data = home / "data" / "quillmoor";
    const auto page_cache = home / "cache" / "quillmoor";
    for (const auto& folder : {config, page_data, page_cache}) {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
    }
    std::ofstream(page_data / "older-start.sqlite") << "x";
    ::chmod((page_data / "older-start.sqlite").c_str(), 0644);

    app_test::Program program(QUILLMOOR_EXECUTABLE, environment());
    ASSERT_TRUE(program.wait_for("App state initialized in ", kStartLimit)) << program.output();
    for (const auto& folder : {config, page_data, page_cache}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(mode_of(page_data / "older-start.sqlite"), 0600u);
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitWait), 0) << program.output();
}

// How the service fails a program that joins one of its studios, and what
// the program says once its multiplayer link is in the middle of asking.
struct UnreachableService {
    const char* name;
    // Nothing listens on the service's port.
    bool refuses_connections;
    // What its token endpoint answers; none: it takes the request and never answers.
    std::optional<unsigned> token_status;
    const char* asking;
};

void PrintTo(const UnreachableService& service, std::ostream* out) { *out << service.name; }

class ProgramUnreachableServiceTest : public ProgramTest, public ::testing::WithParamInterface<UnreachableService> {};

// A quit that comes while the join waits for a service that cannot be
// reached ends the join at once: nothing in the tear-down waits for the
// token request, its retries or the wait for the studio, and the program
// ends at once with status 0.
TEST_P(ProgramUnreachableServiceTest, AQuitWhileJoiningEndsItAtOnceWithStatusZero) {
    const auto& service = GetParam();
    const auto certificate = shared_lib::http::testing::TestCertificate::for_loopback();
    std::optional<shared_lib::http::testing::ScriptedServer> server;
    std::string address = "https://127.0.0.1:" + std::to_string(shared_lib::http::testing::closed_port());
    if (!service.refuses_connections) {
        server.emplace(
            [&service](const auto&, std::size_t) {
                if (!service.token_status) return shared_lib::http::testing::ScriptedReply{.never_answer = true};
                return shared_lib::http::testing::ScriptedReply{.status = *service.token_status, .body = "{}"};
            },
            certificate);
        address = "https://127.0.0.1:" + std::to_string(server->port());
    }
    const auto ca = home / "ca.pem";
    std::ofstream(ca) << certificate.cert_pem;
    auto env = environment();
    env["QUILLMOOR_SERVICE_URL"] = address;
    env["QUILLMOOR_CA_FILE"] = ca.string();
    auto started = start_with_loopback(env, home.path());
    auto& program = *started;
    ASSERT_TRUE(program.wait_for("App state initialized in ", kStartLimit)) << program.output();
    const auto endpoint = read_endpoint(home / "endpoint.json");
    ASSERT_TRUE(wait_until_ready(endpoint));
    const auto signed_in = call_over_loopback(endpoint, 2, "set_auth_token", R"({"token":"a-session-token"})");
    ASSERT_EQ(signed_in["ok"], true) << signed_in;

    // The join answers only once the link has the studio or gave up; the
    // program's end closes its connection too.
    std::thread joining([endpoint] {
        try {
            call_over_loopback(endpoint, 3, "get_studio_state", R"({"id":"a-studio"})");
        } catch (const std::exception&) {}
    });
    // The token request reached a service that answers none.
    const auto token_asked = [&] {
        return !server || std::ranges::any_of(server->requests(),
                                              [](const auto& request) { return request.target == "/api/ws_token"; });
    };
    const bool asked = program.wait_for(service.asking, kStartLimit) && program.read_until(token_asked, kStartLimit);
    EXPECT_TRUE(asked) << program.output();

    ::kill(program.pid(), SIGTERM);
    const auto status = program.exit_within(shared_lib::utils::stretched(2s));
    if (!status) program.wait_exit(kExitWait);
    joining.join();
    ASSERT_TRUE(status) << "still running 2 s after SIGTERM:\n" << program.output();
    EXPECT_EQ(*status, 0) << program.output();
    EXPECT_EQ(program.output().find("Tear-down did not end within"), std::string::npos) << program.output();
}

INSTANTIATE_TEST_SUITE_P(
    Service, ProgramUnreachableServiceTest,
    ::testing::Values(UnreachableService{"RefusingConnections", true, std::nullopt,
                                         "Multiplayer ws token request failed (attempt 1 of 3), retrying"},
                      UnreachableService{"RefusingTheToken", false, 503,
                                         "Multiplayer ws token request failed (attempt 1 of 3), retrying"},
                      UnreachableService{"NeverAnswering", false, std::nullopt,
                                         "Waiting for initial state from multiplayer service"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, WithoutADisplayTheStartFailsAndSaysHowToRunIt) {
    app_test::Program program(QUILLMOOR_EXECUTABLE, environment(false));
    EXPECT_EQ(program.wait_exit(kExitWait), 101);
    EXPECT_NE(program.output().find("xvfb-run"), std::string::npos) << program.output();
}

}  // namespace
