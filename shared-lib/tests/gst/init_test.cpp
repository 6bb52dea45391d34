/*
 * Checks GStreamer start-up: where the plugin registry file is pointed, what gets published for
 * the rest of the program, and how installed plugins turn into a list of encoders. The registry,
 * the GST_REGISTRY variable and the shared clock belong to the whole process, so what one test
 * does stays for the next. Tests that need a first start-up therefore skip themselves once a
 * shared clock exists. Within them the order matters: the registry is pointed first, GStreamer
 * comes up next, rival plugins are registered after that, and init_gstreamer runs last.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gst_test_support.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/inter/inter_elements.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

using namespace shared_lib::gst;
using shared_lib::logging::LogCapture;
using namespace std::chrono_literals;

// Plugins are given in the order found, yet the text comes out in a fixed order: applemedia before
// nvcodec still gives Nvidia first. Names that stand for no family here, such as x264 and vaapi,
// add nothing, and Software is present even for an empty list.
TEST(GstInit, EncoderSetFollowsTheFamilyOrderNotTheDetectionOrder) {
    struct Case {
        std::vector<std::string_view> plugins;
        std::string text;
    };
    const Case cases[] = {
        {{}, "{Software}"},
        {{"applemedia"}, "{AppleMedia, Software}"},
        {{"applemedia", "nvcodec"}, "{Nvidia, AppleMedia, Software}"},
        {{"qsv", "amfcodec", "nvcodec", "applemedia"}, "{Nvidia, AMD, Quicksync, AppleMedia, Software}"},
        {{"x264", "vaapi"}, "{Software}"},
    };
    for (const auto& c : cases) {
        auto set = SystemEncoders::from_present_plugins(c.plugins);
        EXPECT_EQ(set.to_string(), c.text);
        // Software sorts last, so it can be the first entry only when no hardware family was
        // found.
        EXPECT_EQ(*set.encoders.begin() == HardwareEncoders::Software, c.text == "{Software}");
    }
}

// The unit is the largest one the value reaches, with the rest as a fraction and no trailing
// zeros: 1001ns passes one microsecond and reads 1.001µs, while 87ns stays in nanoseconds. Zero
// reaches no unit and falls to ns.
TEST(GstInit, DurationTextUsesTheLargestWholeUnit) {
    EXPECT_EQ(duration_text(1500ms), "1.5s");
    EXPECT_EQ(duration_text(2s), "2s");
    EXPECT_EQ(duration_text(12345678ns), "12.345678ms");
    EXPECT_EQ(duration_text(250us), "250µs");
    EXPECT_EQ(duration_text(1001ns), "1.001µs");
    EXPECT_EQ(duration_text(87ns), "87ns");
    EXPECT_EQ(duration_text(0ns), "0ns");
}

// Each test runs in a process of its own, so this one sees the first start-up.
TEST(GstInit, FirstStartUpPublishesClockBaseTimeAndEncodersThenSecondChangesNothing) {
    if (shared_clock()) GTEST_SKIP() << "start-up already ran in this process (run it alone, as ctest does)";
    EXPECT_FALSE(shared_base_time());
    EXPECT_FALSE(system_encoders());

    // Capturing has to begin before start-up, or the lines it logs would be missed.
    LogCapture capture;
    auto first = init_gstreamer(QUILLMOOR_TEST_GST_CONFIG_DIR);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::string(std::getenv("GST_REGISTRY")), std::string(QUILLMOOR_TEST_GST_CONFIG_DIR) + "/registry.bin");
    EXPECT_EQ(capture.count("System encoders: " + detect_system_encoders().to_string()), 1u);
    auto records = capture.records("shared_lib::gst", shared_lib::logging::Level::debug);
    ASSERT_EQ(records.size(), 1u);
    gchar* version = gst_version_string();
    EXPECT_TRUE(records[0].message.starts_with(std::string("gst ") + version + " initialized in "));
    g_free(version);

    auto clock = shared_clock();
    GstClock* system = gst_system_clock_obtain();
    // GStreamer hands out one system clock per process, each time with a new reference, so
    // comparing pointers is enough and the reference taken here must be given back.
    EXPECT_EQ(clock.get(), system);
    gst_object_unref(system);
    EXPECT_EQ(shared_base_time(), 0u);
    EXPECT_EQ(system_encoders(), detect_system_encoders());
    GstElementFactory* inter = gst_element_factory_find("quillmoorintersink");
    EXPECT_NE(inter, nullptr);
    if (inter) gst_object_unref(inter);

    // Emptied so that whatever is found below can only come from the second call.
    capture.clear();
    // A different directory on purpose: had the second call acted on it, GST_REGISTRY would now
    // name a file under /nonexistent/other.
    auto second = init_gstreamer("/nonexistent/other");
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(std::string(std::getenv("GST_REGISTRY")), std::string(QUILLMOOR_TEST_GST_CONFIG_DIR) + "/registry.bin");
    EXPECT_EQ(shared_clock().get(), clock.get());
}

// The program points the registry before its threads start; start-up, which
// runs on a thread of its own while others read the environment, must then
// leave the environment as it is: replacing a variable frees what a reader
// on another thread may still be walking.
TEST(GstInit, ARegistryPointedBeforehandLeavesTheEnvironmentUntouchedAtStartUp) {
    if (shared_clock()) GTEST_SKIP() << "start-up already ran in this process (run it alone, as ctest does)";
    // The result tells whether the variable was changed: true for a new path, false when it
    // already holds that one.
    EXPECT_TRUE(point_registry_at("/nonexistent/elsewhere"));
    EXPECT_FALSE(point_registry_at("/nonexistent/elsewhere"));
    EXPECT_EQ(std::string(std::getenv("GST_REGISTRY")), "/nonexistent/elsewhere/registry.bin");

    // An entry of our own: any rewrite of the variable would replace it.
    static std::string entry = std::string("GST_REGISTRY=") + QUILLMOOR_TEST_GST_CONFIG_DIR + "/registry.bin";
    // putenv places this very string in the environment without copying it, which is why the entry
    // is static: it must outlive the test.
    ASSERT_EQ(putenv(entry.data()), 0);
    const char* const value = entry.data() + std::string_view("GST_REGISTRY=").size();
    EXPECT_FALSE(point_registry_at(QUILLMOOR_TEST_GST_CONFIG_DIR));
    ASSERT_TRUE(init_gstreamer(QUILLMOOR_TEST_GST_CONFIG_DIR).has_value());
    // Compares addresses, not text: a rewrite with an equal value would still move the variable
    // elsewhere and fail here.
    EXPECT_EQ(std::getenv("GST_REGISTRY"), value);
}

gboolean register_one_feature(GstPlugin* plugin) {
    return gst_element_register(plugin, "qmfakeencoder", GST_RANK_NONE, GST_TYPE_BIN);
}
gboolean register_nothing(GstPlugin*) { return TRUE; }

// GStreamer up with the tests' registry, as start-up brings it, but before
// start-up registers our own elements.
void init_without_our_elements() {
    // Must come before gst_init_check, which reads GST_REGISTRY while loading the registry.
    point_registry_at(QUILLMOOR_TEST_GST_CONFIG_DIR);
    GError* error = nullptr;
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, &error)) << (error ? error->message : "");
}

// Gives an empty string when no feature has the name, and "(none)" when one exists without a
// plugin.
std::string plugin_of_factory(const char* name) {
    GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name);
    if (feature == nullptr) return "";
    const gchar* plugin = gst_plugin_feature_get_plugin_name(feature);
    // Copied before the feature is released, since the name is only borrowed from it.
    std::string text = plugin ? plugin : "(none)";
    gst_object_unref(feature);
    return text;
}

TEST(GstInit, OurInterElementsTakeNoNameAnInstalledPluginRegisters) {
    if (shared_clock()) GTEST_SKIP() << "start-up already ran in this process (run it alone, as ctest does)";
    init_without_our_elements();
    // Looked up before init_gstreamer, as afterwards our own elements would answer to these names.
    for (const char* name : {inter::kSinkFactory, inter::kSrcFactory}) {
        EXPECT_EQ(plugin_of_factory(name), "") << name << " is provided by an installed plugin";
    }
    ASSERT_TRUE(init_gstreamer(QUILLMOOR_TEST_GST_CONFIG_DIR).has_value());
    for (const char* name : {inter::kSinkFactory, inter::kSrcFactory}) {
        EXPECT_EQ(plugin_of_factory(name), inter::kPluginName) << name;
    }
}

// Takes the sink's name only and leaves the source's free, so the test can tell whether a failed
// start-up registers the other half.
gboolean register_a_sink_of_our_name(GstPlugin* plugin) {
    return gst_element_register(plugin, inter::kSinkFactory, GST_RANK_NONE, GST_TYPE_BIN);
}

// Registering ours over it would take the other plugin's element away from
// every pipeline of the process.
TEST(GstInit, StartUpFailsWhenAnotherPluginHoldsTheNameOfOurElement) {
    if (shared_clock()) GTEST_SKIP() << "start-up already ran in this process (run it alone, as ctest does)";
    init_without_our_elements();
    ASSERT_TRUE(gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "otherinter", "test",
                                           register_a_sink_of_our_name, "1.0", "LGPL", "test", "test",
                                           "https://test.invalid"));
    LogCapture capture;
    auto started = init_gstreamer(QUILLMOOR_TEST_GST_CONFIG_DIR);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), "Failed to register the inter-pipeline elements");
    EXPECT_EQ(capture.count("The element name quillmoorintersink is already registered by the plugin otherinter"), 1u);
    EXPECT_EQ(plugin_of_factory(inter::kSinkFactory), "otherinter");
    // The source's name was free, yet it stays unregistered: a clash on one name leaves neither
    // element of ours behind.
    EXPECT_EQ(plugin_of_factory(inter::kSrcFactory), "");
}

// Both plugins are in the registry, but only nvcodec brings an element, so Nvidia is listed and
// AppleMedia is not.
TEST(GstInit, PluginWithoutFeaturesCountsAsAbsent) {
    gst_test::ensure_gstreamer();
    ASSERT_TRUE(gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "nvcodec", "test",
                                           register_one_feature, "1.0", "LGPL", "test", "test",
                                           "https://test.invalid"));
    ASSERT_TRUE(gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "applemedia", "test", register_nothing,
                                           "1.0", "LGPL", "test", "test", "https://test.invalid"));
    EXPECT_EQ(detect_system_encoders().to_string(), "{Nvidia, Software}");
}

}  // namespace
