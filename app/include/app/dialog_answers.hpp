#pragma once

// Dialogs answered from a file instead of by a person, so that tests which
// drive the interface in a browser can pick files and answer questions. The
// file is JSON, {"paths": [...], "accepted": true}, both keys optional, and
// is read again for every dialog, so a test may change its answer between
// two. A missing, unreadable or malformed file answers as a person who
// cancels.
//
// Thread contract: the hook runs on the main thread, like every dialog.

#include <filesystem>
#include <string_view>

#include "webview/plugins/plugins.hpp"

namespace app {

// The log target of start-up and of the dialogs' answers.
inline constexpr std::string_view kUtilsLogTarget = "Quillmoor::utils";

inline constexpr const char* kDialogAnswersFileEnv = "QUILLMOOR_DIALOG_ANSWERS_FILE";

webview::plugins::DialogAnswer read_dialog_answer(const std::filesystem::path& file);

// The hook answering from the file that QUILLMOOR_DIALOG_ANSWERS_FILE names;
// empty (people answer) when it is unset.
webview::plugins::DialogHook dialog_answers_hook();

}  // namespace app
