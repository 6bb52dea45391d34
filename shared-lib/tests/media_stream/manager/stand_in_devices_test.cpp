// The stand-in devices' loadable plugin, as a program that loads it sees it:
// GStreamer's own device monitor tool, started with and without the plugin's
// folder on GST_PLUGIN_PATH (in a process of its own, as the program would
// load it; this process registers the same types for the tests' provider).

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "test_devices.hpp"

namespace {

struct Listed {
    bool ran = false;
    std::string output;
};

// gst-device-monitor-1.0 `device_class`, with its registry in `registry_dir`.
Listed device_monitor(const std::string& device_class, const char* plugin_path, const std::string& registry_dir) {
    gchar** env = g_get_environ();
    env = g_environ_unsetenv(env, "GST_PLUGIN_PATH");
    if (plugin_path) env = g_environ_setenv(env, "GST_PLUGIN_PATH", plugin_path, TRUE);
    env = g_environ_setenv(env, "GST_REGISTRY", (registry_dir + "/registry.bin").c_str(), TRUE);
    std::vector<gchar*> argv{const_cast<gchar*>("gst-device-monitor-1.0"), const_cast<gchar*>(device_class.c_str()),
                             nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    Listed listed;
    listed.ran =
        g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error) &&
        g_spawn_check_wait_status(status, nullptr);
    listed.output = std::string(out ? out : "") + (err ? err : "") + (error ? error->message : "");
    g_clear_error(&error);
    g_free(out);
    g_free(err);
    g_strfreev(env);
    return listed;
}

TEST(StandInDevicesPlugin, ItsProviderListsTheCameraAndTheMicrophone) {
    test_support::TempDir registry;
    const auto cameras = device_monitor("Video/Source", QUILLMOOR_TEST_STAND_IN_PLUGIN_DIR, registry.path().string());
    ASSERT_TRUE(cameras.ran) << cameras.output;
    EXPECT_NE(cameras.output.find(std::string("name  : ") + test_devices::kCameraName), std::string::npos)
        << cameras.output;
    EXPECT_NE(cameras.output.find("caps  : video/x-raw, format=I420, width=320, height=240, framerate=30/1"),
              std::string::npos)
        << cameras.output;
    // What the program reads to identify a camera.
    EXPECT_NE(cameras.output.find("device.path = /dev/quillmoor-test-camera"), std::string::npos) << cameras.output;
    // The tool names the element the device makes: the source bin.
    EXPECT_NE(cameras.output.find("gst-launch-1.0 bin"), std::string::npos) << cameras.output;
    EXPECT_EQ(cameras.output.find(test_devices::kMicrophoneName), std::string::npos) << cameras.output;
    // The portrait camera, where its photograph is installed, at its 16:9 size.
    const auto portrait = cameras.output.find(std::string("name  : ") + test_devices::kPortraitCameraName);
    if (g_file_test(test_devices::kPortraitPicture, G_FILE_TEST_IS_REGULAR)) {
        ASSERT_NE(portrait, std::string::npos) << cameras.output;
        EXPECT_NE(
            cameras.output.find("caps  : video/x-raw, format=I420, width=640, height=360, framerate=30/1", portrait),
            std::string::npos)
            << cameras.output;
    } else {
        EXPECT_EQ(portrait, std::string::npos) << cameras.output;
    }

    const auto microphones =
        device_monitor("Audio/Source", QUILLMOOR_TEST_STAND_IN_PLUGIN_DIR, registry.path().string());
    ASSERT_TRUE(microphones.ran) << microphones.output;
    EXPECT_NE(microphones.output.find(std::string("name  : ") + test_devices::kMicrophoneName), std::string::npos)
        << microphones.output;
    EXPECT_NE(microphones.output.find("unique-id = quillmoor-test-microphone"), std::string::npos)
        << microphones.output;
}

TEST(StandInDevicesPlugin, WithoutItsFolderOnThePluginPathNothingStandsIn) {
    test_support::TempDir registry;
    const auto listed = device_monitor("Video/Source", nullptr, registry.path().string());
    // The tool fails when no device at all is found; either way the stand-in is absent.
    EXPECT_EQ(listed.output.find(test_devices::kCameraName), std::string::npos) << listed.output;
}

}  // namespace
