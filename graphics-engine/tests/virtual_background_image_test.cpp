/*
 * Checks how read_background_image turns a name into pixels or an error. The tests build their
 * files in a temporary folder, call the function with a path and compare the size and bytes it
 * returns, or the exact error text. One test also changes the process's working folder, to show
 * that two relative names lead to built-in pictures while a third is looked up on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "graphics_engine/graphics_engine_state/graphics_engine_state.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using graphics_engine::graphics_engine_state::read_background_image;
namespace images = test_support::images;

// The stream is closed on return, so a reader opened afterwards finds the whole file. Binary mode
// keeps the image bytes untranslated.
void write(const std::filesystem::path& path, const images::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(VirtualBackgroundImage, IsReadFromARegularFileAsRgba) {
    test_support::TempDir dir;
    // Two pixels, opaque red and half-transparent blue. Comparing all 2 × 1 × 4 = 8 bytes also
    // shows that rows carry no padding and that blue stays 255 rather than being scaled by its
    // alpha of 128.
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

// Restores the working folder when the test ends.
class InFolder {
public:
    // The old folder is stored in the initialiser, before the body changes it; afterwards it could
    // no longer be asked for.
    explicit InFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(previous_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::filesystem::path previous_;
};

TEST(VirtualBackgroundImage, TheInterfacesPicturesAreTheProgramsOwnWhereverItRuns) {
    // A folder where the interface's relative names would reach other files:
    // the program's pictures win all the same.
    test_support::TempDir dir;
    std::filesystem::create_directories(dir.path() / "public");
    std::filesystem::create_directories(dir.path() / "work");
    const images::Rgba red{255, 0, 0, 255};
    // From "work", the first name below resolves to this 1 × 1 decoy, so reading it from disk
    // would fail the 1920 × 1080 check.
    write(dir.path() / "public" / "image-bg-1.jpg", images::png(1, 1, 4, red));
    // Declared after dir and so destroyed first: the process leaves the folder while it still
    // exists.
    InFolder in(dir.path() / "work");
    std::vector<std::vector<std::uint8_t>> seen;
    for (const char* name : {"../public/image-bg-1.jpg", "../public/image-bg-2.jpg"}) {
        auto image = read_background_image(name);
        ASSERT_TRUE(image) << name << ": " << image.error().message();
        EXPECT_EQ(image->width, 1920u) << name;
        EXPECT_EQ(image->height, 1080u) << name;
        const auto bytes = image->pixels.bytes();
        const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
        seen.emplace_back(first, first + bytes.size());
    }
    // Differing pixels rule out one picture answering to both names.
    EXPECT_NE(seen[0], seen[1]);
    // Any other name is a file of the user's, read from where it says.
    auto other = read_background_image("../public/image-bg-3.jpg");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "Failed to read image file: No such file or directory");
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
    // The folder and the pipe are refused for their file type, while notes.png is refused for its
    // content despite its extension.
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
