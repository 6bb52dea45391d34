// Reading a local file the user chose (an image to upload or to show): only
// a regular file is read, so a pipe, a device or a folder is refused at
// once instead of holding the caller.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "graphics_engine/assets/asset_manager.hpp"
#include "support/block_on.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace graphics_engine::assets;
using shared_lib::AppResult;

struct Case {
    const char* name;
    std::string path;
    std::string cause;
};

class LocalFileRead : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_.path() / "picture.png", std::ios::binary) << "PNG bytes";
        std::filesystem::create_directory(dir_.path() / "folder");
        // Nobody ever writes to it: opening it for reading the usual way
        // would wait for a writer for ever.
        ASSERT_EQ(mkfifo((dir_.path() / "pipe").c_str(), 0600), 0);
    }

    std::string at(const char* name) const { return (dir_.path() / name).string(); }

    // What is no regular file, with the reason each read is refused.
    std::vector<Case> refused() const {
        return {{"missing", at("missing.png"), "No such file or directory"},
                {"folder", at("folder"), "not a regular file"},
                {"pipe", at("pipe"), "not a regular file"},
                {"device", "/dev/zero", "not a regular file"}};
    }

    test_support::TempDir dir_;
};

TEST_F(LocalFileRead, OnlyARegularFileIsRead) {
    auto bytes = read_bytes(at("picture.png"));
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()), "PNG bytes");

    for (const auto& c : refused()) {
        auto refused = read_bytes(c.path);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().message(), "Failed to read file " + c.path) << c.name;
        ASSERT_TRUE(refused.error().cause()) << c.name;
        EXPECT_EQ(refused.error().cause()->display, c.cause) << c.name;
    }
}

TEST_F(LocalFileRead, AnUploadOfWhatIsNoRegularFileIsRefusedBeforeAnythingIsSent) {
    // The service's address reaches nothing: a request would fail otherwise.
    AssetManager assets(dir_.path() / "assets", [] { return AppResult<std::string>(std::string("token")); },
                        {.base_url = "https://127.0.0.1:9"});
    for (const auto& c : refused()) {
        auto uploaded = test_support::block_on_result(assets.upload_image_file(c.path, "team"));
        ASSERT_FALSE(uploaded) << c.name;
        EXPECT_EQ(uploaded.error().message(), "Failed to create image form") << c.name;
        ASSERT_TRUE(uploaded.error().cause()) << c.name;
        EXPECT_EQ(uploaded.error().cause()->display, c.cause) << c.name;
    }
}

}  // namespace
