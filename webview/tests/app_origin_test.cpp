/*
 * Checks that is_app_page accepts only the app's exact scheme and host, and that app_url builds
 * addresses on that origin.
 */
#include <gtest/gtest.h>

#include "webview/app_origin.hpp"

namespace webview {
namespace {

TEST(AppOrigin, OnlyTheAppSchemeOnItsOwnHostIsLocal) {
    struct Case {
        const char* uri;
        bool local;
    };
    // In the accepted cases the host is followed by nothing, a slash or a hash; a dot, a port or
    // an @ makes it another origin.
    const Case cases[] = {
        {"quillmoor://localhost/", true},
        {"quillmoor://localhost", true},
        {"quillmoor://localhost/index.html?x=1", true},
        {"quillmoor://localhost#top", true},
        {"quillmoor://localhost.evil.example/", false},
        {"quillmoor://localhost:8080/", false},
        {"quillmoor://localhost@evil.example/", false},
        {"quillmoor://elsewhere/", false},
        {"QUILLMOOR://localhost/", false},
        {"http://localhost/", false},
        {"https://quillmoor.localhost/", false},
        {"data:text/html,quillmoor://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_app_page(c.uri), c.local) << c.uri;
    EXPECT_EQ(app_url("index.html"), "quillmoor://localhost/index.html");
    // A leading slash is not doubled.
    EXPECT_EQ(app_url("/"), "quillmoor://localhost/");
}

}  // namespace
}  // namespace webview
