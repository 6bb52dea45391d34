/*
 * Checks on a real file system that private folders are created for their owner alone and that an
 * existing tree is tightened to the same standard. Each test works in its own temporary folder,
 * sets modes explicitly, calls the function and reads the modes back. Both functions return an
 * error code, so a false result means success.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "shared_lib/private_folder/private_folder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using shared_lib::private_folder::make_private_folder;
using shared_lib::private_folder::tighten_private_tree;

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type but keeps the setuid, setgid and sticky bits, so a stray one would show up; a path that
// cannot be read gives 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The temporary stream is closed at the end of its statement, before the mode is set. The mode
// needs its own chmod because the umask applies to newly created files.
void make_file(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "x";
    ::chmod(path.c_str(), mode);
}

TEST(PrivateFolder, MadeWithItsMissingParentsForTheUserAlone) {
    test_support::TempDir home;
    ::chmod(home.path().c_str(), 0755);
    const auto folder = home.path() / "share" / "app" / "logs";
    ASSERT_FALSE(make_private_folder(folder));
    for (const auto& made : {home.path() / "share", home.path() / "share" / "app", folder})
        EXPECT_EQ(mode_of(made), 0700u) << made;
    // What was there before is not the program's to change.
    EXPECT_EQ(mode_of(home.path()), 0755u);

    // An existing folder of everyone's is taken over; a file is no folder.
    ::chmod(folder.c_str(), 0755);
    ASSERT_FALSE(make_private_folder(folder));
    EXPECT_EQ(mode_of(folder), 0700u);
    make_file(folder / "file", 0644);
    EXPECT_EQ(make_private_folder(folder / "file"), std::make_error_code(std::errc::not_a_directory));
}

TEST(PrivateFolder, ATreeOfAnOlderStartLosesEveryoneElsesAccess) {
    test_support::TempDir home;
    const auto data = home.path() / "data";
    const auto outside = home.path() / "outside.txt";
    fs::create_directories(data / "logs");
    struct Entry {
        fs::path path;
        mode_t before;
        mode_t after;
    };
    // The expected mode is the old one with the group's and others' bits removed: 0775 becomes
    // 0700 and 0666 becomes 0600. The owner's bits stay, so the tool remains executable.
    const Entry entries[] = {
        {data, 0755, 0700},
        {data / "logs", 0775, 0700},
        {data / "logs" / "quillmoor.log", 0644, 0600},
        {data / "settings.json", 0666, 0600},
        {data / "session.protected.json", 0600, 0600},
        {data / "tool", 0755, 0700},
    };
    for (const auto& e : entries) {
        // The two folders already exist, so only the files are created; every entry then gets its
        // starting mode.
        if (!fs::exists(e.path)) make_file(e.path, e.before);
        ::chmod(e.path.c_str(), e.before);
    }
    // A link is neither followed nor changed: what it names is not ours.
    make_file(outside, 0644);
    fs::create_symlink(outside, data / "link");

    ASSERT_FALSE(tighten_private_tree(data));
    for (const auto& e : entries) EXPECT_EQ(mode_of(e.path), e.after) << e.path;
    // chmod follows links, so a walk that treated the link as an ordinary file would have left
    // 0600 here.
    EXPECT_EQ(mode_of(outside), 0644u);
    EXPECT_TRUE(fs::is_symlink(data / "link"));
}

}  // namespace
