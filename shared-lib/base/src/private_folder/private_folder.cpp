/*
 * Creates and repairs folders and files that only their owner may access, reporting failures as
 * error codes. make_private_folder() sets one folder to 0700, tighten_private_tree() takes group
 * and other rights from everything below a folder, and replace_private_file() swaps in a file's
 * new content in one step.
 */
#include "shared_lib/private_folder/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace shared_lib::private_folder {

namespace fs = std::filesystem;

namespace {

constexpr auto kOthers = fs::perms::group_all | fs::perms::others_all;

// Has to be called before anything else can change errno, which is why the failure paths below
// save its result before closing.
std::error_code errno_code() { return {errno, std::generic_category()}; }

}  // namespace

std::error_code make_private_folder(const fs::path& folder) {
    std::error_code ec;
    // A link to a folder counts as that folder: the user put it there.
    if (fs::is_directory(fs::status(folder, ec))) {
        return ::chmod(folder.c_str(), 0700) == 0 ? std::error_code() : errno_code();
    }
    if (fs::exists(fs::symlink_status(folder, ec))) return std::make_error_code(std::errc::not_a_directory);
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        const auto parent = folder.parent_path();
        // Missing parents are made the same way, each with 0700; a parent that exists keeps its
        // mode.
        if (!fs::exists(parent, ec)) {
            if (auto made = make_private_folder(parent)) return made;
        }
    }
    // The mode is given at creation: there is no moment in which it is open.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_code();
    return ::chmod(folder.c_str(), 0700) == 0 ? std::error_code() : errno_code();
}

std::error_code tighten_private_tree(const fs::path& folder) {
    std::error_code ec;
    const auto top = fs::status(folder, ec);
    if (ec) return ec;
    if (!fs::is_directory(top)) return std::make_error_code(std::errc::not_a_directory);
    fs::permissions(folder, kOthers, fs::perm_options::remove, ec);
    if (ec) return ec;
    std::error_code first;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) break;
        // Links are skipped, as changing permissions would act on their target.
        if (fs::is_symlink(status) || (status.permissions() & kOthers) == fs::perms::none) continue;
        std::error_code changed;
        fs::permissions(it->path(), kOthers, fs::perm_options::remove, changed);
        // One failure does not stop the walk; the first is reported at the end, unless the walk
        // itself broke off.
        if (changed && !first) first = changed;
    }
    return ec ? ec : first;
}

// The folder holding `path` is also set to 0700.
std::error_code replace_private_file(const fs::path& path, std::string_view text, mode_t mode) {
    if (auto made = make_private_folder(path.parent_path())) return made;
    const fs::path temporary = path.string() + ".tmp";
    // The umask can reduce the mode given here, and a leftover temporary file keeps its old one,
    // so fchmod sets it again.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return errno_code();
    ::fchmod(fd, mode);
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const auto failed = n < 0 ? errno_code() : std::make_error_code(std::errc::io_error);
            ::close(fd);
            return failed;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, so that a crash cannot leave the new name on
    // incomplete content.
    if (::fsync(fd) != 0) {
        const auto failed = errno_code();
        ::close(fd);
        return failed;
    }
    ::close(fd);
    return ::rename(temporary.c_str(), path.c_str()) == 0 ? std::error_code() : errno_code();
}

}  // namespace shared_lib::private_folder
