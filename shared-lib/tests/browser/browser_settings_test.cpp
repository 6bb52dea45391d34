#include "shared_lib/browser/browser_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using shared_lib::browser::BrowserSettings;
using shared_lib::browser::check_page_address;
namespace fs = std::filesystem;

class PageAddressTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("page-address-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "pages" / "sub");
        fs::create_directories(root_ / "private");
        touch(root_ / "pages" / "lower third.html");
        touch(root_ / "pages" / "sub" / "page.html");
        touch(root_ / "private" / "secret.html");
        fs::create_symlink(root_ / "private" / "secret.html", root_ / "pages" / "link.html");
        pages_ = fs::canonical(root_ / "pages");
    }
    void TearDown() override { fs::remove_all(root_); }
    static void touch(const fs::path& path) { std::ofstream(path) << "<html></html>"; }

    fs::path root_;
    fs::path pages_;
};

TEST_F(PageAddressTest, WebAddressesPassAsTheyAreWithoutFileAccess) {
    for (std::string url :
         {"https://example.com/overlay?token=abc#x", "http://127.0.0.1:8080/", "HTTPS://Example.com"}) {
        auto address = check_page_address(url, pages_);
        ASSERT_TRUE(address) << url;
        EXPECT_EQ(address->url, url);
        EXPECT_FALSE(address->local_files) << url;
    }
}

TEST_F(PageAddressTest, FilePagesInsideTheLocalFolderAreResolvedAndMayReadFiles) {
    struct Case {
        std::string url;
        std::string expected;
    };
    const std::string base = "file://" + pages_.string();
    const std::vector<Case> cases = {
        {base + "/lower%20third.html?name=A#top", base + "/lower%20third.html?name=A#top"},
        {base + "/sub/../sub/page.html", base + "/sub/page.html"},
        {"file://localhost" + pages_.string() + "/sub/page.html", base + "/sub/page.html"},
    };
    for (const auto& c : cases) {
        auto address = check_page_address(c.url, pages_);
        ASSERT_TRUE(address) << c.url;
        EXPECT_EQ(address->url, c.expected);
        EXPECT_TRUE(address->local_files);
    }
}

TEST_F(PageAddressTest, EverythingElseIsRefused) {
    const std::string base = "file://" + pages_.string();
    const std::vector<std::string> refused = {
        "data:text/html,<p>hi</p>",
        "javascript:alert(1)",
        "ftp://example.com/page.html",
        "about:blank",
        "https://",
        "https:///path",
        "https://exa mple.com/",
        "https://example.com/\n",
        "example.com/page.html",
        base + "/../private/secret.html",
        base + "/%2e%2e/private/secret.html",
        base + "/link.html",  // a link out of the folder
        base + "/missing.html",
        base + "/sub",
        base + "/%00.html",
        "file://" + (root_ / "private" / "secret.html").string(),
        "file://otherhost" + pages_.string() + "/sub/page.html",
    };
    for (const auto& url : refused) {
        auto address = check_page_address(url, pages_);
        ASSERT_FALSE(address) << url;
        EXPECT_EQ(address.error().message(), "Page address not allowed") << url;
        EXPECT_EQ(address.error().code(), shared_lib::errors::ErrorCode::InvalidType);
    }
    EXPECT_FALSE(check_page_address(base + "/sub/page.html", std::nullopt)) << "no local folder, no file pages";
    auto error = check_page_address("ftp://user:pw@example.com/x?token=secret", pages_).error();
    EXPECT_EQ(error.id(), "ftp://example.com/x") << "the identifier keeps no secrets";
}

TEST(BrowserSettingsTest, TheDebugFormShowsTheAddressWithoutItsSecrets) {
    BrowserSettings settings{"https://user:pw@example.com/overlay?token=abc#frag", 1920, 1080, 30, true};
    EXPECT_EQ(settings.debug_form().compact(),
              "BrowserSettings { url: \"https://example.com/overlay\", width: 1920, height: 1080, framerate: 30, "
              "enable_audio: true }");
}

}  // namespace
