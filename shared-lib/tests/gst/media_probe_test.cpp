/*
 * Checks media discovery on small generated files, through a coroutine run to its end on a private
 * io_context and through a FileProbe called synchronously with a time limit of its own. Either way
 * gives stream data or an error, and the expected values follow from the pipelines that encode the
 * files. A loopback socket that never answers provides the timeouts. The URI test at the end
 * stands apart from the fixture and probes nothing.
 */
#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

#include <fmt/format.h>

#include "gst_test_support.hpp"
#include "media_fixtures.hpp"
#include "shared_lib/gst/utils/file_probe.hpp"
#include "shared_lib/gst/utils/media_probe.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

using namespace shared_lib::gst::utils;
using gst_test::Fixture;
using shared_lib::AppResult;
using shared_lib::ErrorCode;
using shared_lib::media_types::AudioDataFormat;
using shared_lib::media_types::AudioMimeType;
using shared_lib::media_types::AudioStreamLayout;
using shared_lib::media_types::VideoMimeType;

// Generous by default: a loaded machine makes discovery slow.
AppResult<MediaProbeData> probe(const GstFileUri& uri, std::optional<std::uint64_t> limit = 30'000) {
    boost::asio::io_context io;
    std::optional<AppResult<MediaProbeData>> result;
    // The handler captures by reference, which holds because run() below finishes inside this same
    // call.
    boost::asio::co_spawn(io, probe_media_uri(uri, limit),
                          [&](std::exception_ptr, AppResult<MediaProbeData> r) { result.emplace(std::move(r)); });
    // Returns once the io_context has no work left, so the handler has filled the optional before
    // it is dereferenced.
    io.run();
    return std::move(*result);
}

// The first request for a kind encodes its file, so GStreamer must be initialised by then. The
// fixture directory has a space in its name, which new_local turns into %20.
GstFileUri uri_of(Fixture f) { return GstFileUri::new_local(gst_test::fixture(f)).value(); }

class MediaProbe : public ::testing::Test {
protected:
    void SetUp() override { gst_test::ensure_gstreamer(); }
};

TEST_F(MediaProbe, AudioVideoFileGivesDurationAndBothStreams) {
    auto data = probe(uri_of(Fixture::AudioVideo));
    ASSERT_TRUE(data.has_value()) << data.error().display();
    // The duration is in milliseconds: 60 frames at 30 fps make 2000, and 94 buffers of 1024
    // samples at 48 kHz make about 2005. The tolerance covers both.
    EXPECT_NEAR(static_cast<double>(data->duration), 2000.0, 100.0);
    ASSERT_EQ(data->audio_streams.size(), 1u);
    ASSERT_EQ(data->video_streams.size(), 1u);
    const auto& [audio_id, audio] = *data->audio_streams.begin();
    // Each stream repeats the key it is stored under, so a stream taken out of the map still knows
    // its id.
    EXPECT_EQ(audio.stream_id, audio_id);
    EXPECT_EQ(audio.sample_rate, 48000u);
    EXPECT_EQ(audio.channels, 2u);
    EXPECT_EQ(audio.mimetype, AudioMimeType::Vorbis);
    const auto& [video_id, video] = *data->video_streams.begin();
    EXPECT_EQ(video.stream_id, video_id);
    EXPECT_EQ(video.width, 320u);
    EXPECT_EQ(video.height, 240u);
    EXPECT_DOUBLE_EQ(video.framerate, 30.0);
    EXPECT_EQ(video.mimetype, VideoMimeType::H264);
}

// The audio-only file holds unencoded S16LE samples, so sample format and layout can be checked
// exactly. Each file must also leave the other kind's map empty instead of failing.
TEST_F(MediaProbe, RawAudioFormatAndLayoutAndSingleKindFiles) {
    auto audio = probe(uri_of(Fixture::AudioOnly));
    ASSERT_TRUE(audio.has_value()) << audio.error().display();
    EXPECT_TRUE(audio->video_streams.empty());
    ASSERT_EQ(audio->audio_streams.size(), 1u);
    const auto& s = audio->audio_streams.begin()->second;
    EXPECT_EQ(s.format, AudioDataFormat::S16LE);
    EXPECT_EQ(s.layout, AudioStreamLayout::Interleaved);
    EXPECT_EQ(s.mimetype, AudioMimeType::Raw);

    auto video = probe(uri_of(Fixture::VideoOnly));
    ASSERT_TRUE(video.has_value()) << video.error().display();
    EXPECT_TRUE(video->audio_streams.empty());
    EXPECT_EQ(video->video_streams.size(), 1u);
}

TEST_F(MediaProbe, FailuresCarryTheirTexts) {
    auto not_media = probe(uri_of(Fixture::NotMedia));
    ASSERT_FALSE(not_media.has_value());
    EXPECT_EQ(not_media.error().message(), "Failed to get media details");

    // A local URI can be built for a path that does not exist; the absence shows only when it is
    // probed.
    auto missing = probe(GstFileUri::new_local(gst_test::fixture_dir() / "no such file.mkv").value());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "Failed to get media details");

    // from() accepts any text, so an unknown scheme is refused by the probe and not by the URI
    // type.
    auto refused = probe(GstFileUri::from("nosuchscheme://x"));
    ASSERT_FALSE(refused.has_value());
}

// Plants an idle source on the default main context as a tripwire: if the probe iterated that
// context, the source would be dispatched and set the flag.
TEST_F(MediaProbe, RunsOnItsOwnContextAndLeavesTheDefaultOneAlone) {
    bool default_dispatched = false;
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &default_dispatched, nullptr);
    // A null context means the default one.
    g_source_attach(idle, nullptr);
    ASSERT_TRUE(probe(uri_of(Fixture::AudioOnly)).has_value());
    EXPECT_FALSE(default_dispatched);
    // The probe must not leave a context of its own pushed as this thread's default.
    EXPECT_EQ(g_main_context_get_thread_default(), nullptr);
    // The source never fired, so it is still attached and points at a local variable. Destroying
    // it detaches it; the unref then drops the reference from its creation.
    g_source_destroy(idle);
    g_source_unref(idle);
}

TEST_F(MediaProbe, FileProbeProbesAgainAfterAFailure) {
    auto prober = file_probe::FileProbe::create().value();
    const std::string bad = uri_of(Fixture::NotMedia).text();
    auto failed = prober->probe(bad);
    ASSERT_FALSE(failed.has_value());
    // Only the prefix is fixed here; the text after it depends on the failure.
    EXPECT_TRUE(failed.error().message().starts_with("Failed to probe file: ")) << failed.error().message();
    EXPECT_EQ(failed.error().id(), bad);
    EXPECT_TRUE(failed.error().cause().has_value());

    // The probe's own 2 s limit: the quickest file to discover.
    auto data = prober->probe(uri_of(Fixture::StillImage).text());
    ASSERT_TRUE(data.has_value()) << data.error().display();
    EXPECT_EQ(data->video_streams.size(), 1u);

    // Capture starts before the reset, because the line is logged while the prober is being
    // destroyed.
    shared_lib::logging::LogCapture capture;
    prober.reset();
    EXPECT_EQ(capture.count("FileProbe stopped and resources released."), 1u);
}

// A loopback address whose server takes connections (the kernel completes
// them) but never answers: a discovery of it can only run out of time.
class SilentServer {
public:
    // The zeroed sin_port asks the kernel for a free port, and getsockname reads back which one it
    // gave. If a step fails, port_ stays 0, which the test checks before it goes on.
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (fd_ >= 0) close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The discoverer's limit is wall-clock time, which a starved machine can
// miss for any file: a timeout is tried again before it is reported.
TEST_F(MediaProbe, FileProbeTriesATimedOutFileAgainBeforeItReportsTheTimeout) {
    SilentServer server;
    ASSERT_NE(server.port(), 0);
    // The short limit keeps the test quick, since every attempt has to run out in full.
    auto prober = file_probe::FileProbe::create(std::chrono::milliseconds(200)).value();
    const std::string uri = fmt::format("http://127.0.0.1:{}/clip.mp4", server.port());
    shared_lib::logging::LogCapture capture;
    auto timed_out = prober->probe(uri);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().message(), "Failed to probe file: Timeout");
    // Every attempt but the last announces a retry: with three attempts, the lines would be for 1
    // of 3 and 2 of 3.
    for (int attempt = 1; attempt < file_probe::kProbeAttempts; ++attempt) {
        EXPECT_EQ(capture.count(fmt::format("Probing {} ran out of time (attempt {} of {}); trying again", uri, attempt,
                                            file_probe::kProbeAttempts)),
                  1u);
    }
    EXPECT_FALSE(capture.contains(fmt::format("(attempt {} of", file_probe::kProbeAttempts)));

    // Other failures are final at once.
    capture.clear();
    auto unhurried = file_probe::FileProbe::create().value();
    ASSERT_FALSE(unhurried->probe(uri_of(Fixture::NotMedia).text()).has_value());
    EXPECT_FALSE(capture.contains("trying again"));
}

TEST_F(MediaProbe, FileWithoutDurationGivesZero) {
    auto prober = file_probe::FileProbe::create().value();
    auto data = prober->probe(uri_of(Fixture::StillImage).text());
    ASSERT_TRUE(data.has_value()) << data.error().display();
    // A missing duration is reported as 0 and is no error.
    EXPECT_EQ(data->duration, 0u);
    ASSERT_EQ(data->video_streams.size(), 1u);
    EXPECT_EQ(data->video_streams.begin()->second.mimetype, VideoMimeType::PngImage);
}

TEST(GstFileUriTest, LocalOnlyForTheExactSchemeAndPathsArePercentEncoded) {
    struct Case {
        const char* text;
        GstFileUri::Kind kind;
    };
    for (auto [text, kind] :
         {Case{"file:///a.mp4", GstFileUri::Kind::Local}, Case{"file://", GstFileUri::Kind::Local},
          Case{"FILE:///a.mp4", GstFileUri::Kind::Remote}, Case{"file:/a.mp4", GstFileUri::Kind::Remote},
          Case{"https://example.org/a.mp4", GstFileUri::Kind::Remote}, Case{"", GstFileUri::Kind::Remote}}) {
        SCOPED_TRACE(text);
        auto uri = GstFileUri::from(text);
        EXPECT_EQ(uri.kind(), kind);
        EXPECT_EQ(uri.text(), text);
    }
    // from() keeps the text as given, so the space stays unencoded.
    EXPECT_EQ(GstFileUri::from("file:///a b.mp4").debug_form().compact(), R"(Local("file:///a b.mp4"))");

    // new_local does encode: a space becomes %20, # becomes %23 (bare, it would start a fragment),
    // and é becomes its two UTF-8 bytes, %C3%A9. The slashes stay.
    auto local = GstFileUri::new_local("/media/my clip #1 é.mp4").value();
    EXPECT_EQ(local.kind(), GstFileUri::Kind::Local);
    EXPECT_EQ(local.text(), "file:///media/my%20clip%20%231%20%C3%A9.mp4");

    auto remote = GstFileUri::new_remote("https://example.org/a.mp4");
    ASSERT_FALSE(remote.has_value());
    EXPECT_EQ(remote.error().message(), "Remote URIs are not supported yet");
}

}  // namespace
