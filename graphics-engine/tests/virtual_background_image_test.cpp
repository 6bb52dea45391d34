#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "graphics_engine/graphics_engine_state/graphics_engine_state.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using graphics_engine::graphics_engine_state::read_background_image;
namespace images = test_support::images;

void write(const std::filesystem::path& path, const images::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(VirtualBackgroundImage, IsReadFromARegularFileAsRgba) {
    test_support::TempDir dir;
    const images::Rgba pixels{255, 0, 0, 255, 0, 0, 255, 128};
    write(dir.path() / "back.png", images::png(2, 1, 4, pixels));
    auto image = read_background_image((dir.path() / "back.png").string());
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 1u);
    const auto bytes = image->pixels.bytes();
    EXPECT_EQ(images::Rgba(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                           reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size()),
              pixels);
}

struct Refusal {
    const char* name;
    const char* message;
};

TEST(VirtualBackgroundImage, RefusesWhatIsNoReadablePicture) {
    test_support::TempDir dir;
    write(dir.path() / "notes.png", images::bytes_of("not a picture at all"));
    std::filesystem::create_directory(dir.path() / "folder");
    // A pipe nobody writes to: reading it whole would never end.
    ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    const Refusal cases[] = {
        {"missing.png", "Failed to read image file: No such file or directory"},
        {"folder", "Failed to read image file: not a regular file"},
        {"pipe", "Failed to read image file: not a regular file"},
        {"notes.png", "Failed to load image from memory: unknown image format"},
    };
    for (const auto& c : cases) {
        auto image = read_background_image((dir.path() / c.name).string());
        ASSERT_FALSE(image) << c.name;
        EXPECT_EQ(image.error().message(), c.message) << c.name;
        EXPECT_EQ(image.error().kind(), shared_lib::errors::ErrorKind::Graphics) << c.name;
        EXPECT_EQ(image.error().code(), shared_lib::ErrorCode::Error) << c.name;
    }
}

}  // namespace
