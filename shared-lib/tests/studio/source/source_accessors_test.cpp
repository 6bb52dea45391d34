/*
 * Checks what a Source answers about itself whichever kind it holds: size, stream id, ownership,
 * name, key and error state. Kinds that lack a property either return an error or an empty
 * optional, or log the misuse, and the tests pin which of these applies.
 */
#include <gtest/gtest.h>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace {

using namespace shared_lib::studio::source;

DevicesSource devices(std::optional<VideoSourceData> video, std::string client = "c1") {
    DevicesSource d;
    d.id = "dev1";
    d.client_id = std::move(client);
    d.stream_id = "s1";
    d.video = std::move(video);
    return d;
}

TEST(SourceAccessors, Sizes) {
    // A placeholder has no size members and still reports 1920 by 1080.
    Source placeholder(PlaceholderSource{"p", "k", "P", std::nullopt, "l", false});
    EXPECT_EQ(placeholder.size().value(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
    EXPECT_EQ(placeholder.size_f().value(), (std::pair<float, float>{1920.0f, 1080.0f}));

    // Without video there is nothing to measure, so the error carries the id of the source that
    // failed.
    auto missing = Source(devices(std::nullopt)).size();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "devices source does not have size");
    EXPECT_EQ(missing.error().id(), "dev1");
    EXPECT_EQ(missing.error().code(), shared_lib::ErrorCode::InvalidType);
    EXPECT_FALSE(Source(FileSource{}).size());
    EXPECT_EQ(Source(FileSource{}).size().error().message(), "file source does not have size");

    Source cam(devices(VideoSourceData{"cam", 1280, 720, 30.0, false, std::nullopt}));
    EXPECT_EQ(cam.size().value(), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
    EXPECT_EQ(Source(GroupSource{"g", "k", "G", 5, 6}).size().value(), (std::pair<std::uint32_t, std::uint32_t>{5, 6}));

    // The free function words the same fault differently from size().
    auto vs = video_size(devices(std::nullopt));
    ASSERT_FALSE(vs);
    EXPECT_EQ(vs.error().message(), "Failed to get video size, device source does not have video");
}

TEST(SourceAccessors, StreamIds) {
    // A text has no stream at all, whereas a default screen has one whose id is empty; callers can
    // tell the two apart.
    EXPECT_EQ(Source(TextSource{}).stream_id(), std::nullopt);
    ScreenSource screen;
    EXPECT_EQ(Source(screen).stream_id(), std::string());
    EXPECT_EQ(Source(devices(std::nullopt)).stream_id(), "s1");
}

TEST(SourceAccessors, RemoteOwnership) {
    // The untouched page is local to whichever client asks. A changed name or key makes it an
    // ordinary browser source, judged by its client id.
    Source lt(lower_third());
    for (const char* local : {"", "c1", "other"}) EXPECT_FALSE(lt.is_remote(local)) << local;
    auto renamed = lower_third();
    renamed.name = "changed";
    EXPECT_TRUE(Source(renamed).is_remote("c1"));
    auto rekeyed = lower_third();
    rekeyed.key = "k2";
    EXPECT_TRUE(Source(rekeyed).is_remote("c1"));
    EXPECT_FALSE(Source(devices(std::nullopt, "c1")).is_remote("c1"));
    // Client ids are compared with letter case.
    EXPECT_TRUE(Source(devices(std::nullopt, "C1")).is_remote("c1"));
    EXPECT_FALSE(Source(SceneSource{}).is_remote("c1"));
}

TEST(SourceAccessors, LowerThirdAddress) {
    // Inside an application bundle the assets are in Resources, beside MacOS; elsewhere they are
    // next to the executable.
    EXPECT_EQ(lower_third_url_for("/Applications/X.app/Contents/MacOS/X"),
              "file:///Applications/X.app/Contents/Resources/browsersource-assets/lower-thirds.html");
    EXPECT_EQ(lower_third_url_for("/opt/x/bin/x"), "file:///opt/x/bin/browsersource-assets/lower-thirds.html");
    EXPECT_EQ(lower_third().url.rfind("file:///", 0), 0u);
}

TEST(SourceAccessors, NameKeyAndError) {
    Source layout(LayoutSource{"l", "k", LayoutName::Cinema, 1, 1});
    // A layout's name is its arrangement, so a free-text name must leave it alone.
    layout.set_name("x");
    EXPECT_EQ(layout.as<LayoutSource>()->name, LayoutName::Cinema);
    layout.set_key("k2");
    EXPECT_EQ(layout.as<LayoutSource>()->key, "k2");

    Source dev(devices(std::nullopt));
    // The result tells whether the state changed: setting gives true, repeating gives false,
    // clearing gives true.
    EXPECT_TRUE(dev.set_error(SourceError::DeviceRemovedError));
    EXPECT_FALSE(dev.set_error(SourceError::DeviceRemovedError));
    EXPECT_TRUE(dev.set_error(std::nullopt));

    // The capture has to exist before the call whose message it counts.
    shared_lib::logging::LogCapture capture;
    Source screen(ScreenSource{});
    EXPECT_FALSE(screen.set_error(SourceError::DeviceRemovedError));
    EXPECT_EQ(capture.count("Unexpected source.set_error() usage for source type. screen. Missing implementation?"),
              1u);
}

TEST(SourceAccessors, DefaultScreenAudio) {
    auto a = default_screen_audio("System");
    EXPECT_EQ(a.device_name, "System");
    EXPECT_EQ(a.sample_rate, 48000u);
    EXPECT_EQ(a.mixers, (std::set{shared_lib::media_types::AudioMixerId::Vod}));
    EXPECT_FALSE(a.echo_cancellation);
}

}  // namespace
