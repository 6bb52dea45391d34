/*
 * Answers dialogs from a JSON file when the environment names one. The hook keeps only the path
 * and reads the file anew for each request, so answers can change while the program runs.
 */
#include "app/dialog_answers.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shared_lib/json/ipc_argument.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/logging/log.hpp"

namespace app {

namespace {

struct AnswerFile {
    std::optional<std::vector<std::string>> paths;
    std::optional<bool> accepted;
};

const shared_lib::json::RecordSpec<AnswerFile>& json_record(std::type_identity<AnswerFile>) {
    using shared_lib::json::field;
    // Static because the function returns a reference to it.
    static const shared_lib::json::RecordSpec<AnswerFile> spec{
        "DialogAnswers", {field<&AnswerFile::paths>("paths"), field<&AnswerFile::accepted>("accepted")}};
    return spec;
}

}  // namespace

webview::plugins::DialogAnswer read_dialog_answer(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened gives the default answer without a log entry, unlike one that
    // cannot be read as JSON.
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    auto read = shared_lib::json::read_ipc_argument<AnswerFile>(text.str());
    if (!read) {
        shared_lib::logging::error(kUtilsLogTarget, "Dialog answers in {} cannot be read: {}", file.string(),
                                   read.error().text());
        return {};
    }
    // A field left out counts as no paths, or as not accepted.
    return {.paths = read->paths.value_or(std::vector<std::string>{}), .accepted = read->accepted.value_or(false)};
}

webview::plugins::DialogHook dialog_answers_hook() {
    const char* path = std::getenv(kDialogAnswersFileEnv);
    // Unset and empty both mean no hook.
    if (!path || !*path) return {};
    return [file = std::filesystem::path(path)](const webview::plugins::DialogRequest&) {
        return read_dialog_answer(file);
    };
}

}  // namespace app
