/*
 * Exercises the asset manager against a scripted HTTPS server on the loopback address: downloads,
 * uploads, the decoded image budget, deletions and text layout. A typical fixture test sets
 * `script_`, builds a manager over a temporary folder, runs a coroutine to its end with
 * `block_on_result`, then checks the result together with `files()`, the requests the server
 * recorded and the captured log. Retry waits go through a manual clock, so their lengths can be
 * checked. The tests outside the fixture cover the pure helpers: auth headers, media types and the
 * translation of a studio edit into an `AssetSync`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graphics_engine/assets/asset_manager.hpp"
#include "graphics_engine/graphics_engine_state/graphics_engine_state.hpp"
#include "http/scripted_server.hpp"
#include "shared_lib/logging/log.hpp"
#include "support/block_on.hpp"
#include "support/image_fixtures.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace source = shared_lib::studio::source;
using namespace graphics_engine::assets;
using namespace shared_lib::http::testing;
using shared_lib::AppResult;
using shared_lib::logging::Level;
using shared_lib::logging::LogCapture;
using shared_lib::studio::state::Client;
using test_support::block_on_result;
using test_support::TempDir;
namespace images = test_support::images;

// Sixteen bytes: four RGBA pixels, used below as a 2 x 2 picture. The alphas 255, 128, 0 and 255
// matter: the third pixel is blue but fully transparent, so a decoder that multiplied colour by
// alpha would lose its 255 and fail the byte comparison.
const images::Rgba kPixels{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 255, 255, 255, 255};

// The length is passed on, so zero bytes inside a PNG don't end the string early.
std::string text_of(const images::Bytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The service and the image hosts: one loopback HTTPS server with a
// certificate made for the test, answering as the test's script says.
class AssetsTest : public ::testing::Test {
protected:
    // The handler reads `script_` through `this` when a request arrives, so a test can replace the
    // script after the server has been built. Evaluating the second argument also writes `ca.pem`,
    // which the managers made later read as their CA file.
    AssetsTest()
        : server_([this](const RecordedRequest& r, std::size_t i) { return script_(r, i); },
                  trusted_certificate(ca_.path() / "ca.pem")) {}

    // A certificate for 127.0.0.1, trusted through `ca_file`.
    static TestCertificate trusted_certificate(const fs::path& ca_file) {
        TestCertificate certificate = TestCertificate::for_loopback();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything can read it.
        std::ofstream(ca_file) << certificate.cert_pem;
        return certificate;
    }

    // Managers made in one test share the folder, the server and the clock, so a file kept by one
    // is there for the next. A test passes its own `token` to play a user who isn't signed in or
    // whose token can't go into a header.
    AssetManager manager(std::function<AppResult<std::string>()> token = [] { return std::string("secret-token"); }) {
        ServiceSettings service{
            .base_url = server_.url(""), .transport = {.ca_file = ca_.path() / "ca.pem"}, .sleep = clock_.sleep()};
        return AssetManager(folder_.path() / "assets", std::move(token), std::move(service));
    }

    // Every file in the image folder, temporary ones included.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        // With an error code, a missing folder gives an empty list instead of an exception. The
        // order of a directory listing is unspecified, so the tests compare names only where a
        // single file is expected and otherwise check the size.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder_.path() / "assets" / "Image", ec))
            out.push_back(entry.path().filename().string());
        return out;
    }

    // Until a test sets its own script, the server answers 404 whatever is asked.
    std::function<ScriptedReply(const RecordedRequest&, std::size_t)> script_ = [](const RecordedRequest&,
                                                                                   std::size_t) {
        return ScriptedReply{404, "not found"};
    };
    // Members are built in this order and destroyed in reverse. `ca_` has to come before
    // `server_`, whose initializer writes into it, and `script_` stands before `server_` so that
    // it is still there while the server shuts down.
    TempDir ca_;
    TempDir folder_;
    ScriptedServer server_;
    test_support::ManualClock clock_;
};

TEST_F(AssetsTest, FileNamesFollowTheAddressAndItsShortExtension) {
    struct Case {
        std::string url;
        std::string name;
    };
    // Literal names pin the exact result. If they changed, files already in a folder would no
    // longer be found under their addresses. The second case has no dot, and the whole address
    // "abc" becomes the extension.
    const Case cases[] = {
        {"a.png", "d56a97c31d952bc5.png"},
        {"abc", "2001303d5c1baa52.abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_file_name(c.url, AssetType::Image), c.name) << c.url;

    // Checks that the part before the first dot is at most 16 lowercase hex digits, then returns
    // the rest with its dot. Hex digits contain no dot, so the first one found starts the
    // extension. `std::min` covers a name without a dot, where `find` gives `npos`.
    auto extension_of = [](const std::string& url) {
        const std::string name = asset_file_name(url, AssetType::Image);
        const auto dot = name.find('.');
        EXPECT_LE(std::min(dot, name.size()), 16u) << url;
        EXPECT_TRUE(std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(std::min(dot, name.size())),
                                [](char c) { return std::isxdigit(c) && !std::isupper(c); }))
            << name;
        return dot == std::string::npos ? std::string("(none)") : name.substr(dot);
    };
    // The candidate is the text after the last dot, query included. Here that is "webp?v=2", eight
    // characters, which is too long and is dropped, while the four of "jpeg" below are kept.
    EXPECT_EQ(extension_of("https://cdn.example/u/p.webp?v=2"), "(none)");
    EXPECT_EQ(extension_of("https://cdn.example/u/p.png?v=12"), "(none)");
    EXPECT_EQ(extension_of("https://cdn.example/u/p.jpeg"), ".jpeg");
    // Nothing follows the last dot, which still leaves a bare dot at the end of the name.
    EXPECT_EQ(extension_of("https://cdn.example/u/p."), ".");
    // Without a dot the whole address is the candidate. These 15 characters are too many, unlike
    // the three of "abc" above.
    EXPECT_EQ(extension_of("no-dot-and-long"), "(none)");
    // The last dot is the one in the host name, so "io/a" counts as a four-character extension and
    // brings a slash into the file name.
    EXPECT_EQ(extension_of("https://cdn.example.io/a"), ".io/a");

    // The same address always gives the same path; another type another name.
    auto assets = manager();
    auto first = assets.generate_file_path("https://cdn.example/p.png", AssetType::Image);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first,
              folder_.path() / "assets" / "Image" / asset_file_name("https://cdn.example/p.png", AssetType::Image));
    EXPECT_EQ(*assets.generate_file_path("https://cdn.example/p.png", AssetType::Image), *first);
    EXPECT_NE(asset_file_name("https://cdn.example/p.png", AssetType::Video),
              asset_file_name("https://cdn.example/p.png", AssetType::Image));

    // The folder comes back when removed while the program runs.
    fs::remove_all(folder_.path() / "assets");
    ASSERT_TRUE(assets.generate_file_path("x.png", AssetType::Image));
    EXPECT_TRUE(fs::is_directory(folder_.path() / "assets" / "Image"));

    // A short extension with a slash names a folder nothing makes.
    const images::Bytes bytes = images::png(2, 2, 4, kPixels);
    // The path ends in "<digits>.io/a", and its parent "<digits>.io" doesn't exist. The failure
    // has to come back as an error value, not as an exception.
    auto kept = assets.pre_populate_image_file("https://cdn.example.io/a", bytes);
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().message().starts_with("Failed to create file ")) << kept.error().message();
}

TEST_F(AssetsTest, ADownloadAnsweredNotFoundThreeTimesFailsAfterThreeRequestsAndKeepsNothing) {
    auto assets = manager();
    LogCapture logs;
    const std::string url = server_.url("/avatars/missing.png");

    auto loaded = block_on_result(assets.preload_image(url));

    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "Failed to send request. Attempts: 3");
    EXPECT_EQ(server_.requests().size(), 3u);
    // Three attempts have two waits between them. The second range is twice the first, and each
    // upper bound lies a fifth above its lower one: 2000 to 2400, then 4000 to 4800.
    EXPECT_TRUE(test_support::next_wait_in(clock_, 2000, 2400));
    EXPECT_TRUE(test_support::next_wait_in(clock_, 4000, 4800));
    // The three failed attempts together leave one error record from the HTTP layer, not one per
    // attempt.
    EXPECT_EQ(logs.records("shared_lib::http", Level::err).size(), 1u);
    EXPECT_TRUE(files().empty());
}

TEST_F(AssetsTest, ABodyBrokenOffMidwayLeavesNoCachedFile) {
    const images::Bytes png = images::png(2, 2, 4, kPixels);
    // The status is 200 and only the body fails, at half the PNG's length. The message checked
    // below shows that a broken body counts as a failed attempt and is retried like a bad status.
    // The lambda refers to the local `png`, so it may run only while the test body does.
    script_ = [&](const RecordedRequest&, std::size_t) {
        return ScriptedReply{
            .status = 200, .body = text_of(png), .content_type = "image/png", .cut_body_after = png.size() / 2};
    };
    auto assets = manager();

    auto loaded = block_on_result(assets.load_image(server_.url("/images/cut.png")));

    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "Failed to send request. Attempts: 3");
    // The streamed part of a gtest check is evaluated only when the check fails, so `front()` is
    // never called on an empty list.
    EXPECT_TRUE(files().empty()) << files().front();
}

TEST_F(AssetsTest, AnImageIsDownloadedOnceWithoutCredentialsAndDecodedOnEveryLoad) {
    const images::Bytes png = images::png(2, 2, 4, kPixels);
    script_ = [&](const RecordedRequest&, std::size_t) {
        return ScriptedReply{.status = 200, .body = text_of(png), .content_type = "image/png"};
    };
    auto assets = manager();
    const std::string url = server_.url("/images/red.png?signature=abc");

    // The first pass downloads the picture and the second has to find it in the folder. Both
    // decode to the same pixels, and the request count below stays at one.
    for (int i = 0; i < 2; ++i) {
        auto loaded = block_on_result(assets.load_image(url));
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_EQ(loaded->width, 2u);
        EXPECT_EQ(loaded->height, 2u);
        EXPECT_TRUE(std::ranges::equal(loaded->pixels.bytes(), std::as_bytes(std::span(kPixels))));
    }
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The query has to reach the host unchanged, since a signed address is useless without its
    // signature.
    EXPECT_EQ(requests[0].target, "/images/red.png?signature=abc");
    // An image address can name a host other than the service, so the service's token must not
    // travel with the request.
    EXPECT_TRUE(requests[0].header("Authorization").empty());
    // Comparing the whole listing also shows that no temporary file was left beside the picture.
    EXPECT_EQ(files(), std::vector<std::string>{asset_file_name(url, AssetType::Image)});

    // A damaged copy is what the folder holds: it fails on every load.
    std::ofstream(*assets.generate_file_path(url, AssetType::Image), std::ios::trunc) << "damaged";
    // A file that can't be decoded isn't fetched again. The count below stays at one request, so
    // the error lasts as long as the damaged file does.
    auto damaged = block_on_result(assets.load_image(url));
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(), "Failed to read image bytes");
    EXPECT_EQ(server_.requests().size(), 1u);
}

// Six peers' pictures of 5792 x 5792 at different addresses (a PNG of a
// few hundred KB each, 134 MB each decoded): each is kept at 3840 x 3840,
// and the decoded bytes the studio's sources hold never pass its budget; a
// source that shows another picture counts once, a removed one makes room.
TEST_F(AssetsTest, SourceImagesAreKeptAtTheStudiosSizeAndWithinItsBudget) {
    constexpr int kSide = 5792;
    images::PngSpec spec{.width = kSide, .height = kSide, .color_type = PNG_COLOR_TYPE_GRAY};
    // One byte per pixel, as the picture is greyscale. `images::Rgba` serves here just as a row of
    // bytes.
    spec.rows.assign(kSide, images::Rgba(kSide, 200));
    const images::Bytes png = images::png_of(spec);
    auto assets = manager();
    const auto url = [&](int i) { return server_.url("/images/wall-" + std::to_string(i) + ".png"); };
    std::vector<int> refused;
    for (int i = 0; i < 6; ++i) {
        // Putting the file in the folder first means the load finds it there, so the test measures
        // decoding and the budget, not downloads.
        ASSERT_TRUE(assets.pre_populate_image_file(url(i), png));
        auto loaded = block_on_result(assets.load_source_image("wall-" + std::to_string(i), url(i)));
        if (!loaded) {
            EXPECT_EQ(loaded.error().message(), "Images of this studio would take more than 256 MiB once decoded");
            // The error carries the id of the source, so the caller can tell which one was
            // refused.
            EXPECT_EQ(loaded.error().id(), "wall-" + std::to_string(i));
            refused.push_back(i);
        } else {
            EXPECT_EQ(loaded->width, source::kMaxImageSide);
            EXPECT_EQ(loaded->height, source::kMaxImageSide);
            EXPECT_EQ(loaded->pixels.size(), std::size_t{source::kMaxImageSide} * source::kMaxImageSide * 4);
            // Grey 200 is widened to RGBA as 200, 200, 200, 255: the first byte is a colour value
            // and the last an alpha.
            EXPECT_EQ(loaded->pixels[0], std::byte{200});
            EXPECT_EQ(loaded->pixels[loaded->pixels.size() - 1], std::byte{255});
        }
        EXPECT_LE(assets.held_image_bytes(), source::kImageBudgetBytes);
    }
    // A kept picture takes 3840 x 3840 x 4 = 58,982,400 bytes. Four take 235,929,600, below the
    // 268,435,456 of 256 MiB. A fifth would bring the sum to 294,912,000, so sources 4 and 5 are
    // refused.
    EXPECT_EQ(refused, (std::vector<int>{4, 5}));
    const std::uint64_t full = assets.held_image_bytes();
    EXPECT_EQ(full, 4 * source::kept_image_bytes(kSide, kSide));

    // The same source shown again, or showing a small picture now.
    ASSERT_TRUE(block_on_result(assets.load_source_image("wall-0", url(0))));
    EXPECT_EQ(assets.held_image_bytes(), full);
    ASSERT_TRUE(assets.pre_populate_image_file(url(9), images::png(2, 2, 4, kPixels)));
    ASSERT_TRUE(block_on_result(assets.load_source_image("wall-0", url(9))));
    // `wall-0` has swapped its large picture for one of 2 x 2 x 4 = 16 bytes, which leaves three
    // large ones.
    EXPECT_EQ(assets.held_image_bytes(), 3 * source::kept_image_bytes(kSide, kSide) + 16);
    // Two large pictures and the small one remain after this, so `wall-4` and `wall-5` now fit and
    // bring the total to 235,929,616 bytes. Loading `wall-1` again would need a fifth large share
    // and fails.
    assets.release_source_image("wall-1");
    EXPECT_TRUE(block_on_result(assets.load_source_image("wall-4", url(4))));
    EXPECT_TRUE(block_on_result(assets.load_source_image("wall-5", url(5))));
    EXPECT_EQ(assets.held_image_bytes(), 4 * source::kept_image_bytes(kSide, kSide) + 16);
    EXPECT_FALSE(block_on_result(assets.load_source_image("wall-1", url(1))));
}

TEST_F(AssetsTest, AddressesThatAreNotHttpOrHttpsAreNeverFetched) {
    auto assets = manager();
    // The list mixes other schemes, a bare path and the word "HTTPS" with no "://" after it. The
    // scheme name alone doesn't make a web address, although its case is ignored, as the last
    // check shows.
    for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/a.png", "data:image/png;base64,AAAA",
                                  "gopher://127.0.0.1/a.png", "/etc/passwd", "HTTPS"}) {
        auto loaded = block_on_result(assets.preload_image(url));
        ASSERT_FALSE(loaded) << url;
        EXPECT_EQ(loaded.error().message(), "Image addresses must use http or https") << url;
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(is_web_address("HTTPS://example.com/a.png"));
}

// The parts of a multipart/form-data body: the headers and content of each.
struct FormPart {
    std::vector<std::string> headers;
    std::string content;
};

// Splits the body by the boundary named in the Content-Type header. With boundary X, the body "--X
// CRLF A: 1 CRLF CRLF hi CRLF --X--" gives one part with the header "A: 1" and the content "hi".
// The checks are EXPECT because gtest's ASSERT macros need a function returning void.
std::vector<FormPart> parse_form(const RecordedRequest& request) {
    const auto type = request.header("Content-Type");
    EXPECT_EQ(type.size(), 1u);
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_TRUE(type[0].starts_with(prefix)) << type[0];
    // In the body a delimiter is the boundary with two more hyphens in front.
    const std::string delimiter = "--" + type[0].substr(prefix.size());
    std::vector<FormPart> parts;
    std::size_t at = request.body.find(delimiter);
    EXPECT_EQ(at, 0u);
    while (at != std::string::npos) {
        at += delimiter.size();
        if (request.body.compare(at, 2, "--") == 0) break;  // the closing delimiter
        at += 2;                                            // CRLF
        // The CRLF before a delimiter belongs to the delimiter, not to the content. Searching for
        // both together keeps it out of the part and leaves line breaks inside binary content
        // alone.
        const std::size_t next = request.body.find("\r\n" + delimiter, at);
        const std::string part = request.body.substr(at, next - at);
        const std::size_t blank = part.find("\r\n\r\n");
        FormPart p;
        std::string head = part.substr(0, blank);
        // `head` has no CRLF at its end, so the last line is found by clamping `npos` to the size.
        // `line` then becomes size + 2 and the loop ends.
        for (std::size_t line = 0; line <= head.size();) {
            const std::size_t end = std::min(head.find("\r\n", line), head.size());
            p.headers.push_back(head.substr(line, end - line));
            line = end + 2;
        }
        p.content = part.substr(blank + 4);
        parts.push_back(std::move(p));
        // Steps over the CRLF so that `at` stands on the delimiter again, as the top of the loop
        // expects.
        at = next == std::string::npos ? next : next + 2;
    }
    return parts;
}

TEST_F(AssetsTest, AnUploadSendsTheTeamAndTheFileAndKeepsTheCopyUnderTheNewAddress) {
    const images::Bytes png = images::png(2, 2, 4, kPixels);
    // The space and the upper-case extension are deliberate inputs: the name must arrive unchanged
    // in the form, while the extension still has to give image/png.
    const fs::path file = folder_.path() / "Holiday Photo.PNG";
    std::ofstream(file, std::ios::binary) << text_of(png);
    const std::string new_url = server_.url("/images/uploaded-1.png");
    script_ = [&](const RecordedRequest&, std::size_t) {
        // The reply has an `id` besides the `url`, and the upload must succeed with the extra
        // field there.
        return ScriptedReply{200, nlohmann::json{{"url", new_url}, {"id", 7}}.dump()};
    };
    auto assets = manager();

    auto uploaded = block_on_result(assets.upload_image_file(file.string(), "team-7"));

    ASSERT_TRUE(uploaded) << uploaded.error().display();
    EXPECT_EQ(uploaded->url, new_url);
    EXPECT_EQ(uploaded->width, 2u);
    EXPECT_EQ(uploaded->height, 2u);
    EXPECT_EQ(uploaded->data, png);

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/image-sources");
    // `header` returns a list of values, so comparing it with a list of one also shows that the
    // header wasn't sent twice.
    EXPECT_EQ(requests[0].header("Authorization"), std::vector<std::string>{"Bearer secret-token"});
    const auto parts = parse_form(requests[0]);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].headers, std::vector<std::string>{"Content-Disposition: form-data; name=\"teamId\""});
    EXPECT_EQ(parts[0].content, "team-7");
    EXPECT_EQ(parts[1].headers, (std::vector<std::string>{
                                    "Content-Disposition: form-data; name=\"image\"; filename=\"Holiday Photo.PNG\"",
                                    "Content-Type: image/png"}));
    EXPECT_EQ(parts[1].content, text_of(png));

    // The new address is served from the local copy.
    auto loaded = block_on_result(assets.load_image(new_url));
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->width, 2u);
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(AssetsTest, UploadFailuresNameTheirStep) {
    const images::Bytes png = images::png(2, 2, 4, kPixels);
    // The name has no extension, which the check on the form's Content-Type after the loop relies
    // on.
    const fs::path file = folder_.path() / "image";
    std::ofstream(file, std::ios::binary) << text_of(png);
    struct Case {
        std::string name;
        ScriptedReply reply;
        std::string path;
        std::function<AppResult<std::string>()> token;
        std::string message;
        std::size_t requests;
    };
    auto token = [] { return AppResult<std::string>(std::string("t")); };
    const std::string good = nlohmann::json{{"url", server_.url("/images/x.png")}}.dump();
    // The last field of a case is the number of requests it may cause. Zero means the step fails
    // before anything is sent. The 500 case has a usable body, so the status must decide, and its
    // count of one shows that an upload isn't retried as downloads are. The last case fails only
    // after the service has answered, when the local file is decoded.
    const Case cases[] = {
        {"failure status", ScriptedReply{500, good}, file.string(), token, "Failed to send form request", 1},
        {"reply without url", ScriptedReply{200, R"({"address":"x"})"}, file.string(), token,
         "Failed to deserialize form response", 1},
        {"reply that is no JSON", ScriptedReply{200, "<html>"}, file.string(), token,
         "Failed to deserialize form response", 1},
        {"missing file", ScriptedReply{200, good}, (folder_.path() / "gone.png").string(), token,
         "Failed to create image form", 0},
        {"nobody signed in", ScriptedReply{200, good}, file.string(),
         [] {
             // An error from the token callback has to reach the caller with its own message, not
             // wrapped in another.
             return AppResult<std::string>(std::unexpected(shared_lib::errors::application::create_generic_error(
                 shared_lib::ErrorCode::Error, "Missing auth token")));
         },
         "Missing auth token", 0},
        {"token with a line feed", ScriptedReply{200, good}, file.string(),
         [] { return AppResult<std::string>(std::string("a\nb")); }, "Invalid auth header", 0},
        {"service stored a file that is no image", ScriptedReply{200, good}, (folder_.path() / "notes.txt").string(),
         token, "Failed to read image bytes", 1},
    };
    // The cases hold only the path, so the file has to exist before the loop gets to the last one.
    std::ofstream(folder_.path() / "notes.txt") << "not an image";
    // The server's record grows over the whole test, so each case is judged by the difference from
    // the count before it.
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_ = [&](const RecordedRequest&, std::size_t) { return c.reply; };
        // The token callback is fixed when a manager is built, hence a new manager for each case.
        auto assets = manager(c.token);
        auto uploaded = block_on_result(assets.upload_image_file(c.path, "team"));
        ASSERT_FALSE(uploaded);
        EXPECT_EQ(uploaded.error().message(), c.message);
        EXPECT_EQ(server_.requests().size() - before, c.requests);
        before = server_.requests().size();
    }
    // A path without extension goes as octet-stream.
    const auto parts = parse_form(server_.requests().front());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].headers.back(), "Content-Type: application/octet-stream");
}

TEST(AssetHelpers, AuthHeadersAcceptTabsAndHighBytesButNoControlCharacters) {
    struct Case {
        std::string token;
        bool valid;
    };
    // HTTP header values may hold tabs and bytes from 0x80 up, but not the other control
    // characters: a CR or LF would end the header line. The string with a zero byte needs its
    // length given, or it would stop after "a".
    const Case cases[] = {{"abc.def", true}, {"a\tb", true},  {"\xc3\xa9t\xc3\xa9", true},
                          {"a\nb", false},   {"a\rb", false}, {std::string("a\0b", 3), false},
                          {"a\x7f", false}};
    for (const auto& c : cases) {
        AssetManager assets("/nonexistent", [&] { return AppResult<std::string>(c.token); }, {});
        auto headers = assets.auth_headers();
        // ASSERT ends the test on a mismatch, so the branches below never read a value or an error
        // that isn't there.
        ASSERT_EQ(headers.has_value(), c.valid) << c.token;
        if (c.valid)
            EXPECT_EQ(*headers, (HeaderMap{{"Authorization", "Bearer " + c.token}}));
        else
            EXPECT_EQ(headers.error().message(), "Invalid auth header");
    }
}

TEST(AssetHelpers, MediaTypesComeFromTheExtensionWithoutRegardToCase) {
    const std::pair<std::string, std::string> cases[] = {
        {"a.png", "image/png"},
        {"a.PNG", "image/png"},
        {"x/y.jpg", "image/jpeg"},
        {"y.JPEG", "image/jpeg"},
        {"y.webp", "image/webp"},
        {"y.gif", "image/gif"},
        {"noextension", "application/octet-stream"},
        {"y.unknown", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(media_type_of(name), type) << name;
}

// Runs one sync to its end before returning. The lambda captures by reference and its closure
// lives only until the end of the full expression, which is enough because `block_on_result`
// finishes within it. No result is passed on, so the tests look at files, requests and log records
// instead.
void sync(const AssetManager& assets, AssetSync input) {
    block_on_result([&]() -> boost::asio::awaitable<bool> {
        co_await assets.sync_resources(std::move(input));
        co_return true;
    }());
}

// The return type turns the `ImageSource` into the general `Source` that the sync lists hold.
source::Source image_source(std::string id, std::string url) {
    source::ImageSource s;
    s.id = std::move(id);
    s.url = std::move(url);
    s.width = 2;
    s.height = 2;
    return s;
}

Client client_with(std::string id, std::optional<std::string> avatar) {
    Client c;
    c.id = std::move(id);
    c.avatar_url = std::move(avatar);
    return c;
}

TEST(AssetSyncOf, AnEditKeepsTheImagesTheStudioStillShowsAndSaysWhoseEditItWas) {
    shared_lib::studio::state::StudioState studio;
    studio.graph.upsert_source(image_source("kept", "https://cdn.example/kept.png"));
    studio.graph.upsert_source(image_source("also", "https://cdn.example/also.png"));
    // The text looks like an image address but belongs to a text source, so it must not appear
    // among the addresses in use.
    source::TextSource text;
    text.id = "t";
    text.text = "https://cdn.example/not-an-image.png";
    studio.graph.upsert_source(text);
    auto [reply, unused] = shared_lib::utils::sync::notify_channel<void>();
    graphics_engine::messages::SyncResources payload{.reply = std::move(reply)};
    // Only the list of removed sources is set. The lists of changed sources and clients stay
    // absent, which has to read as empty further down.
    payload.removed_sources = std::make_shared<const std::vector<source::Source>>(
        std::vector<source::Source>{image_source("gone", "https://cdn.example/gone.png")});
    payload.own_edit = true;

    const AssetSync sync = asset_sync_of(payload, studio, 4096);

    EXPECT_EQ(sync.urls_in_use,
              (std::unordered_set<std::string>{"https://cdn.example/kept.png", "https://cdn.example/also.png"}));
    ASSERT_EQ(sync.removed_sources.size(), 1u);
    EXPECT_EQ(sync.removed_sources[0].id(), "gone");
    EXPECT_TRUE(sync.changed_sources.empty());  // absent lists are empty
    EXPECT_TRUE(sync.changed_clients.empty());
    EXPECT_EQ(sync.max_texture_dimension, 4096u);
    EXPECT_TRUE(sync.own_removals);
    // The same payload without `own_edit` shows that `own_removals` follows this flag and not the
    // presence of removed sources.
    payload.own_edit = false;
    EXPECT_FALSE(asset_sync_of(payload, studio, 4096).own_removals);
}

TEST_F(AssetsTest, OwnRemovalsDeleteImagesNoSourceStillShowsLocallyAndOnTheService) {
    script_ = [](const RecordedRequest&, std::size_t) { return ScriptedReply{200, "{}"}; };
    auto assets = manager();
    const images::Bytes png = images::png(2, 2, 4, kPixels);
    const std::string gone = server_.url("/images/gone.png");
    const std::string shared = server_.url("/images/shared.png");
    const std::string never_cached = server_.url("/images/never.png");
    ASSERT_TRUE(assets.pre_populate_image_file(gone, png));
    ASSERT_TRUE(assets.pre_populate_image_file(shared, png));
    // Four sources but three addresses: `gone` was shown twice, `shared` is still shown elsewhere
    // in the later call, and `never_cached` has no file in the folder.
    const std::vector<source::Source> removed{image_source("a", gone), image_source("b", gone),
                                              image_source("c", shared), image_source("d", never_cached)};

    // A peer's removal touches nothing.
    sync(assets, {.removed_sources = removed, .own_removals = false});
    EXPECT_EQ(files().size(), 2u);
    EXPECT_TRUE(server_.requests().empty());

    LogCapture logs;
    // The counts at the end need debug records from the assets target, which this filter lets
    // through. The filter isn't tied to this test, so the default is put back right after the
    // sync.
    shared_lib::logging::set_filter("info,graphics_engine::assets=debug");
    sync(assets, {.removed_sources = removed, .urls_in_use = {shared}, .own_removals = true});
    shared_lib::logging::set_filter(shared_lib::logging::kDefaultFilter);

    EXPECT_EQ(files(), std::vector<std::string>{asset_file_name(shared, AssetType::Image)});
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);  // `gone` once although two sources showed it, and `never`
    // The requests follow the order of the removed list, so index 0 is `gone` and index 1 is
    // `never_cached`. The bodies are compared as parsed JSON, so their spacing doesn't matter.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "DELETE");
        EXPECT_EQ(requests[i].target, "/api/image-sources");
        EXPECT_EQ(requests[i].header("Authorization"), std::vector<std::string>{"Bearer secret-token"});
        EXPECT_EQ(requests[i].header("Content-Type"), std::vector<std::string>{"application/json"});
        EXPECT_EQ(nlohmann::json::parse(requests[i].body), (nlohmann::json{{"url", i == 0 ? gone : never_cached}}));
    }
    std::size_t deleting = 0, deleted = 0;
    for (const auto& r : logs.records(kLogTarget, Level::debug)) {
        // `starts_with` gives a bool, which adds 1 or 0 to the counter.
        deleting += r.message.starts_with("deleting image file: ");
        deleted += r.message.starts_with("deleted remote image file in ");
    }
    EXPECT_EQ(deleting, 1u);  // `never` had no local copy
    EXPECT_EQ(deleted, 2u);
}

TEST_F(AssetsTest, AFailedRemoteDeletionIsLoggedAndTheNextRemovalStillHandled) {
    script_ = [](const RecordedRequest& r, std::size_t) {
        // Deletions go to the same target whatever the image, so the script has to tell them apart
        // by the address in the body. The one containing "first" gets 503 on each attempt.
        return ScriptedReply{r.body.find("first") != std::string::npos ? 503u : 200u, "{}"};
    };
    auto assets = manager();
    LogCapture logs;
    const std::vector<source::Source> removed{image_source("a", server_.url("/first.png")),
                                              image_source("b", server_.url("/second.png"))};
    sync(assets, {.removed_sources = removed, .own_removals = true});
    EXPECT_EQ(server_.requests().size(), 4u);  // three attempts, then the second image
    // The failure is logged once after the last attempt, and it names the service's endpoint, not
    // the address of the image.
    EXPECT_EQ(logs.count("Request failed: HTTP status server error (503 Service Unavailable) for url (" +
                         server_.url("/api/image-sources") + ")"),
              1u);
}

TEST_F(AssetsTest, AvatarsOfChangedParticipantsArePreloadedAndFailuresLogged) {
    const images::Bytes png = images::png(2, 2, 4, kPixels);
    script_ = [&](const RecordedRequest& r, std::size_t) {
        if (r.target == "/avatars/ok.png") return ScriptedReply{.status = 200, .body = text_of(png)};
        return ScriptedReply{404, "no"};
    };
    auto assets = manager();
    const std::string ok = server_.url("/avatars/ok.png");
    const std::string missing = server_.url("/avatars/missing.png");
    // A missing avatar, no avatar at all, an address with a refused scheme and a good one. The
    // good one comes last, so its success shows that the failures before it didn't stop the pass.
    const std::vector<Client> clients{client_with("c1", missing), client_with("c2", std::nullopt),
                                      client_with("c3", "file:///etc/passwd"), client_with("c4", ok)};
    LogCapture logs;
    sync(assets, {.changed_clients = clients});
    sync(assets, {.changed_clients = clients});

    // The missing avatar is tried three times in each pass, the good one once.
    EXPECT_EQ(server_.requests().size(), 3u + 1u + 3u);
    // The second pass finds the file in the folder and sends no request, but it logs the preload
    // again.
    EXPECT_EQ(logs.count("Avatar preloaded for client c4 - " + ok), 2u);
    std::size_t failures = 0;
    for (const auto& r : logs.records(kLogTarget, Level::err)) {
        failures += r.message.starts_with("Failed to preload avatar for client c1: ");
        // A client without an avatar is skipped and isn't reported as a failure.
        EXPECT_FALSE(r.message.find("c2") != std::string::npos);
    }
    EXPECT_EQ(failures, 2u);
    EXPECT_TRUE(logs.contains("Failed to preload avatar for client c3: "));
    EXPECT_TRUE(fs::exists(*assets.generate_file_path(ok, AssetType::Image)));
}

TEST_F(AssetsTest, TextSourcesAreLaidOutAndRemovedSourcesSectionsDemoted) {
    auto assets = manager();
    auto text_source = [](std::string id, std::string text) {
        source::TextSource t;
        t.id = std::move(id);
        t.text = std::move(text);
        t.font_size = 24.0f;
        t.font_color = {1, 1, 1, 1};
        t.width = 200;
        t.height = 40;
        return source::Source(t);
    };
    const std::vector<source::Source> changed{text_source("t1", "First"), text_source("t2", "Second")};
    const std::vector<source::Source> removed{text_source("t2", "Second")};
    sync(assets, {.changed_sources = changed, .max_texture_dimension = 8192});
    block_on_result([&]() -> boost::asio::awaitable<bool> {
        {
            auto brush = co_await assets.get_brush_mut();
            const auto& sections = brush->brush().sections();
            EXPECT_TRUE(sections.contains("t1"));
            EXPECT_TRUE(sections.contains("t2"));
            // Sections are laid out in the order of the changed list, so after the first sync `t1`
            // is the older of the two.
            EXPECT_EQ(*sections.least_recent(), "t1");
        }
        co_return true;
    }());
    sync(assets, {.removed_sources = removed});
    block_on_result([&]() -> boost::asio::awaitable<bool> {
        auto brush = co_await assets.get_brush_mut();
        const auto& sections = brush->brush().sections();
        EXPECT_TRUE(sections.contains("t2"));  // kept, only moved to the end
        // `t2` was the more recent section before this sync, so it can be the least recent now
        // only because its removal demoted it.
        EXPECT_EQ(*sections.least_recent(), "t2");
        co_return true;
    }());
}

TEST_F(AssetsTest, TheEngineAnswersImageRequestsThroughTheAssetManager) {
    namespace ges = graphics_engine::graphics_engine_state;
    const images::Bytes png = images::png(2, 2, 4, kPixels);
    auto [sender, receiver] = shared_lib::async::unbounded_channel<ges::GraphicsMessage>();
    // The constructor needs a receiver, but the test passes its messages straight to `handle`. No
    // asset manager is set yet, which the first load below depends on.
    ges::GraphicsEngineState state("main", 640, 360, 640, 360, nullptr, {}, std::nullopt, std::move(receiver));

    // Follows one request through the engine: the sending end travels inside the `LoadImage`
    // message, `handle` processes it, and the answer is read from the receiving end. Each call
    // makes a new channel.
    auto load = [&](std::string url) {
        auto [tx, rx] = shared_lib::utils::sync::notify_channel<graphics_engine::messages::ImageAsset>();
        return block_on_result([&]() -> boost::asio::awaitable<AppResult<graphics_engine::messages::ImageAsset>> {
            ges::GraphicsMessage message = graphics_engine::messages::LoadImage{std::move(tx), std::move(url)};
            co_await state.handle(std::move(message));
            co_return co_await rx.receive();
        }());
    };
    // Without an asset manager the engine must still answer, with an error code, so that whoever
    // waits on the channel isn't left hanging.
    auto without = load("https://example.invalid/a.png");
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().code(), shared_lib::ErrorCode::NotImplemented);

    state.assets = std::make_shared<AssetManager>(manager());
    const std::string url = server_.url("/images/kept.png");
    ASSERT_TRUE(state.assets->pre_populate_image_file(url, png));
    auto loaded = load(url);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->width, 2u);
    // Two by two pixels of four bytes each. The picture was put in the folder beforehand, so the
    // server sees no request.
    EXPECT_EQ(loaded->pixels.size(), 16u);
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
