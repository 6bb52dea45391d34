#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "recorder_fixture.hpp"
#include "rtmp_server.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

using namespace recorder_test;
using outputs::OutputState;
using shared_lib::logging::LogCapture;

constexpr const char* kKey = "s3cr3t-stream-key";

// No log line and no bus message the program saw names the stream key.
void expect_key_nowhere(const LogCapture& logs, const BusLog& bus) {
    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find(kKey), std::string::npos) << record.message;
    for (const auto& line : bus.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(RecorderTest, StreamsToAnRtmpServerWhichRecordsWhatItReceived) {
    RtmpServer server(dir_ / "rtmp");
    if (auto why = server.start()) FAIL() << *why;
    LogCapture logs;
    Recorder& recorder = make_recorder();
    auto added = run(recorder.add_rtmp_output("youtube", server.url(kKey)));
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ(added->state, OutputState::Active);
    feed_on();
    auto frames = count_frames();
    ASSERT_TRUE(run(recorder.start_recording()));
    ASSERT_TRUE(frames->wait_more(90));

    auto removed = run(recorder.remove_output("youtube"));
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(std::get<outputs::RtmpOutput>(removed->output).url, server.url(kKey));
    // The server closes its recording when the publisher goes.
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(server.recording(kKey)); }));
    server.stop();

    const std::string report = discover(server.recording(kKey));
    EXPECT_NE(report.find("video/x-h264"), std::string::npos) << report;
    EXPECT_NE(report.find("Width: 640"), std::string::npos) << report;
    EXPECT_NE(report.find("audio/mpeg, mpegversion=(int)4"), std::string::npos) << report;
    EXPECT_GT(discovered_ms(report), 1500) << report;
    expect_key_nowhere(logs, *bus_);
}

TEST_F(RecorderTest, AnUnreachableRtmpServerIsReportedWhileTheFileGoesOn) {
    LogCapture logs;
    Recorder& recorder = make_recorder();
    ASSERT_TRUE(run(recorder.add_file_output("kept.mp4", dir_.string())));
    // Nothing listens on this port.
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(free_port()) + "/live/" + kKey;
    ASSERT_TRUE(run(recorder.add_rtmp_output("twitch", url)));
    feed_on();
    auto frames = count_frames();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(recorder.start_recording()));

    EXPECT_TRUE(bus_->wait_for("error twitch::rtmp_sink")) << "the failed stream is reported on the bus";
    ASSERT_TRUE(frames->wait_more(60)) << "the encoders keep going";
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    auto completed = run(recorder.stop_recording(true));
    ASSERT_TRUE(completed) << completed.error().display();
    ASSERT_EQ(completed->size(), 2u);
    for (const auto& details : *completed) {
        // At least the 60 frames seen (2 s at 30 fps, less a fragment's
        // worth), at most the time passed since the start was asked for (the
        // pipeline's own start comes out of it on a busy machine).
        if (const auto* file = std::get_if<outputs::FileOutput>(&details.output)) {
            EXPECT_GE(static_cast<double>(file->duration_ms.value_or(0)), 2000.0 - 600.0);
            EXPECT_LE(static_cast<double>(file->duration_ms.value_or(0)), elapsed_ms + 600.0);
        }
    }
    expect_key_nowhere(logs, *bus_);
}

TEST_F(RecorderTest, DebugOutputServesFlvOnItsLoopbackPortOnly) {
    const std::uint16_t port = free_port();
    Recorder& recorder = make_recorder(port);
    auto added = with_state([](RecorderState& state) { return state.add_output("debug", outputs::DebugOutput{}); });
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ(added->output, outputs::Output{outputs::DebugOutput{}});
    feed_on();
    ASSERT_TRUE(run(recorder.start_recording()));
    ASSERT_TRUE(test_support::eventually([&] { return accepts_connections(port); }));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char header[3] = {};
    EXPECT_EQ(::recv(fd, header, sizeof(header), MSG_WAITALL), 3);
    ::close(fd);
    EXPECT_EQ(std::string(header, 3), "FLV");

    // The sink listens on the loopback address alone.
    auto shared = run(recorder.get_shared_data());
    auto state = shared->try_read();
    ASSERT_TRUE(state);
    auto sink = gst_test::child((*state)->pipeline().pipeline->element(), "debug::debug_output");
    ASSERT_TRUE(sink);
    gchar* host = nullptr;
    g_object_get(sink.get(), "host", &host, nullptr);
    EXPECT_STREQ(host, "127.0.0.1");
    g_free(host);
}

}  // namespace
