#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gst/gst_test_support.hpp"
#include "shared_lib/debug/latency_trace.hpp"
#include "shared_lib/gst/latency_probe.hpp"

namespace {

namespace trace = shared_lib::debug::latency_trace;

// The trace is switched on only by its variable at the start of a process:
// the case runs again in a process of its own that has it.
int run_self_traced(const std::string& trace_file) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const pid_t child = fork();
    if (child == 0) {
        setenv(trace::kEnvironmentVariable, trace_file.c_str(), 1);
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<nlohmann::json> trace_records() {
    std::vector<nlohmann::json> out;
    std::istringstream lines(trace::records_text());
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// A frame crosses processes as RTP packets: the trace keys each packet of
// the traced payload type by its stream and timestamp beside the frame's
// own key, so that a packet seen elsewhere (another process, the network)
// finds the frame it belongs to, and the depayloaded frame finds it again.
TEST(LatencyProbe, RtpPacketsCarryTheirStreamAndTimestampToTheFrameTheyMake) {
    if (!trace::enabled()) {
        const auto file =
            std::filesystem::temp_directory_path() / ("latency-probe-test-" + std::to_string(getpid()) + ".jsonl");
        EXPECT_EQ(run_self_traced(file.string()), 0) << "the traced run failed";
        std::filesystem::remove(file);
        return;
    }
    gst_test::ensure_gstreamer();
    // Small packets: every frame leaves in several, the keyframe in many.
    auto pipeline = gst_test::launch(
        "videotestsrc num-buffers=4 ! video/x-raw,width=64,height=48,framerate=25/1 ! vp8enc deadline=1 ! "
        "rtpvp8pay name=pay pt=101 ssrc=305419896 timestamp-offset=1000 mtu=120 ! rtpvp8depay name=depay ! "
        "fakesink");
    ASSERT_TRUE(pipeline);
    auto pay = gst_test::child(pipeline.get(), "pay");
    GstPad* packets = gst_element_get_static_pad(pay.get(), "src");
    shared_lib::gst::trace_rtp_pad(packets, trace::Stage::Sent, "video", 101);
    // Another payload type's packets are not the traced track's.
    shared_lib::gst::trace_rtp_pad(packets, trace::Stage::Transmitted, "audio", 97);
    gst_object_unref(packets);
    shared_lib::gst::trace_depayloaders(pipeline.get(), "video");
    ASSERT_TRUE(gst_test::play(pipeline.get()));
    auto bus = gst_test::GstRef<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
    GstMessage* end =
        gst_bus_timed_pop_filtered(bus.get(), 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    gst_test::stop(pipeline.get());

    std::map<std::uint32_t, std::set<std::uint64_t>> frames_of_timestamp;
    std::set<std::uint64_t> depayloaded;
    std::size_t packets_seen = 0;
    for (const auto& r : trace_records()) {
        EXPECT_NE(r["stage"], "transmitted") << r.dump();
        if (r["stage"] == "depayloaded") {
            EXPECT_FALSE(r.contains("rtp")) << "a whole frame is no packet: " << r.dump();
            depayloaded.insert(r["frame"].get<std::uint64_t>());
        }
        if (r["stage"] != "sent") continue;
        ++packets_seen;
        ASSERT_TRUE(r.contains("ssrc") && r.contains("rtp")) << r.dump();
        EXPECT_EQ(r["ssrc"].get<std::uint32_t>(), 305419896u);
        frames_of_timestamp[r["rtp"].get<std::uint32_t>()].insert(r["frame"].get<std::uint64_t>());
    }
    // Four frames of 25 a second on the 90 kHz clock from the offset, the
    // packets of each (one list, or one by one) all naming one frame.
    EXPECT_GE(packets_seen, 4u);
    std::set<std::uint32_t> timestamps;
    std::set<std::uint64_t> sent_frames;
    for (const auto& [timestamp, frames] : frames_of_timestamp) {
        timestamps.insert(timestamp);
        EXPECT_EQ(frames.size(), 1u) << "packets of timestamp " << timestamp << " name several frames";
        sent_frames.insert(frames.begin(), frames.end());
    }
    EXPECT_EQ(timestamps, (std::set<std::uint32_t>{1000, 4600, 8200, 11800}));
    EXPECT_EQ(sent_frames, depayloaded);
    EXPECT_EQ(depayloaded.size(), 4u);
}

}  // namespace
