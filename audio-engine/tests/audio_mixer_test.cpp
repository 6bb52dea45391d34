/*
 * Runs audio mixers on live sine tones and checks both what they play and what they keep about
 * their sources. A studio graph is reduced by node_ref_index to the active nodes per source,
 * apply_node_refs hands that index to the mixers in the fixture's map, and a Listener measures the
 * loudness on the output channel. A track starts muted, so a test has to add it first and apply
 * the references afterwards before it can expect sound. Captured log records and GStreamer
 * warnings show work that the loudness cannot, such as a repeated add or a pad released twice.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

#include "audio_engine/audio_engine_state.hpp"
#include "mixer_fixture.hpp"
#include "shared_lib/logging/log.hpp"
#include "studio/graph/graph_fixture.hpp"
#include "support/block_on.hpp"

namespace {

using namespace mixer_test;
using namespace audio_engine::audio_engine_state;
using shared_lib::logging::LogCapture;
using shared_lib::media_types::AudioMixerId;
using shared_lib::studio::state::StudioSettings;
using test_support::block_on;

// The Listener has to open the very channel the mixer writes to, so the name is built through the
// key type, not spelled out here.
std::string vod_channel() { return MediaTrackKey::for_recorder_audio("vod").to_string(); }

// A scene "main" showing two cameras with microphones: "mic-a" by an active node, "mic-b"
// by an inactive one, and "mic-c" placed in another scene only.
struct TwoMicStudio {
    graph_test::GraphFixture f;
    StudioState studio;

    TwoMicStudio() {
        f.scene("main");
        f.scene("other");
        f.camera("mic-a", 640, 360);
        f.camera("mic-b", 640, 360);
        f.camera("mic-c", 640, 360);
        f.group("g");
        f.place("n-a", "mic-a").in("main");
        f.place("n-g", "g").in("main").inactive();
        f.place("n-b", "mic-b").in("main").inactive();
        // Inside a hidden group: its own flag is what counts.
        f.place("n-a2", "mic-a").in("g");
        f.place("n-c", "mic-c").in("other");
        // This is a copy: a later edit through f reaches the studio only when the graph is
        // assigned again.
        studio.graph = f.graph;
        studio.settings = StudioSettings::make("main");
    }
    const Source& source(const std::string& id) const { return *studio.graph.source(id).value(); }
};

class MixerTest : public ::testing::Test {
protected:
    void SetUp() override {
        gst_test::ensure_gstreamer();
        // The two frequencies differ, so the powers of the tones add whatever their phases. mic-c
        // gets no tone on purpose, which makes a request for it fail.
        provider.add_tone("mic-a", 440.0, 0.4f);
        provider.add_tone("mic-b", 1000.0, 0.3f);
    }

    AudioMixer& make(AudioMixerId id) {
        auto mixer = AudioMixer::create(id);
        EXPECT_TRUE(mixer) << mixer.error().display();
        // The mixer is stored under its id because apply_node_refs and remove_source_resources
        // work on the whole map. The returned reference lasts as long as this entry.
        auto& slot = mixers[id] = std::move(*mixer);
        auto active = block_on(slot->activate());
        EXPECT_TRUE(active) << active.error().display();
        return *slot;
    }

    // Declared before the mixers and so destroyed after them: the bridges outlive the mixers they
    // feed.
    ToneProvider provider;
    Mixers mixers;
};

TEST(NodeRefs, IndexHoldsActiveNodesOfTheWholeCurrentSceneTree) {
    TwoMicStudio s;
    NodeRefIndex index = node_ref_index(s.studio);
    // n-a2 counts although n-g, the node that places its group, is inactive.
    EXPECT_EQ(index["mic-a"], (std::set<std::string>{"n-a", "n-a2"}));
    // A source without an active node has no entry at all, rather than an empty set.
    EXPECT_FALSE(index.contains("mic-b"));
    EXPECT_FALSE(index.contains("mic-c"));

    s.studio.settings.active_scene_id = "other";
    index = node_ref_index(s.studio);
    EXPECT_EQ(index["mic-c"], (std::set<std::string>{"n-c"}));
    EXPECT_FALSE(index.contains("mic-a"));
}

TEST_F(MixerTest, SumsItsSourcesAtTheirVolumesAndMutesThoseNoActiveNodeShows) {
    AudioMixer& vod = make(AudioMixerId::Vod);
    Listener out(vod_channel());
    TwoMicStudio s;
    for (const char* id : {"mic-a", "mic-b"}) {
        auto added = block_on(vod.add_audio_track(s.source(id), provider));
        ASSERT_TRUE(added) << added.error().display();
    }
    // Added muted: nothing is heard until the node references say so.
    EXPECT_LT(out.rms(), 0.01);

    LogCapture logs;
    apply_node_refs(mixers, node_ref_index(s.studio));
    // 0.4 / √2 is about 0.283, the tone of mic-a alone.
    EXPECT_NEAR(out.rms_near(sine_rms(0.4), 0.03), sine_rms(0.4), 0.03);
    // One record, for mic-a: mic-b had no references before and gets none now.
    EXPECT_EQ(logs.records(audio_mixer::mixer_source::kLogTarget).size(), 1u);

    s.f.node("n-b").active = true;
    s.studio.graph = s.f.graph;
    apply_node_refs(mixers, node_ref_index(s.studio));
    // √((0.16 + 0.09) / 2) is about 0.354. With a tolerance of 0.03 this range starts at 0.324,
    // above the 0.313 where the range for mic-a alone ends, so one tone cannot pass for two.
    EXPECT_NEAR(out.rms_near(sine_rms(0.4, 0.3), 0.03), sine_rms(0.4, 0.3), 0.03);
    EXPECT_EQ(vod.sources().at("mic-b")->node_refs(), (std::set<std::string>{"n-b"}));

    // Nothing changed: no pad is written and nothing is logged.
    logs.clear();
    apply_node_refs(mixers, node_ref_index(s.studio));
    EXPECT_TRUE(logs.records(audio_mixer::mixer_source::kLogTarget).empty());

    s.studio.settings.active_scene_id = "other";
    apply_node_refs(mixers, node_ref_index(s.studio));
    EXPECT_LT(out.rms_near(0, 0.01), 0.01);
    // Scene "other" shows neither source, so each loses its references and logs once.
    EXPECT_EQ(logs.records(audio_mixer::mixer_source::kLogTarget).size(), 2u);
}

TEST_F(MixerTest, AddingTwiceKeepsOneEntryAndRemovalReleasesPadAndBin) {
    AudioMixer& vod = make(AudioMixerId::Vod);
    TwoMicStudio s;
    ASSERT_TRUE(block_on(vod.add_audio_track(s.source("mic-a"), provider)));
    LogCapture logs;
    ASSERT_TRUE(block_on(vod.add_audio_track(s.source("mic-a"), provider)));
    EXPECT_EQ(logs.count("Audio track with source ID mic-a already exists in mixer vod"), 1u);
    // The provider counts each request, so the second add succeeded without asking it for another
    // channel.
    EXPECT_EQ(provider.requests, 1);
    ASSERT_EQ(vod.sources().size(), 1u);

    const auto& entry = vod.sources().at("mic-a");
    // Copied into a string because the name is looked up after the removal, when entry no longer
    // refers to anything.
    const std::string bin_name = GST_OBJECT_NAME(entry->bin());
    EXPECT_EQ(bin_name.rfind("vod::", 0), 0u) << bin_name;
    EXPECT_EQ(vod.mixer()->numsinkpads, 1);

    ASSERT_TRUE(vod.remove_audio_track("mic-a"));
    EXPECT_TRUE(vod.sources().empty());
    EXPECT_EQ(vod.mixer()->numsinkpads, 0);
    EXPECT_EQ(gst_test::child(vod.pipeline()->element(), bin_name.c_str()), GstRef<GstElement>());
    // Removing what is not there is no error and says nothing.
    logs.clear();
    EXPECT_TRUE(vod.remove_audio_track("mic-a"));
    EXPECT_TRUE(logs.records(audio_engine::audio_engine_state::audio_mixer::kLogTarget).empty());
}

// What GStreamer warns of while it lives (from any thread).
class GstWarnings {
public:
    GstWarnings()
        : id_(g_log_set_handler("GStreamer", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                &GstWarnings::keep, this)) {}
    ~GstWarnings() { g_log_remove_handler("GStreamer", id_); }
    // GLib holds this object's address as the handler's user data, so the object must not be
    // copied or moved.
    GstWarnings(const GstWarnings&) = delete;
    GstWarnings& operator=(const GstWarnings&) = delete;

    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    // Static, as GLib calls a plain function pointer; the object comes back through the last
    // argument. The text is copied, since it need not outlive the call.
    static void keep(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
        auto& warnings = *static_cast<GstWarnings*>(self);
        std::lock_guard lock(warnings.mutex_);
        warnings.messages_.emplace_back(message);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    // Declared last so that the mutex and the list are already constructed when the handler is
    // installed and another thread may call it.
    guint id_;
};

// A source's activation links it to the mixer from a probe that removes
// itself on its first call: nothing removes it a second time.
TEST_F(MixerTest, ActivatingAndRemovingSourcesLeavesGStreamerNothingToWarnOf) {
    AudioMixer& vod = make(AudioMixerId::Vod);
    Listener out(vod_channel());
    TwoMicStudio s;
    GstWarnings warnings;
    for (const char* id : {"mic-a", "mic-b"}) {
        auto added = block_on(vod.add_audio_track(s.source(id), provider));
        ASSERT_TRUE(added) << added.error().display();
    }
    apply_node_refs(mixers, node_ref_index(s.studio));
    // Hearing the tone proves that the linking probe of mic-a has run before the source is
    // removed. mic-b is removed while still muted.
    EXPECT_NEAR(out.rms_near(sine_rms(0.4), 0.03), sine_rms(0.4), 0.03) << "the active source is linked";
    ASSERT_TRUE(vod.remove_audio_track("mic-a"));
    ASSERT_TRUE(vod.remove_audio_track("mic-b"));
    EXPECT_EQ(warnings.messages(), std::vector<std::string>{});
}

TEST_F(MixerTest, StreamingMixerIsNotStartedByActivationAndWarnsOnEveryAdd) {
    AudioMixer& streaming = make(AudioMixerId::Streaming);
    EXPECT_NE(streaming.pipeline()->current_state(), PipelineState::Playing);
    TwoMicStudio s;
    LogCapture logs;
    for (const char* id : {"mic-a", "mic-b"}) {
        auto added = block_on(streaming.add_audio_track(s.source(id), provider));
        // Either outcome of the add is accepted here; what must hold is that an entry exists
        // exactly when the add succeeded.
        EXPECT_EQ(streaming.sources().contains(id), added.has_value());
    }
    // One warning per add: the first add does not leave the mixer active for the second.
    EXPECT_EQ(logs.count("Mixer is not active, activating before adding source"), 2u);
    EXPECT_NE(streaming.pipeline()->current_state(), PipelineState::Playing);
}

TEST_F(MixerTest, RemovingASourceFromEveryMixerAndMonitorErrors) {
    make(AudioMixerId::Vod);
    TwoMicStudio s;
    ASSERT_TRUE(block_on(mixers.at(AudioMixerId::Vod)->add_audio_track(s.source("mic-a"), provider)));
    EXPECT_TRUE(remove_source_resources(mixers, "mic-a"));
    EXPECT_TRUE(mixers.at(AudioMixerId::Vod)->sources().empty());
    // Removal is idempotent: an unknown source, or a map without mixers as below, still counts as
    // success.
    EXPECT_TRUE(remove_source_resources(mixers, "unknown"));
    Mixers none;
    EXPECT_TRUE(remove_source_resources(none, "mic-a"));

    // The map holds just the Vod mixer, so there is no monitor to add the track to.
    auto monitor = block_on(audio_mixer::add_monitor_track(mixers, s.source("mic-a"), provider));
    ASSERT_FALSE(monitor);
    EXPECT_EQ(monitor.error().code(), shared_lib::ErrorCode::NotFound);
    EXPECT_EQ(monitor.error().message(), "Monitor not found");

    // A source the media side cannot serve fails the add and leaves no entry.
    auto missing = block_on(mixers.at(AudioMixerId::Vod)->add_audio_track(s.source("mic-c"), provider));
    ASSERT_FALSE(missing);
    // The provider's own error comes through the mixer with its message unchanged.
    EXPECT_EQ(missing.error().message(), "No audio for source");
    EXPECT_TRUE(mixers.at(AudioMixerId::Vod)->sources().empty());
}

}  // namespace
