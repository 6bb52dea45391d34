// The recorder tests' entry. Given "--record-until-killed=<folder>" the
// process is instead the recording that a crash test kills: it records the
// test pattern and tone into <folder>/crash.mp4 until it is killed.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>
#include <cstdio>
#include <string_view>

#include "recorder_fixture.hpp"

namespace {

int record_until_killed(const std::string& folder) {
    using namespace recorder_test;
    if (!shared_lib::gst::init_gstreamer(QUILLMOOR_TEST_GST_CONFIG_DIR)) return 2;
    auto tone = gst_test::launch(
        "audiotestsrc is-live=true ! audio/x-raw,format=F32LE,rate=48000,channels=2 "
        "! interaudiosink channel=\"" +
        MediaTrackKey::for_recorder_audio("vod").to_string() + "\"");
    gst_test::play(tone.get());
    auto feed = ProgrammeFeed::create(
        shared_lib::gst::gst_element(ElementSpec("videotestsrc").property("is-live", true)).value(), small_video());
    if (!feed) return 3;
    asio::thread_pool pool(2);
    auto run = [&](auto task) { return asio::co_spawn(pool, std::move(task), asio::use_future).get(); };
    if (!run((*feed)->activate())) return 4;
    auto recorder =
        run(Recorder::create(std::nullopt, default_audio_settings(), small_video(), std::make_shared<BusLog>()));
    if (!recorder) return 5;
    if (!run((*recorder)->add_file_output("crash.mp4", folder))) return 6;
    if (!run((*recorder)->start_recording())) return 7;
    std::puts("recording");
    std::fflush(stdout);
    for (;;) pause();  // until the signal that ends it
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view kChild = "--record-until-killed=";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with(kChild)) return record_until_killed(std::string(arg.substr(kChild.size())));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
