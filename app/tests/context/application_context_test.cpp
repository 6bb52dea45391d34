/*
 * Checks what the program is built from before a window opens: the embedded web files, the window
 * and security configuration, the package data, the icon, and the context that joins them. The
 * expected values are literals, except for the web files, which are compared with the folder at
 * QUILLMOOR_WEB_DIR on the machine running the test. Some tests call a single builder; others go
 * through build_application_context and pass its assets and security settings on to serve_asset,
 * so they also cover how the parts fit together. Builders that can fail are asserted first,
 * because the later lines dereference the result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/context/application_context.hpp"
#include "webview/assets/content_security_policy.hpp"

namespace app::context {
namespace {

namespace fs = std::filesystem;

// Stream buffer iterators copy the raw bytes, whitespace included, which formatted reading with >>
// would skip. A file that can't be opened gives an empty vector, not an error.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compares in both directions: the loop proves that each file on disk is embedded with the same
// bytes, and the key list at the end proves that nothing else is embedded.
TEST(EmbeddedWebInterface, HoldsEveryFileOfTheFolderAsItIs) {
    const auto assets = embedded_assets();
    std::vector<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(QUILLMOOR_WEB_DIR)) {
        if (!entry.is_regular_file()) continue;
        // Keys are the path below the folder with forward slashes and a leading one, so a file
        // assets/x.svg in the folder is looked up as "/assets/x.svg".
        const auto key = "/" + fs::relative(entry.path(), QUILLMOOR_WEB_DIR).generic_string();
        on_disk.push_back(key);
        const auto decoded = assets.get(key);
        // The lookup result has two layers, and both must hold a value before the double
        // dereference on the next line.
        ASSERT_TRUE(decoded && *decoded) << key;
        EXPECT_EQ(**decoded, file_bytes(entry.path())) << key;
    }
    // Directory iteration has no specified order, so the disk list is sorted before it is compared
    // with the keys, which must come out sorted themselves.
    std::ranges::sort(on_disk);
    const auto keys = assets.keys();
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), on_disk);
    // The loading screen's word marks and the script's hashed copies are one file.
    for (const std::string mode : {"dark", "light"}) {
        const auto fixed = "/assets/logo-wordmark-" + mode + ".svg";
        // The dash after the mode keeps the fixed name from matching:
        // "/assets/logo-wordmark-dark.svg" has a dot in that place, while a hashed copy goes on
        // with a dash.
        const auto hashed = std::ranges::find_if(keys, [&](const auto& key) {
            return std::string_view(key).starts_with("/assets/logo-wordmark-" + mode + "-");
        });
        ASSERT_NE(hashed, keys.end()) << mode;
        EXPECT_EQ(**assets.get(fixed), **assets.get(*hashed)) << mode;
    }
}

// Serves the page through the same call for "/" and for a deeper path, then reads the policy back
// from the response header, so the test sees what a page would be given and not just what was
// configured.
TEST(EmbeddedWebInterface, IndexPageRunsUnderTheConfiguredPolicy) {
    const auto context = build_application_context();
    ASSERT_TRUE(context) << context.error().message();
    const auto response = webview::assets::serve_asset(context->assets, context->configuration.security, "/");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.key, "/index.html");
    const auto csp = webview::assets::ContentSecurityPolicy::parse(response.header("Content-Security-Policy"));
    ASSERT_NE(csp.find("img-src"), nullptr);
    EXPECT_EQ(*csp.find("img-src"), (std::vector<std::string>{"'self'", "data:", "blob:", "*"}));
    // Just the first two sources of default-src are pinned here, in their order; sources that
    // follow them don't fail the test. The img-src list above is compared whole.
    ASSERT_NE(csp.find("default-src"), nullptr);
    EXPECT_EQ(csp.find("default-src")->front(), "'self'");
    EXPECT_EQ(csp.find("default-src")->at(1), "'unsafe-inline'");
    // The page's one script element loads the module by address: its body,
    // and so its hash, is that of the empty text.
    ASSERT_NE(csp.find("script-src"), nullptr);
    EXPECT_EQ(*csp.find("script-src"),
              (std::vector<std::string>{"'self'", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"}));
    // Without a style-src directive, browsers fall back to default-src for styles, and the
    // 'unsafe-inline' there is what lets inline styles apply. Adding a style-src would end that
    // fallback.
    EXPECT_EQ(csp.find("style-src"), nullptr);
    // A path that belongs to the page's own navigation is answered with the index page, so loading
    // such an address directly still starts the interface.
    EXPECT_EQ(webview::assets::serve_asset(context->assets, context->configuration.security, "/studio/live").key,
              "/index.html");
}

TEST(Configuration, OneMainWindowThatTheProgramOpensItself) {
    const auto configuration = build_configuration();
    ASSERT_EQ(configuration.windows.size(), 1u);
    const auto main = find_window_config(configuration.windows, "main");
    ASSERT_TRUE(main);
    // The configuration describes the window but leaves it uncreated and hidden; code that wants
    // it must look it up by label and open it.
    EXPECT_FALSE(main->create);
    EXPECT_FALSE(main->visible);
    EXPECT_TRUE(main->transparent);
    EXPECT_TRUE(main->center);
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->title, "Quillmoor");
    EXPECT_EQ(std::pair(main->width, main->height), std::pair(1400.0, 900.0));
    EXPECT_EQ(main->min_width, 800.0);
    EXPECT_EQ(main->min_height, 600.0);
    // No upper limit is set in either direction, so the window can grow beyond its starting 1400
    // by 900 but not shrink below 800 by 600.
    EXPECT_FALSE(main->max_width);
    EXPECT_FALSE(main->max_height);
    EXPECT_EQ(main->title_bar_style, webview::TitleBarStyle::Overlay);
    // Labels are matched with case: "Main" doesn't find "main" and gives an error instead of a
    // default window.
    const auto missing = find_window_config(configuration.windows, "Main");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Window config not found");
    EXPECT_EQ(configuration.security.fixed_directives, std::vector<std::string>{"style-src"});
    EXPECT_EQ(configuration.version, "0.0.1-17221661938");
}

TEST(Configuration, PagesOfAProgramStartedAgainstAnotherServiceReachOnlyThatServiceBesides) {
    const struct {
        const char* url;
        std::vector<std::string> sources;
    } cases[] = {
        {"http://127.0.0.1:41234", {"http://127.0.0.1:41234", "ws://127.0.0.1:41234"}},
        {"https://svc.example.org/api/", {"https://svc.example.org", "wss://svc.example.org"}},
        {"http://[::1]:8080?x", {"http://[::1]:8080", "ws://[::1]:8080"}},
        // Nothing that could add a source or a directive of its own.
        {"http://127.0.0.1:1 https://evil.example", {}},
        {"http://127.0.0.1:1;script-src *", {}},
        {"http://user@host.example", {}},
        {"javascript:alert(1)", {}},
        {"ftp://files.example", {}},
        {"http://", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(service_sources(c.url), c.sources) << c.url;

    const auto base = webview::assets::ContentSecurityPolicy::parse(content_security_policy());
    const auto widened =
        webview::assets::ContentSecurityPolicy::parse(content_security_policy("http://127.0.0.1:41234/"));
    // The service's sources go at the end of default-src, the http one before the ws one; the
    // comparison is sensitive to order. The trailing slash of the address given above must not
    // show up.
    auto expected = *base.find("default-src");
    expected.insert(expected.end(), {"http://127.0.0.1:41234", "ws://127.0.0.1:41234"});
    EXPECT_EQ(*widened.find("default-src"), expected);
    EXPECT_EQ(*widened.find("img-src"), *base.find("img-src"));
    // A refused address leaves the policy text exactly as it is without one. Comparing with
    // base.to_string() also requires that parsing the policy and printing it again changes
    // nothing.
    EXPECT_EQ(content_security_policy("http://127.0.0.1:1;script-src *"), base.to_string());
}

TEST(PackageInfo, NamesTheProgramWithItsVersionParsed) {
    const auto package = build_package_info();
    ASSERT_TRUE(package) << package.error().message();
    EXPECT_EQ(package->name, "Quillmoor");
    // The same version text that the configuration carries, "0.0.1-17221661938", split up: the
    // part after the dash stays a string, even though it is all digits.
    EXPECT_EQ(package->version, (SemanticVersion{.major = 0, .minor = 0, .patch = 1, .pre_release = "17221661938"}));
    EXPECT_EQ(package->authors.size(), 3u);
    EXPECT_EQ(package->description.size(), 11u);
    EXPECT_EQ(package->package_name, "desktop-client");
}

TEST(SemanticVersion, ReadsOnlyWellFormedVersions) {
    // A leading zero is refused in the three main numbers ("01.2.3") and in an all-digit
    // pre-release part ("1.2.3-01"), but allowed in build data ("+001") and in a part with a
    // letter ("0a"). 18446744073709551616 is 2^64, one more than 64 bits can hold, so it must be
    // refused and not wrap to 0.
    const struct {
        const char* text;
        std::optional<SemanticVersion> version;
    } cases[] = {
        {"1.2.3", SemanticVersion{.major = 1, .minor = 2, .patch = 3}},
        {"10.0.0-rc.1+build.5", SemanticVersion{.major = 10, .pre_release = "rc.1", .build = "build.5"}},
        {"0.0.1-x-y.0a", SemanticVersion{.patch = 1, .pre_release = "x-y.0a"}},
        {"0.0.1+001", SemanticVersion{.patch = 1, .build = "001"}},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"01.2.3", std::nullopt},
        {"1.2.-3", std::nullopt},
        {"1.2.3-", std::nullopt},
        {"1.2.3-01", std::nullopt},
        {"1.2.3-a..b", std::nullopt},
        {"1.2.3+b_c", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = SemanticVersion::parse(c.text);
        if (c.version) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
            EXPECT_EQ(*parsed, *c.version) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            // The error must quote the text as it was given, so that a reader of the message can
            // tell which version was rejected.
            EXPECT_TRUE(parsed.error().message().starts_with(std::string("Invalid version `") + c.text + "`"))
                << parsed.error().message();
        }
    }
}

TEST(WindowIcon, IsA32PixelSquareWithTransparentCorners) {
    const auto icon = default_window_icon();
    ASSERT_EQ(icon.width, 32);
    ASSERT_EQ(icon.height, 32);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Pixels lie row by row with four bytes each, alpha last. For (16, 0) the index is 16 * 4 + 3
    // = 67; for (31, 31) it is 1023 * 4 + 3 = 4095, the last byte of the 4096.
    const auto alpha = [&](int x, int y) { return icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
    for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
    EXPECT_EQ(alpha(16, 16), 0xff);
    // The middle of the top edge is opaque while the corners are clear, so the shape reaches the
    // edge of the square and only its corners are cut away.
    EXPECT_EQ(alpha(16, 0), 0xff);
}

TEST(ApplicationContext, CarriesPackageIconAndOneScopeStorePerCommandScope) {
    const auto context = build_application_context();
    ASSERT_TRUE(context) << context.error().message();
    EXPECT_EQ(context->package.version.patch, 1u);
    EXPECT_EQ(context->window_icon.rgba, default_window_icon().rgba);
    // One command scope (where files may be deleted), one state store for it.
    EXPECT_EQ(context->access.command_scopes.size(), 1u);
    EXPECT_EQ(context->scope_state.commands.size(), 1u);
    // The stores are keyed by scope number, starting at 0, so the single command scope finds its
    // store under 0.
    EXPECT_TRUE(context->scope_state.commands.contains(0));
    EXPECT_EQ(context->scope_state.global.size(), 0u);
}

}  // namespace
}  // namespace app::context
