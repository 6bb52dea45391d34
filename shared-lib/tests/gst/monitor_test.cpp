/*
 * Checks that messages on the buses of monitored pipelines reach a handler together with the
 * source IDs registered for each pipeline. Most tests call the steps directly: register a pipeline
 * in the map, drain the buses, remove the entries whose pipelines are gone, stop. The last test
 * runs the same steps from a real tick loop, where the handler is called on another thread and the
 * map sits behind a lock. Pipelines with a level element start with its messages off, so finding
 * them on shows that the monitor did it.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <mutex>

#include <chrono>
#include <thread>

#include "gst_test_support.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/pipeline/monitor.hpp"
#include "shared_lib/gst/pipeline/monitor_loop.hpp"
#include "shared_lib/logging/log.hpp"
#include "support/block_on.hpp"

// Outside the anonymous namespace: the loop's templates are instantiated on it.
namespace monitor_test {
// The last test fills this map under the write lock before the loop starts; from then on the
// monitor drains and prunes it.
struct LoopState {
    shared_lib::gst::pipeline::monitor::PipelineMonitorMap pipeline_monitors;
};
}  // namespace monitor_test

namespace {

using monitor_test::LoopState;
using namespace shared_lib::gst;
using namespace shared_lib::gst::pipeline;
using namespace shared_lib::gst::pipeline::monitor;
using shared_lib::logging::Level;
using shared_lib::logging::LogCapture;

// Holds copies of what the handler saw, since the handler takes no reference to the message and
// must not keep its pointer.
struct Received {
    std::string pipeline;
    std::set<std::string> source_ids;
    GstMessageType type;
    std::string structure;  // name of the message's structure, when it has one
};

// Needs no lock: the tests that use it call drain_buses themselves and read the list afterwards on
// the same thread.
class RecordingHandler : public PipelineEventHandler {
public:
    void handle_pipeline_event(const WeakGstreamerPipeline& pipeline, const std::set<std::string>& source_ids,
                               GstMessage* message) override {
        // The structure belongs to the message, and is null for types that carry none, such as end
        // of stream; those are recorded with an empty name.
        const GstStructure* s = gst_message_get_structure(message);
        received.push_back(
            {pipeline.name(), source_ids, GST_MESSAGE_TYPE(message), s ? gst_structure_get_name(s) : ""});
    }
    std::vector<Received> received;
};

class Monitor : public ::testing::Test {
protected:
    void SetUp() override { gst_test::ensure_gstreamer(); }

    // "audiotestsrc ! <level> ! fakesink", the level element optionally inside
    // `depth` nested bins.
    static std::shared_ptr<GstreamerPipeline> metered(const std::string& name, int depth = 0) {
        auto p = GstreamerPipeline::create({.name = name}).value();
        // A live source is paced by the clock. Otherwise it would push buffers as fast as the
        // fakesink takes them and flood the bus with readings.
        auto src = gst_element(ElementSpec("audiotestsrc").property("is-live", true)).value();
        // The "level" prefix of the name is what the monitor searches for. The interval is in
        // nanoseconds: 20'000'000 is 20 ms, or about 50 readings a second once messages are
        // switched on.
        auto level = gst_element(ElementSpec("level")
                                     .property("name", "level::0")
                                     .property("post-messages", false)
                                     .property("interval", std::uint64_t{20'000'000}))
                         .value();
        auto sink = gst_element(ElementSpec("fakesink")).value();
        // Always the outermost element so far. With depth 2, level::0 ends up in wrap0, wrap0 in
        // wrap1, and wrap1 is what gets linked.
        GstElement* middle = level.get();
        for (int i = 0; i < depth; ++i) {
            GstElement* bin = gst_bin_new(("wrap" + std::to_string(i)).c_str());
            gst_bin_add(GST_BIN(bin), middle);
            // Links cannot cross a bin's edge, so each bin exposes the pads of its content as
            // ghost pads. From the second round on, the pads wrapped here are themselves ghost
            // pads.
            GstPad* in = gst_element_get_static_pad(middle, "sink");
            GstPad* out = gst_element_get_static_pad(middle, "src");
            gst_element_add_pad(bin, gst_ghost_pad_new("sink", in));
            gst_element_add_pad(bin, gst_ghost_pad_new("src", out));
            // gst_element_get_static_pad returned references of its own, which are released once
            // the ghost pads have their targets.
            gst_object_unref(in);
            gst_object_unref(out);
            middle = bin;
        }
        GstElement* chain[] = {src.get(), middle, sink.get()};
        EXPECT_TRUE(p->add_elements(chain));
        EXPECT_TRUE(link_elements(chain));
        return p;
    }

    // Reads the property back from the element itself. False also when the search finds no level
    // element, so a false result alone does not prove that one was switched off.
    static bool posting(const GstreamerPipeline& p) {
        auto level = PipelineMonitorResources::find_element_by_prefix(p.element());
        // Must be a gboolean, which is as wide as an int: g_object_get writes through the pointer
        // unchecked and would overrun a bool.
        gboolean on = FALSE;
        if (level) g_object_get(level.get(), "post-messages", &on, nullptr);
        return on;
    }
};

TEST_F(Monitor, LevelReadingsReachTheHandlerForEverySourceOfThePipeline) {
    LogCapture capture;
    auto p = metered("metered");
    PipelineMonitorMap map;
    ASSERT_TRUE(monitor_source_pipeline(map, *p, "A"));
    ASSERT_TRUE(monitor_source_pipeline(map, *p, "B"));
    // Registering B a second time succeeds and is logged again, but the set keeps one B. The map
    // has one entry per pipeline name, and the level element is activated only by the first
    // registration.
    ASSERT_TRUE(monitor_source_pipeline(map, *p, "B"));
    EXPECT_EQ(capture.count("Adding new pipeline monitor: \"metered\" for source A"), 1u);
    EXPECT_EQ(capture.count("Found level element: level::0, activating messages"), 1u);
    EXPECT_EQ(capture.count("Added source ID: B to existing pipeline monitor: metered"), 2u);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("metered").source_ids, (std::set<std::string>{"A", "B"}));
    EXPECT_TRUE(posting(*p));

    ASSERT_TRUE(p->set_state(PipelineState::Playing));
    RecordingHandler handler;
    // Searches the whole list, because other messages, such as state changes, arrive before the
    // first reading.
    auto level_seen = [&] {
        for (const auto& r : handler.received) {
            if (r.type == GST_MESSAGE_ELEMENT && r.structure == "level") return true;
        }
        return false;
    };
    // Tick-like polling, as the engines drain the buses: the readings come
    // from a streaming thread, and a message awaited on the bus would be
    // taken from the drain under test.
    ASSERT_TRUE(test_support::eventually([&] {
        // The list of dropped pipelines stays empty as long as p is held.
        EXPECT_TRUE(drain_buses(map, handler).empty());
        return level_seen();
    }));
    // The oldest message, whatever its type, already carries both IDs.
    EXPECT_EQ(handler.received.front().pipeline, "metered");
    EXPECT_EQ(handler.received.front().source_ids, (std::set<std::string>{"A", "B"}));
}

// The depths 0, 1 and 2 fix the limit of the search: direct children of the pipeline and children
// of its direct bins, nothing deeper.
TEST_F(Monitor, LevelElementIsFoundOneBinDownButNotTwo) {
    auto flat = metered("flat", 0);
    auto nested = metered("nested", 1);
    auto deep = metered("deep", 2);
    EXPECT_TRUE(PipelineMonitorResources::find_element_by_prefix(flat->element()));
    EXPECT_TRUE(PipelineMonitorResources::find_element_by_prefix(nested->element()));
    EXPECT_FALSE(PipelineMonitorResources::find_element_by_prefix(deep->element()));

    LogCapture capture;
    auto plain = GstreamerPipeline::create({.name = "plain"}).value();
    PipelineMonitorMap map;
    // A pipeline without a level element can still be monitored; only the activation is left out.
    ASSERT_TRUE(monitor_source_pipeline(map, *plain, "S"));
    EXPECT_FALSE(capture.contains("Found level element: "));
}

TEST_F(Monitor, OneDrainHandsOverEveryPendingMessageInBusOrder) {
    auto p = GstreamerPipeline::create({.name = "busy-bus"}).value();
    PipelineMonitorMap map;
    ASSERT_TRUE(monitor_source_pipeline(map, *p, "S"));
    auto bus = p->bus().value();
    // The pipeline is never started, so the bus holds just these ten messages, m0 to m9. A drain
    // that took one message per call would fail the size check.
    for (int i = 0; i < 10; ++i) {
        gst_bus_post(bus.get(),
                     gst_message_new_application(GST_OBJECT(p->element()),
                                                 gst_structure_new_empty(("m" + std::to_string(i)).c_str())));
    }
    RecordingHandler handler;
    drain_buses(map, handler);
    ASSERT_EQ(handler.received.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(handler.received[i].structure, "m" + std::to_string(i));
}

TEST_F(Monitor, EntryOfADroppedPipelineIsRemovedQuietly) {
    auto p = metered("short-lived");
    PipelineMonitorMap map;
    ASSERT_TRUE(monitor_source_pipeline(map, *p, "S"));
    // The map entry does not keep the pipeline alive, so dropping the last owner here really ends
    // it.
    p.reset();
    LogCapture capture;
    RecordingHandler handler;
    auto gone = drain_buses(map, handler);
    EXPECT_EQ(gone, std::vector<std::string>{"short-lived"});
    // Takes the names that the drain returned. The log line about dropped resources is expected,
    // but the pipeline's absence must not be logged as an error.
    remove_entries(map, gone);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(capture.count("Dropping pipeline monitor resources for short-lived"), 1u);
    for (const auto& r : capture.records()) EXPECT_NE(r.level, Level::err) << r.message;
}

TEST_F(Monitor, StopSwitchesEveryLevelElementOffAndEmptiesTheMap) {
    // The vector keeps the pipelines alive, so that stop still finds level elements to switch off
    // and posting can be read afterwards.
    std::vector<std::shared_ptr<GstreamerPipeline>> pipelines{metered("one"), metered("two"), metered("three")};
    PipelineMonitorMap map;
    for (const auto& p : pipelines) ASSERT_TRUE(monitor_source_pipeline(map, *p, p->name()));
    for (const auto& p : pipelines) EXPECT_TRUE(posting(*p));
    LogCapture capture;
    stop(map);
    EXPECT_TRUE(map.empty());
    for (const auto& p : pipelines) {
        EXPECT_FALSE(posting(*p));
        EXPECT_EQ(capture.count("Dropping pipeline monitor resources for " + p->name()), 1u);
        EXPECT_EQ(capture.count("Deactivating level element for pipeline: " + p->name()), 1u);
    }
    // This line names the element and not the pipeline, and all three elements are called
    // level::0, so it is counted once per pipeline.
    EXPECT_EQ(capture.count("Found level element: level::0, deactivating messages"), 3u);
    // Limited to the monitor's own log target, so that lines from elsewhere cannot come last. The
    // closing message must follow the work on every pipeline.
    auto records = capture.records(std::string(monitor::kLogTarget));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().message, "Stopped pipeline monitor");
}

// The monitor as a tickable of a real tick loop: the loop's post_tick drains
// the buses, its stop clears the map.

class MonitoredEngine : public shared_lib::application_loop::ApplicationLoopExt<MonitoredEngine, LoopState> {
public:
    // A tick every 10 ms is twice as frequent as the level readings.
    MonitoredEngine() : ApplicationLoopExt("monitored", std::chrono::milliseconds(10)) {}
};

// Called on the loop's thread; the test waits for a level reading.
class WaitingHandler : public PipelineEventHandler {
public:
    void handle_pipeline_event(const WeakGstreamerPipeline& pipeline, const std::set<std::string>& source_ids,
                               GstMessage* message) override {
        const GstStructure* s = gst_message_get_structure(message);
        std::lock_guard lock(mutex_);
        // Other messages are ignored, so a waiting test wakes only for a reading.
        if (s && std::string_view(gst_structure_get_name(s)) == "level") {
            levels_.push_back({pipeline.name(), source_ids, GST_MESSAGE_TYPE(message), "level"});
            cv_.notify_all();
        }
    }
    bool wait_level(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        // The predicate is checked under the lock before the first wait, so a reading that came
        // earlier is not missed. Returns false when the time runs out.
        return cv_.wait_for(lock, timeout, [&] { return !levels_.empty(); });
    }
    // Call only after wait_level has returned true, as front() needs a non-empty list. The result
    // is a copy, usable after the lock is released.
    Received first() {
        std::lock_guard lock(mutex_);
        return levels_.front();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> levels_;
};

// The state is taken by value, so the coroutine shares its ownership while suspended. The keys are
// copied out because the entries may be read only under the guard.
boost::asio::awaitable<std::vector<std::string>> monitored_keys(
    std::shared_ptr<shared_lib::async::RwLock<LoopState>> state) {
    auto guard = co_await state->read();
    std::vector<std::string> keys;
    for (const auto& [key, entry] : guard->pipeline_monitors) keys.push_back(key);
    co_return keys;
}

TEST_F(Monitor, TickLoopDrainsRegisteredBusesAndItsStopClearsTheMap) {
    namespace asio = boost::asio;
    asio::thread_pool app{1};
    // Runs a coroutine on the pool and blocks the test thread until it ends; get() rethrows what
    // it threw. Called on the pool's single thread, it would wait for itself.
    auto call = [&](asio::awaitable<void> op) { asio::co_spawn(app, std::move(op), asio::use_future).get(); };
    auto handler = std::make_shared<WaitingHandler>();
    MonitoredEngine engine;
    call(engine.register_tickable(std::make_unique<PipelineMonitor<LoopState>>("monitor", handler)));
    auto p = metered("looped");
    auto dead = metered("dead");
    auto state = asio::co_spawn(app, engine.get_shared_data(), asio::use_future).get();
    {
        // The loop is not running yet, so the lock must be free. The enclosing block releases the
        // guard before run, since the monitor needs the same state.
        auto guard = state->try_write();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(monitor_source_pipeline((*guard)->pipeline_monitors, *p, "A"));
        ASSERT_TRUE(monitor_source_pipeline((*guard)->pipeline_monitors, *dead, "B"));
    }
    // Dropped after registration and before the loop starts, so the loop meets an entry whose
    // pipeline is already gone.
    dead.reset();
    ASSERT_TRUE(p->set_state(PipelineState::Playing));
    call(engine.run(false));
    ASSERT_TRUE(handler->wait_level(std::chrono::seconds(10)));
    EXPECT_EQ(handler->first().pipeline, "looped");
    EXPECT_EQ(handler->first().source_ids, std::set<std::string>{"A"});
    // The dropped pipeline's entry goes right after a drain has found it gone.
    // The engine announces no drain: its map is polled.
    std::vector<std::string> keys;
    // The map starts with two entries, and each poll reads the keys afresh until only one is left.
    EXPECT_TRUE(test_support::eventually([&] {
        keys = asio::co_spawn(app, monitored_keys(state), asio::use_future).get();
        return keys.size() == 1;
    }));
    EXPECT_EQ(keys, std::vector<std::string>{"looped"});

    LogCapture capture;
    call(engine.stop());
    // With stop finished, no tick may still hold the lock, so trying once is enough.
    auto guard = state->try_read();
    ASSERT_TRUE(guard);
    EXPECT_TRUE((*guard)->pipeline_monitors.empty());
    EXPECT_FALSE(posting(*p));
    EXPECT_TRUE(capture.contains("Stopped pipeline monitor"));
}

}  // namespace
