// The fuzz targets' corpora (shared-lib/fuzz/), replayed in the normal suite:
// the change reader's inputs through the same budget check its target makes,
// the file probe's MP4 and WebM cases through the probe a file source uses.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../../fuzz/studio_budget.hpp"
#include "shared_lib/gst/utils/file_probe.hpp"
#include "shared_lib/gst/utils/media_probe.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const std::string& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(fs::path(QUILLMOOR_FUZZ_REGRESSIONS) / folder))
        if (entry.is_regular_file()) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each input stays within the caps, and the seeds reach the cases they are
// named for: a text at its caps and four of the largest pictures are taken,
// what goes past a cap is not.
TEST(FuzzRegressions, PeersChangesLeaveTheStudioWithinItsCaps) {
    const std::map<std::string, std::size_t> applied = {
        {"text-at-its-caps", 1},
        {"text-past-its-length", 1},
        {"text-past-its-font-size", 1},
        {"text-replaced-past-its-caps", 1},
        {"picture-larger-than-kept", 1},
        {"picture-sides-at-the-top", 1},
        {"pictures-past-the-budget", 4},
        {"picture-grown-past-the-budget", 5},
        {"picture-filed-under-another-id", 4},
    };
    const auto files = files_in("state_change");
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        const auto replay = studio_budget::replay_changes(read(file));
        EXPECT_FALSE(replay.over) << file.filename() << ": " << *replay.over;
        if (auto it = applied.find(file.filename().string()); it != applied.end())
            EXPECT_EQ(replay.applied, it->second) << file.filename();
    }
}

// A file whose header is cut short or lies is answered, with its streams or
// an error, as any file is.
TEST(FuzzRegressions, TheFileProbeAnswersCutAndLyingHeaders) {
    gst_init(nullptr, nullptr);
    auto probe = shared_lib::gst::utils::file_probe::FileProbe::create();
    ASSERT_TRUE(probe) << probe.error().display();
    const auto files = files_in("file_probe");
    ASSERT_FALSE(files.empty());
    std::size_t listed_video = 0;
    for (const auto& file : files) {
        auto uri = shared_lib::gst::utils::GstFileUri::new_local(file);
        ASSERT_TRUE(uri);
        auto probed = (*probe)->probe(uri->text());
        if (probed) listed_video += probed->video_streams.size();
    }
    // The whole files are read as what they are, so the cases reach the
    // demuxers rather than being refused at the first byte.
    EXPECT_GT(listed_video, 0u);
}

}  // namespace
