/*
 * Exercises GstreamerPipeline, its weak handle and the defaults of the owner interface on real
 * elements: naming, clocks, adding and removing, state changes, seeking and release. Failures are
 * compared by message, id and cause, so those texts are part of the tested behaviour. The Pipeline
 * fixture runs the shared start-up, while the test of an early shared clock makes sense only in a
 * process where that has not happened yet. State changes can complete later than the call that
 * asks for them, so tests wait with gst_element_get_state before they read a result.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "gst_test_support.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/gst/pipeline/pipeline_ext.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

using namespace shared_lib::gst;
using namespace shared_lib::gst::pipeline;
using shared_lib::ErrorCode;
using shared_lib::logging::Level;
using shared_lib::logging::LogCapture;

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override { gst_test::ensure_gstreamer(); }

    static std::shared_ptr<GstreamerPipeline> make(GstreamerPipelineOptions options) {
        auto p = GstreamerPipeline::create(options);
        EXPECT_TRUE(p.has_value());
        // After a failed creation the test is marked as failed and the caller gets null.
        return p.value_or(nullptr);
    }
    // The returned reference belongs to the test, so an element stays valid after its pipeline is
    // dropped. The name is set because the error texts quote it.
    static GstRef<GstElement> element(const char* factory, const char* name) {
        return gst_element(ElementSpec(factory).property("name", name)).value();
    }
};

TEST(PipelineName, OnlyLettersDigitsAndDashUnderscoreColonSlashSurvive) {
    struct Case {
        std::string requested, expected;
    };
    // One underscore replaces one character, not one byte: the two-byte é gives "_" and the two
    // characters of "日本" give "__". Runs are not merged, so two spaces give two underscores.
    const Case cases[] = {
        {"Caméra 1", "Cam_ra_1"},
        {"audio_bridge::Ab9-x/y", "audio_bridge::Ab9-x/y"},
        {"a  b", "a__b"},
        {"日本", "__"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_pipeline_name(c.requested), c.expected) << c.requested;
}

TEST_F(Pipeline, NameIsSanitisedOrGStreamersOwnAndUsedInLogs) {
    auto named = make({.name = "Caméra 1"});
    EXPECT_EQ(named->name(), "Cam_ra_1");
    auto unnamed = make({});
    EXPECT_TRUE(unnamed->name().starts_with("pipeline")) << unnamed->name();
    // Returns a copy of the name, which the caller frees.
    gchar* real = gst_object_get_name(GST_OBJECT(unnamed->element()));
    EXPECT_EQ(unnamed->name(), real);
    g_free(real);
    EXPECT_EQ(named->debug_form().compact(), "GstreamerPipeline { name: \"Cam_ra_1\", state: Null }");
    // An empty name counts as a given name and is kept; only a missing one is replaced by
    // GStreamer's own.
    EXPECT_EQ(make({.name = ""})->name(), "");
}

TEST_F(Pipeline, SharedClockBaseTimeAndStartTime) {
    auto shared = make({.name = "shared", .use_shared_clock = true, .disable_start_time = true});
    // Comes with a reference of its own and may be null, hence the check before the unref.
    GstClock* clock = gst_element_get_clock(shared->element());
    EXPECT_EQ(clock, shared_clock().get());
    if (clock) gst_object_unref(clock);
    // With base time 0 and no start time, GStreamer does not choose a new base time on the way to
    // Playing. Running time then equals the shared clock's time, and timestamps of different
    // pipelines can be compared.
    EXPECT_EQ(gst_element_get_base_time(shared->element()), 0u);
    EXPECT_EQ(gst_element_get_start_time(shared->element()), GST_CLOCK_TIME_NONE);

    auto own = make({.name = "own"});
    EXPECT_NE(gst_element_get_start_time(own->element()), GST_CLOCK_TIME_NONE);
}

// Uses a suite name of its own rather than the fixture, whose SetUp would run the start-up and
// create the shared clock.
TEST(PipelineBeforeStartUp, SharedClockIsRefusedWithAnError) {
    if (shared_clock()) GTEST_SKIP() << "start-up already ran in this process";
    // Starts the library alone, so pipelines can be made but there is no shared clock to give
    // them.
    gst_init(nullptr, nullptr);
    auto p = GstreamerPipeline::create({.name = "early", .use_shared_clock = true});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().id(), "early");
    EXPECT_EQ(p.error().code(), ErrorCode::Error);
}

TEST_F(Pipeline, DroppingAPlayingPipelineStopsItAndLogsInOrder) {
    auto p = make({.name = "dropped"});
    auto src = element("videotestsrc", "src");
    auto sink = element("fakesink", "sink");
    GstElement* chain[] = {src.get(), sink.get()};
    ASSERT_TRUE(p->add_elements(chain));
    ASSERT_TRUE(link_elements(chain));
    ASSERT_TRUE(p->set_state(PipelineState::Playing));
    // Watches the GStreamer object without keeping it alive; the weak handle below does the same
    // for the wrapper, and both must be taken before the drop.
    GWeakRef alive;
    g_weak_ref_init(&alive, p->element());
    WeakGstreamerPipeline weak(*p);

    // Capturing starts only now, so the records hold the lines of the drop and not those of the
    // start.
    LogCapture capture;
    p.reset();
    std::vector<std::string> lines;
    for (const auto& r : capture.records(std::string(pipeline::kLogTarget), Level::debug)) lines.push_back(r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"Setting GstreamerPipeline dropped state to Null",
                                               "GstreamerPipeline dropped state set to Null",
                                               "Dropped GstreamerPipeline dropped"}));
    // A streaming thread that is still winding down on a busy machine can
    // hold the pipeline a moment past its drop; it must be gone once that
    // thread lets go, never kept.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    GstElement* left = nullptr;
    // g_weak_ref_get returns a strong reference, so it is released on each round; otherwise the
    // check itself would keep the pipeline alive. If time runs out, left still holds that
    // reference, which fails the check below and is then released.
    while ((left = GST_ELEMENT(g_weak_ref_get(&alive))) != nullptr && std::chrono::steady_clock::now() < until) {
        gst_object_unref(left);
        left = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(left, nullptr) << "the dropped pipeline is still alive";
    if (left) gst_object_unref(left);
    g_weak_ref_clear(&alive);

    // Every weak operation now answers NotFound, and nothing is logged for it.
    capture.clear();
    auto gone = weak.set_state(PipelineState::Playing);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().code(), ErrorCode::NotFound);
    EXPECT_EQ(gone.error().message(), "Weak pipeline with name 'dropped' not found or has been dropped");
    EXPECT_EQ(gone.error().id(), "dropped");
    // A copy of the weak handle keeps the name and answers in the same way.
    WeakGstreamerPipeline copy = weak;
    EXPECT_FALSE(copy.upgrade_pipeline().has_value());
    EXPECT_FALSE(copy.remove_element(sink.get()).has_value());
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(copy.debug_form().compact(), "WeakGstreamerPipeline { name: \"dropped\" }");
}

TEST_F(Pipeline, AddElementsStopsAtTheFirstRefusalAndNamesThemAll) {
    auto p = make({.name = "adds"});
    auto other = make({.name = "other"});
    auto a = element("queue", "a");
    auto b = element("queue", "b");
    auto c = element("queue", "c");
    // GStreamer gives an element only one parent, so "b" will be refused by the other pipeline.
    ASSERT_TRUE(other->add_element(b.get()));
    GstElement* list[] = {a.get(), b.get(), c.get()};
    auto added = p->add_elements(list);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().message(), R"(Failed to add element ["a", "b", "c"] to pipeline)");
    EXPECT_EQ(added.error().id(), "adds");
    EXPECT_EQ(added.error().cause()->display, "Failed to add elements");
    // There is no rollback: "a" was added before the refusal and stays, while "c" after it was
    // never tried. The message still names all three.
    EXPECT_EQ(GST_OBJECT_PARENT(a.get()), GST_OBJECT(p->element()));
    EXPECT_EQ(GST_OBJECT_PARENT(c.get()), nullptr);

    auto single = p->add_element(b.get());
    EXPECT_EQ(single.error().message(), R"(Failed to add element "b" to pipeline)");
    auto bin = p->add_bin(b.get());
    EXPECT_EQ(bin.error().message(), R"(Failed to add bin "b" to pipeline)");

    // The weak handle takes out what it is given, and says which one it could not.
    WeakGstreamerPipeline weak(*p);
    EXPECT_TRUE(weak.remove_element(a.get()));
    // The line above already took "a" out, so a second removal finds nothing to remove.
    auto missing = weak.remove_bin(a.get());
    EXPECT_EQ(missing.error().message(), R"(Failed to remove bin "a" from pipeline)");
}

TEST_F(Pipeline, RefusedStateChangeNamesThePipelineAndState) {
    // The holder takes the producer name "busy" by going to Ready, which makes the second sink
    // with that name fail its state change. It must stay up until the checks are done.
    auto holder = gst_test::launch("fakesrc ! quillmoorintersink producer-name=busy");
    ASSERT_TRUE(gst_test::play(holder.get(), GST_STATE_READY));
    auto p = make({.name = "refused"});
    auto sink = gst_element(ElementSpec("quillmoorintersink").property("producer-name", "busy")).value();
    ASSERT_TRUE(p->add_element(sink.get()));
    auto changed = p->set_state(PipelineState::Playing);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().message(), "Failed to set pipeline state to Playing");
    EXPECT_EQ(changed.error().id(), "refused");
    EXPECT_EQ(changed.error().cause()->display, "Element failed to change its state");
    gst_test::stop(holder.get());
}

TEST_F(Pipeline, SeekSimpleMovesToTheGivenMillisecond) {
    auto p = make({.name = "seek"});
    auto src = element("videotestsrc", "src");
    auto sink = element("fakesink", "sink");
    GstElement* chain[] = {src.get(), sink.get()};
    ASSERT_TRUE(p->add_elements(chain));
    ASSERT_TRUE(link_elements(chain));
    ASSERT_TRUE(p->set_state(PipelineState::Paused));
    // The seek needs a pipeline that has its first frame, so wait until Paused is reached.
    ASSERT_NE(gst_element_get_state(p->element(), nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(p->seek_simple(1500));
    // The seek makes the pipeline settle again, and the position is reliable only after that. 1500
    // ms is then 1'500'000'000 ns.
    ASSERT_NE(gst_element_get_state(p->element(), nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_FAILURE);
    gint64 position = -1;
    ASSERT_TRUE(gst_element_query_position(p->element(), GST_FORMAT_TIME, &position));
    EXPECT_EQ(position, 1'500'000'000);

    // This many milliseconds does not fit into 64 bits as nanoseconds, so the seek must be refused
    // rather than wrap to some other position.
    auto too_far = p->seek_simple(UINT64_MAX);
    ASSERT_FALSE(too_far.has_value());
    EXPECT_EQ(too_far.error().message(), "Failed to seek pipeline to position 18446744073709551615");
}

// An owner with nothing but the defaults.
class LiveOwner : public GstPipelineExt {
public:
    explicit LiveOwner(std::shared_ptr<GstreamerPipeline> p) : pipeline_(std::move(p)) {}
    const std::shared_ptr<GstreamerPipeline>& pipeline() const override { return pipeline_; }
    std::string_view name() const override { return pipeline_->name(); }
    // No audio settings; starting and stopping must work without them.
    SharedAudioSettings audio_settings() const override { return nullptr; }
    boost::asio::awaitable<shared_lib::AppResult<void>> update_settings() override {
        co_return shared_lib::AppResult<void>{};
    }

private:
    std::shared_ptr<GstreamerPipeline> pipeline_;
};

// Runs one coroutine to its end on the calling thread: run() returns when no work is left, and by
// then the handler has stored the result.
shared_lib::AppResult<void> run(boost::asio::awaitable<shared_lib::AppResult<void>> op) {
    boost::asio::io_context io;
    std::optional<shared_lib::AppResult<void>> result;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr, shared_lib::AppResult<void> r) { result = r; });
    io.run();
    return result.value();
}

TEST_F(Pipeline, OwnerDefaultsStartAndStopWithoutWaiting) {
    auto p = make({.name = "owned"});
    auto src = element("audiotestsrc", "src");
    auto sink = element("fakesink", "sink");
    GstElement* chain[] = {src.get(), sink.get()};
    ASSERT_TRUE(p->add_elements(chain));
    ASSERT_TRUE(link_elements(chain));
    LiveOwner owner(p);
    EXPECT_FALSE(owner.is_active());
    ASSERT_TRUE(run(owner.activate()));
    // activate() only asks for the state, so the wait for it is done here.
    ASSERT_NE(gst_element_get_state(p->element(), nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(owner.is_active());
    ASSERT_TRUE(run(owner.deactivate()));
    EXPECT_FALSE(owner.is_active());
    // Read without a wait: after deactivate() the pipeline must already be in Null.
    EXPECT_EQ(p->current_state(), PipelineState::Null);
}

}  // namespace
