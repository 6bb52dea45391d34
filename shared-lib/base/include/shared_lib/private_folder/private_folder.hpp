#pragma once

// Folders that hold this user's data (settings, session, database, logs)
// are the user's alone: 0700, and 0600 for the files in them. Other users
// of the machine have no business reading a session or a log.

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace shared_lib::private_folder {

// Creates `folder` and each missing parent as 0700, and sets `folder` itself
// to 0700 when it already existed.
std::error_code make_private_folder(const std::filesystem::path& folder);

// Takes every permission of group and others from `folder` and from all it
// holds (folders 0755 become 0700, files 0644 become 0600). Symbolic links
// inside it are neither followed nor changed. Runs at start, for folders
// made before they were private.
std::error_code tighten_private_tree(const std::filesystem::path& folder);

// Replaces `path` with `text` through a temporary file beside it, made with
// `mode` and synced before it takes the name, so that a crash mid-write
// leaves the old content; its folder is made private when missing.
std::error_code replace_private_file(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600);

}  // namespace shared_lib::private_folder
