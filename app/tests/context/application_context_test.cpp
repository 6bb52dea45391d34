#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/context/application_context.hpp"
#include "webview/assets/content_security_policy.hpp"

namespace app::context {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedWebInterface, HoldsEveryFileOfTheFolderAsItIs) {
    const auto assets = embedded_assets();
    std::vector<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(QUILLMOOR_WEB_DIR)) {
        if (!entry.is_regular_file()) continue;
        const auto key = "/" + fs::relative(entry.path(), QUILLMOOR_WEB_DIR).generic_string();
        on_disk.push_back(key);
        const auto decoded = assets.get(key);
        ASSERT_TRUE(decoded && *decoded) << key;
        EXPECT_EQ(**decoded, file_bytes(entry.path())) << key;
    }
    std::ranges::sort(on_disk);
    const auto keys = assets.keys();
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), on_disk);
    EXPECT_EQ(**assets.get("/assets/logo-wordmark.svg"), **assets.get("/assets/logo-wordmark-8d0f2a.svg"));
}

TEST(EmbeddedWebInterface, IndexPageRunsUnderTheConfiguredPolicy) {
    const auto context = build_application_context();
    ASSERT_TRUE(context) << context.error().message();
    const auto response = webview::assets::serve_asset(context->assets, context->configuration.security, "/");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.key, "/index.html");
    const auto csp = webview::assets::ContentSecurityPolicy::parse(response.header("Content-Security-Policy"));
    ASSERT_NE(csp.find("img-src"), nullptr);
    EXPECT_EQ(*csp.find("img-src"), (std::vector<std::string>{"'self'", "data:", "blob:", "*"}));
    ASSERT_NE(csp.find("default-src"), nullptr);
    EXPECT_EQ(csp.find("default-src")->front(), "'self'");
    EXPECT_EQ(csp.find("default-src")->at(1), "'unsafe-inline'");
    // The page's one script element loads the module by address: its body,
    // and so its hash, is that of the empty text.
    ASSERT_NE(csp.find("script-src"), nullptr);
    EXPECT_EQ(*csp.find("script-src"),
              (std::vector<std::string>{"'self'", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"}));
    EXPECT_EQ(csp.find("style-src"), nullptr);
    EXPECT_EQ(webview::assets::serve_asset(context->assets, context->configuration.security, "/studio/live").key,
              "/index.html");
}

TEST(Configuration, OneMainWindowThatTheProgramOpensItself) {
    const auto configuration = build_configuration();
    ASSERT_EQ(configuration.windows.size(), 1u);
    const auto main = find_window_config(configuration.windows, "main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->create);
    EXPECT_FALSE(main->visible);
    EXPECT_TRUE(main->transparent);
    EXPECT_TRUE(main->center);
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->title, "Quillmoor");
    EXPECT_EQ(std::pair(main->width, main->height), std::pair(1400.0, 900.0));
    EXPECT_EQ(main->min_width, 800.0);
    EXPECT_EQ(main->min_height, 600.0);
    EXPECT_FALSE(main->max_width);
    EXPECT_FALSE(main->max_height);
    EXPECT_EQ(main->title_bar_style, webview::TitleBarStyle::Overlay);
    const auto missing = find_window_config(configuration.windows, "Main");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Window config not found");
    EXPECT_EQ(configuration.security.fixed_directives, std::vector<std::string>{"style-src"});
    EXPECT_EQ(configuration.version, "0.0.1-17221661938");
}

}  // namespace
}  // namespace app::context
