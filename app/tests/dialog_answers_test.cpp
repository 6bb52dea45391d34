#include "app/dialog_answers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace app {
namespace {

struct AnswerCase {
    const char* name;
    // The file's text; none when there is no file.
    std::optional<std::string> text;
    std::vector<std::string> paths;
    bool accepted;
};

// Names the case in failure messages (gtest would print the struct's bytes).
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class DialogAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DialogAnswers, AreReadFromTheFileEachTime) {
    const auto& c = GetParam();
    test_support::TempDir dir;
    const auto file = dir.path() / "answers.json";
    if (c.text) std::ofstream(file) << *c.text;
    const auto answer = read_dialog_answer(file);
    EXPECT_EQ(answer.paths, c.paths);
    EXPECT_EQ(answer.accepted, c.accepted);
}

// Anything but a well-formed answer is a person who cancels: a test never
// gets a picked file it did not write.
INSTANTIATE_TEST_SUITE_P(
    Files, DialogAnswers,
    ::testing::Values(AnswerCase{"NoFile", std::nullopt, {}, false},
                      AnswerCase{"PickedFiles",
                                 R"({"paths": ["/home/a/clip.mp4", "/tmp/b c.png"]})",
                                 {"/home/a/clip.mp4", "/tmp/b c.png"},
                                 false},
                      AnswerCase{"Accepted", R"({"accepted": true})", {}, true},
                      AnswerCase{"Both", R"({"paths": ["/x"], "accepted": true})", {"/x"}, true},
                      AnswerCase{"Empty", "", {}, false}, AnswerCase{"Unfinished", R"({"paths": ["/x")", {}, false},
                      AnswerCase{"PathsNotAList", R"({"paths": "/x", "accepted": true})", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DialogAnswersHook, OnlyWhenTheVariableNamesAFile) {
    test_support::TempDir dir;
    const auto file = dir.path() / "answers.json";
    unsetenv(kDialogAnswersFileEnv);
    EXPECT_FALSE(dialog_answers_hook());
    setenv(kDialogAnswersFileEnv, file.c_str(), 1);
    const auto hook = dialog_answers_hook();
    unsetenv(kDialogAnswersFileEnv);
    ASSERT_TRUE(hook);
    const webview::plugins::DialogRequest open{.kind = webview::plugins::DialogRequest::Kind::Open};
    EXPECT_TRUE(hook(open).paths.empty());
    // A later answer reaches the next dialog.
    std::ofstream(file) << R"({"paths": ["/later.mp4"]})";
    EXPECT_EQ(hook(open).paths, std::vector<std::string>{"/later.mp4"});
}

}  // namespace
}  // namespace app
