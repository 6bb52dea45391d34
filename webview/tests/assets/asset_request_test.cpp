/*
 * Checks how a request path becomes a response from a table of brotli-compressed files: which file
 * is found, its content type, its security policy, and which requests fail. The fixture compresses
 * a small site into the table, and its tests go through serve(), which rebuilds the assets from
 * that table and asks serve_asset for one path. The last two tests check key normalisation and
 * policy parsing without the fixture.
 */
#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "shared_lib/logging/log.hpp"
#include "support/brotli.hpp"
#include "webview/assets/asset_request.hpp"
#include "webview/assets/content_security_policy.hpp"

namespace webview::assets {
namespace {

using testing::brotli;
using namespace std::string_literals;

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

const std::string kIndexPage =
    "<html><head><script type=\"module\" src=\"/assets/main.js\"></script>"
    "<script nonce=\"__QUILLMOOR_SCRIPT_NONCE__\">boot()</script>"
    "<style nonce=\"__QUILLMOOR_STYLE_NONCE__\">body{}</style></head></html>";
// Has neither script-src nor style-src, so one found in a response was added while serving. It is
// already spelt the way to_string() joins directives, which lets the tests compare headers with
// kPolicy plus a suffix.
const std::string kPolicy = "img-src 'self' data: blob: *; default-src 'self' 'unsafe-inline' quillmoor:";

// A small site: pages, a script, a twice-named logo, binary files known by
// their signature, files known by extension and one of no known kind.
class AssetSite : public ::testing::Test {
protected:
    AssetSite() {
        add("/index.html", kIndexPage);
        add("/about.html", "<p>about</p>");
        add("/docs/index.html", "<p>docs</p>");
        add("/assets/main.js", "console.log('main')");
        add("/assets/logo.svg", "<svg/>");
        add("/assets/logo-C0ffee.svg", "<svg/>");
        // The s suffix keeps the zero bytes: a plain literal would become a string_view that ends
        // at the first one.
        add("/assets/glow.png", "\x89PNG\r\n\x1a\n\x00\x00"s);
        add("/bg.jpg", "\xFF\xD8\xFF\xE0 jfif"s);
        add("/assets/Inter.ttf", "\x00\x01\x00\x00\x00\x10"s);
        add("/assets/main.css", "body{}");
        add("/data.json", "{}");
        add("/notes.txt", "notes");
        add("/blob.bin", "\x01\x02"s);
        add("/upload.xyz", "<script>alert(1)</script>");
        add("/caf\xC3\xA9.txt", "accent");
        // Half of a valid stream, so decoding starts normally and then runs out of input. It is
        // pushed by hand because add() would compress the cut bytes again.
        auto truncated = brotli(std::string(5000, 'a') + "tail");
        truncated.resize(truncated.size() / 2);
        streams_.push_back(std::move(truncated));
        table_.push_back({"/broken.js", streams_.back()});
    }

    // Keys are passed as literals, which live as long as the program. The stream goes in first, as
    // the table entry is made from the stored copy and not from a temporary.
    void add(std::string_view key, std::string_view bytes) {
        streams_.push_back(brotli(bytes));
        table_.push_back({key, streams_.back()});
    }

    // One script hash applies to all pages; the index page has a script hash and a style hash
    // besides.
    EmbeddedAssets assets() const {
        return EmbeddedAssets(
            table_, {{CspHash::Kind::Script, "'sha256-every'"}},
            {{"/index.html", {{CspHash::Kind::Script, "'sha256-page'"}, {CspHash::Kind::Style, "'sha256-style'"}}}});
    }

    // Directives named in fixed are to be left as the policy has them. By default that is
    // style-src; pass {} to let styles get their nonce and hashes too.
    AssetResponse serve(std::string_view path, std::vector<std::string> fixed = {"style-src"}) const {
        return serve_asset(assets(), {.content_security_policy = kPolicy, .fixed_directives = std::move(fixed)}, path);
    }

    // A deque, because push_back leaves references to its earlier elements valid, so entries
    // already in table_ can go on referring to their streams.
    std::deque<std::vector<std::uint8_t>> streams_;
    std::vector<EmbeddedAsset> table_;
};

// A miss logs one debug record and tries the next candidate. For /docs that is docs, docs.html,
// then docs/index.html: two records. An unknown path ends at the index page after three, still
// with status 200. The incomplete escape in /100% is an ordinary miss, not an error.
TEST_F(AssetSite, PathsFindTheirFileOrFallBackToTheIndex) {
    struct Case {
        const char* path;
        const char* key;
        std::size_t fallback_records;
    };
    const Case cases[] = {
        {"", "/index.html", 0},
        {"/", "/index.html", 0},
        {"index.html", "/index.html", 0},
        {"/assets/main.js", "/assets/main.js", 0},
        {"/assets/main.js/", "/assets/main.js", 0},
        {"/assets/%6Dain.js", "/assets/main.js", 0},
        {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt", 0},
        {"/about", "/about.html", 1},
        {"/docs", "/docs/index.html", 2},
        {"/docs/", "/docs/index.html", 2},
        {"/studio/6650a1f2", "/index.html", 3},
        {"/100%", "/index.html", 3},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the count starts from zero.
        shared_lib::logging::LogCapture capture;
        const auto response = serve(c.path);
        EXPECT_EQ(response.status, 200) << c.path;
        EXPECT_EQ(response.key, c.key) << c.path;
        EXPECT_EQ(capture.records(std::string(kLogTarget), shared_lib::logging::Level::debug).size(),
                  c.fallback_records)
            << c.path;
    }
    shared_lib::logging::LogCapture capture;
    serve("/studio");
    const auto records = capture.records(std::string(kLogTarget));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "Asset `studio` not found; fallback to studio.html");
    EXPECT_EQ(records[2].message, "Asset `studio/index.html` not found; fallback to index.html");
}

// The type follows the file found, not the path asked for: /about has no extension but is served
// from /about.html. The unknown .xyz file stays a plain byte stream although it holds a script
// tag.
TEST_F(AssetSite, ContentTypeBySignatureThenExtensionNeverHtmlByDefault) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/assets/main.js", "text/javascript"},
        {"/assets/logo.svg", "image/svg+xml"},
        {"/assets/glow.png", "image/png"},
        {"/bg.jpg", "image/jpeg"},
        {"/assets/Inter.ttf", "application/font-sfnt"},
        {"/assets/main.css", "text/css"},
        {"/data.json", "application/json"},
        {"/notes.txt", "text/plain"},
        {"/blob.bin", "application/octet-stream"},
        {"/upload.xyz", "application/octet-stream"},
        {"/about", "text/html"},
    };
    for (const auto& c : cases) {
        const auto response = serve(c.path);
        EXPECT_EQ(response.content_type, c.type) << c.path;
        EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff") << c.path;
    }
    // With no bytes there is no signature, which leaves the extension to decide. The dot in
    // /dir.v2/file belongs to the folder and does not count as one.
    EXPECT_EQ(content_type_for("/x.mjs", {}), "text/javascript");
    EXPECT_EQ(content_type_for("/styles.less", {}), "text/css");
    EXPECT_EQ(content_type_for("/dir.v2/file", {}), "application/octet-stream");
    EXPECT_EQ(serve("/assets/logo.svg").body, serve("/assets/logo-C0ffee.svg").body);
}

TEST_F(AssetSite, PagesCarryThePolicyWithTheirNoncesAndHashes) {
    const auto response = serve("/");
    EXPECT_EQ(response.content_type, "text/html");
    const auto page = text(response.body);
    std::smatch nonce;
    // The match holds iterators into page, so page must be a named string that outlives nonce.
    ASSERT_TRUE(std::regex_search(page, nonce, std::regex("<script nonce=\"([0-9]+)\">boot")));
    // The style directive is fixed: its placeholder stays and no style-src
    // is added.
    EXPECT_NE(page.find("__QUILLMOOR_STYLE_NONCE__"), std::string::npos);
    // The given directives come first, then the new script-src with 'self', the nonce, the hash
    // for all pages and the page's own hash, in that order.
    EXPECT_EQ(response.header("Content-Security-Policy"),
              kPolicy + "; script-src 'self' 'nonce-" + nonce[1].str() + "' 'sha256-every' 'sha256-page'");

    const auto again = serve("/");
    EXPECT_NE(again.header("Content-Security-Policy"), response.header("Content-Security-Policy"))
        << "a nonce is drawn per response";

    // With nothing fixed, style-src is built the same way. It has three sources because the hash
    // for all pages is a script hash and does not belong here.
    const auto unfixed = serve("/", {});
    const auto csp = ContentSecurityPolicy::parse(unfixed.header("Content-Security-Policy"));
    ASSERT_NE(csp.find("style-src"), nullptr);
    const auto& style = *csp.find("style-src");
    ASSERT_EQ(style.size(), 3u);
    EXPECT_EQ(style[0], "'self'");
    EXPECT_TRUE(style[1].starts_with("'nonce-"));
    EXPECT_EQ(style[2], "'sha256-style'");
    EXPECT_EQ(text(unfixed.body).find("__QUILLMOOR"), std::string::npos);

    // A page without hashes of its own gets the every-page hash alone.
    EXPECT_EQ(serve("/about").header("Content-Security-Policy"), kPolicy + "; script-src 'self' 'sha256-every'");
    EXPECT_EQ(serve("/assets/main.js").header("Content-Security-Policy"), "");
}

// Refusal goes by spelling, not by where the path would lead: /assets%2Fmain.js would decode to an
// existing file and still gets 400. Separators, dots and the zero byte are caught in escaped form
// too.
TEST_F(AssetSite, PathsThatCouldLeaveTheTableAreRefused) {
    for (const char* path :
         {"/../etc/passwd", "/assets/../index.html", "/./index.html", "/%2e%2e/index.html", "/assets%2Fmain.js",
          "/assets%2fmain.js", "/..%2Findex.html", "/a%5Cb", "/a\\b", "/index.html%00", ".."}) {
        const auto response = serve(path);
        EXPECT_EQ(response.status, 400) << path;
        EXPECT_EQ(text(response.body), "Invalid asset path") << path;
        EXPECT_EQ(response.key, "") << path;
    }
    // Dots inside a name are no segment of their own.
    EXPECT_EQ(serve("/assets/..main.js").key, "/index.html");
}

TEST_F(AssetSite, AStreamThatEndsEarlyFailsTheRequest) {
    const auto response = serve("/broken.js");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(text(response.body), "Unexpected EOF");
    // Input left over after a complete stream is an error as well, so one extra byte makes
    // decoding fail.
    auto trailing = brotli("x");
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decode(trailing));
}

TEST(EmbeddedAssetKeys, AreNormalisedBeforeLookup) {
    EXPECT_EQ(normalize_key("index.html"), "/index.html");
    // A byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD; valid sequences
    // pass unchanged.
    EXPECT_EQ(normalize_key("/a\xFFz"), "/a\xEF\xBF\xBDz");
    EXPECT_EQ(normalize_key("/caf\xC3\xA9"), "/caf\xC3\xA9");
}

TEST(ContentSecurityPolicyText, RoundTripsDirectives) {
    auto csp = ContentSecurityPolicy::parse("  img-src 'self'  data: ;; default-src *;");
    EXPECT_EQ(csp.to_string(), "img-src 'self' data:; default-src *");
    // directive() appends a new directive at the end, while for img-src it returns the existing
    // list, so that one keeps its place.
    csp.directive("script-src").push_back("'self'");
    csp.directive("img-src").push_back("blob:");
    EXPECT_EQ(csp.to_string(), "img-src 'self' data: blob:; default-src *; script-src 'self'");
}

}  // namespace
}  // namespace webview::assets
