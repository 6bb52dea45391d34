/*
 * Runs one table of pattern and text pairs through Glob, where a star stands for any run of
 * characters, even an empty one, and the rest must match exactly from the first character to the
 * last.
 */
#include <gtest/gtest.h>

#include "webview/acl/glob.hpp"

namespace webview::acl {
namespace {

TEST(Glob, MatchesWholeTextCaseSensitively) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    // Pieces between stars may not overlap: "a*a" needs two letters, so "a" fails and "aa" passes,
    // and "*ab*ab" needs "ab" twice.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "xmain", false},
        {"main", "", false},
        {"wodal-*", "wodal-", true},
        {"wodal-*", "wodal-6650a1f2", true},
        {"wodal-*", "window-6650a1f2", false},
        {"wodal-*", "Wodal-1", false},
        {"panel-*", "panel-", true},
        {"*", "", true},
        {"*", "anything", true},
        {"", "", true},
        {"", "a", false},
        {"*-main", "x-main", true},
        {"*-main", "x-main-", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "acb", false},
        {"a*a", "a", false},
        {"a*a", "aa", true},
        {"a**b", "ab", true},
        {"*ab*ab", "xabyab", true},
        {"*ab*ab", "xab", false},
        {"https://*", "https://example.com/a", true},
        {"https://*", "http://example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Glob(c.pattern).matches(c.text), c.matches) << c.pattern << " against " << c.text;
    }
}

}  // namespace
}  // namespace webview::acl
