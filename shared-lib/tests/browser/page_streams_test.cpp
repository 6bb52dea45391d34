// Browser sources through the media stream manager with the real page helper:
// pages served by a loopback HTTP server, their colour read back from the
// stream's texture, the page's tone through the stream's audio, the
// lower-thirds page drawing what its script hands it, and pages (and their
// helper processes) closed when their last holder lets go.

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "browser/test_pages.hpp"
#include "gst/audio_tap.hpp"
#include "gst/video/video_test_support.hpp"
#include "http/scripted_server.hpp"
#include "shared_lib/browser/page_host.hpp"
#include "shared_lib/gst/bridge_channel/channel.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "support/child_processes.hpp"
#include "support/next_event.hpp"

namespace {

using namespace video_test;
using test_pages::kTonePage;
using test_pages::solid_page;
using namespace std::chrono_literals;
using shared_lib::browser::BrowserProcessManager;
using shared_lib::browser::PageHost;
using shared_lib::gst::video::bridge::VideoTextureKey;
using shared_lib::http::testing::RecordedRequest;
using shared_lib::http::testing::ScriptedReply;
using shared_lib::http::testing::ScriptedServer;
using shared_lib::media_stream::manager::MediaStreamManager;
using shared_lib::studio::source::BrowserSource;
using shared_lib::studio::source::Source;
using test_support::AppEvent;
using test_support::eventually;
using test_support::next_event;
namespace fs = std::filesystem;

using Bgra = std::array<std::uint8_t, 4>;
constexpr auto kPageLimit = 30s;
constexpr const char* kClient = "local-client";

template <typename T>
T run_task(boost::asio::awaitable<T> task) {
    return test_support::block_on_result(std::move(task));
}

// The page helpers this process has started and not yet reaped.
std::set<pid_t> running_helpers() { return test_support::running_children("quillmoor-helpe"); }

BrowserSource page_source(const std::string& id, const std::string& url, std::uint32_t width, std::uint32_t height,
                          bool audio = false) {
    BrowserSource s;
    s.id = id;
    s.name = id;
    s.key = id;
    s.client_id = kClient;
    s.stream_id = "stream-" + id;
    s.url = url;
    s.video = shared_lib::studio::source::VideoSourceData{id, width, height, 30.0, false, std::nullopt};
    if (audio) {
        s.audio = shared_lib::studio::source::AudioSourceData{};
        s.audio->device_name = id;
        s.audio->volume = 1.0;
    }
    return s;
}

TEST(PageFramerateTest, ASourcesRateIsCutToAWholeNumberWithinU32) {
    const std::pair<double, std::uint32_t> cases[] = {
        {29.97, 29},
        {30.0, 30},
        {0.5, 0},
        {-1.0, 0},
        {std::nan(""), 0},
        {-INFINITY, 0},
        {INFINITY, 4294967295u},
        {4294967295.0, 4294967295u},
        {1e12, 4294967295u},
    };
    for (const auto& [rate, expected] : cases)
        EXPECT_EQ(shared_lib::media_stream::builder::page_framerate_from(rate), expected) << rate;
}

TEST(PageHostTest, TheProgramsHostTakesTheHelperBesideTheExecutable) {
    const fs::path built(QUILLMOOR_TEST_HELPER);
    auto host = PageHost::beside_executable(built.parent_path() / "quillmoor");
    EXPECT_TRUE(host) << host.error().display();
    auto missing = PageHost::beside_executable(fs::temp_directory_path() / "no-such-folder" / "quillmoor");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Subprocess binary not found at path: " +
                  (fs::temp_directory_path() / "no-such-folder" / "quillmoor-helper").string());
}

class PageStreamTest : public VideoTest {
protected:
    void SetUp() override {
        VideoTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        server_ = std::make_unique<ScriptedServer>([](const RecordedRequest& request, std::size_t) {
            ScriptedReply reply{.content_type = "text/html"};
            if (request.target == "/red")
                reply.body = solid_page("rgb(255,0,0)");
            else if (request.target == "/blue")
                reply.body = solid_page("rgb(0,0,255)");
            else if (request.target == "/tone")
                reply.body = kTonePage;
            else
                reply = ScriptedReply{.status = 404, .body = "", .content_type = "text/plain"};
            return reply;
        });
        // The built-in pages are copied beside the test program, where the
        // lower-thirds source looks for its page.
        auto processes = std::make_shared<BrowserProcessManager>();
        const fs::path lower_thirds(
            shared_lib::studio::source::lower_third().url.substr(std::string_view("file://").size()));
        ASSERT_TRUE(fs::is_regular_file(lower_thirds)) << lower_thirds;
        ASSERT_TRUE(processes->initialize({QUILLMOOR_TEST_HELPER, lower_thirds.parent_path()}));
        host_ = std::make_shared<PageHost>(processes);
        manager_ = manager_with(host_);
        ASSERT_TRUE(manager_);
    }

    std::unique_ptr<MediaStreamManager> manager_with(std::shared_ptr<PageHost> host) {
        auto manager =
            run_task(MediaStreamManager::create({.client_id = kClient, .share_device = device_, .pages = host}));
        EXPECT_TRUE(manager) << manager.error().display();
        return manager ? std::move(*manager) : nullptr;
    }

    void TearDown() override {
        manager_.reset();
        host_.reset();
        server_.reset();
        VideoTest::TearDown();
    }

    shared_lib::AppResult<void> sync(std::vector<Source> sources, std::vector<Source> removed = {}) {
        return sync_on(*manager_, std::move(sources), std::move(removed));
    }
    static shared_lib::AppResult<void> sync_on(MediaStreamManager& manager, std::vector<Source> sources,
                                               std::vector<Source> removed = {}) {
        return run_task(manager.sync_resources(std::make_shared<const std::vector<Source>>(std::move(sources)),
                                               std::make_shared<const std::vector<shared_lib::studio::state::Client>>(),
                                               std::make_shared<const std::vector<shared_lib::studio::node::Node>>(),
                                               std::make_shared<const std::set<std::string>>(),
                                               std::make_shared<const std::vector<Source>>(std::move(removed)), {}));
    }

    using TextureReply = shared_lib::AppResult<shared_lib::media_stream::events::VideoTextureReply>;
    TextureReply texture_of(const Source& source) { return texture_on(*manager_, source); }
    TextureReply texture_on(MediaStreamManager& manager, const Source& source, std::string canvas_id = "main") {
        VideoTextureKey key{.canvas_key = {.canvas_id = std::move(canvas_id)}, .source_id = source.id()};
        return run_task(manager.request_video_texture(std::move(key), source, device_, device_.queue()));
    }
    // The programme's canvas: its textures have the frames' own size, where
    // another canvas's (a preview's) may be smaller.
    TextureReply programme_texture_of(const Source& source) {
        return texture_on(*manager_, source, std::string(shared_lib::utils::math::kMainCanvasId));
    }

    // How many pixels of the texture have the colour, and how many there are.
    std::pair<std::size_t, std::size_t> count(const gpu::Texture& texture, Bgra colour) {
        auto pixels = device_.read_texture(texture);
        if (!pixels) return {0, 0};
        std::size_t matching = 0;
        for (std::size_t i = 0; i < pixels->size(); i += 4)
            if (std::memcmp(pixels->data() + i, colour.data(), 4) == 0) ++matching;
        return {matching, pixels->size() / 4};
    }
    bool filled_with(const gpu::Texture& texture, Bgra colour) {
        return eventually(
            [&] {
                auto [matching, all] = count(texture, colour);
                return all > 0 && matching == all;
            },
            kPageLimit);
    }
    bool shows(const gpu::Texture& texture, Bgra colour, std::size_t at_least) {
        return eventually([&] { return count(texture, colour).first >= at_least; }, kPageLimit);
    }
    bool helpers_end() {
        return eventually([] { return running_helpers().empty(); }, 10s);
    }

    std::unique_ptr<ScriptedServer> server_;
    std::shared_ptr<PageHost> host_;
    std::unique_ptr<MediaStreamManager> manager_;
};

constexpr Bgra kRed{0, 0, 255, 255};
constexpr Bgra kBlue{255, 0, 0, 255};

TEST_F(PageStreamTest, APageSourceShowsItsPageFollowsItsAddressAndItsSize) {
    auto page = page_source("page-1", server_->url("/red"), 64, 48);
    ASSERT_TRUE(sync({Source(page)}));
    auto texture = texture_of(Source(page));
    ASSERT_TRUE(texture) << texture.error().display();
    EXPECT_EQ(texture->key.source_type, shared_lib::media_stream::MediaStreamSourceType::Browser);
    EXPECT_EQ(std::pair(texture->width, texture->height), std::pair(64u, 48u));
    EXPECT_TRUE(filled_with(texture->texture, kRed));
    EXPECT_EQ(running_helpers().size(), 1u);

    ASSERT_TRUE(run_task(manager_->set_browser_url(page, server_->url("/blue"))));
    EXPECT_TRUE(filled_with(texture->texture, kBlue)) << "the same texture shows the new address";

    page.video.width = 40;
    page.video.height = 30;
    ASSERT_TRUE(run_task(manager_->set_browser_size(page)));
    // The renderer asks again once the source has a new size and keeps what
    // it gets: each request hands out a texture of its own, which the next
    // frame (or the still page's last one, pushed again) fills. Asking anew
    // each time it looks would read a new, empty texture every time.
    std::optional<gpu::Texture> resized;
    EXPECT_TRUE(eventually(
        [&] {
            auto asked = texture_of(Source(page));
            if (asked && asked->width == 40u && asked->height == 30u) resized = asked->texture;
            return resized.has_value();
        },
        kPageLimit))
        << "the page's texture takes its new size";
    ASSERT_TRUE(resized);
    EXPECT_TRUE(filled_with(*resized, kBlue)) << "the page is painted at its new size, still at its new address";
    EXPECT_EQ(running_helpers().size(), 1u) << "the page changed in place";

    // Syncing the same source again changes nothing and opens nothing.
    ASSERT_TRUE(sync({Source(page)}));
    EXPECT_EQ(running_helpers().size(), 1u);
}

// Each page source's navigation is told to the interface as it ends: why an
// address did not load (nothing listening, an HTTP error), or that it did.
TEST_F(PageStreamTest, HowEachPageLoadedIsToldWithWhyItDidNot) {
    // A loopback port nothing listens on: bound, then let go.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(any);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length), 0);
    ::close(probe);
    const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(any.sin_port)) + "/";

    struct Case {
        std::string id;
        std::string url;
        std::optional<std::string> error;  // a pattern; none: it loaded
    };
    const Case cases[] = {
        {"refused", closed, "."},
        {"missing", server_->url("/nothing-here"), "^The server answered HTTP 404$"},
        {"loaded", server_->url("/red"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto events = manager_->app_events();
        ASSERT_TRUE(sync({Source(page_source(c.id, c.url, 16, 16))})) << c.id;
        const auto event = next_event(
            events,
            [&](const AppEvent& e) {
                return e.name == shared_lib::media_stream::builder::kPageLoadEvent &&
                       nlohmann::json::parse(e.payload)["sourceId"] == c.id;
            },
            kPageLimit);
        ASSERT_TRUE(event) << c.id;
        const auto payload = nlohmann::json::parse(event->payload);
        EXPECT_EQ(payload["url"], c.url) << c.id;
        if (c.error) {
            ASSERT_TRUE(payload["error"].is_string()) << payload;
            EXPECT_TRUE(std::regex_search(payload["error"].get<std::string>(), std::regex(*c.error))) << payload;
        } else {
            EXPECT_TRUE(payload["error"].is_null()) << payload;
        }
    }
}

TEST_F(PageStreamTest, SourcesShareOnePageThatClosesWithItsLastHolder) {
    auto first = page_source("shared", server_->url("/red"), 32, 32);
    auto second = first;
    second.id = "shared-too";
    ASSERT_TRUE(sync({Source(first), Source(second)}));
    ASSERT_EQ(running_helpers().size(), 1u) << "one stream, one page";
    auto texture = texture_of(Source(second));
    ASSERT_TRUE(texture) << texture.error().display();
    ASSERT_TRUE(filled_with(texture->texture, kRed));

    ASSERT_TRUE(sync({}, {Source(first)}));
    EXPECT_EQ(running_helpers().size(), 1u) << "the second holder keeps the page";
    ASSERT_TRUE(run_task(manager_->set_browser_url(second, server_->url("/blue"))));
    EXPECT_TRUE(filled_with(texture->texture, kBlue));

    ASSERT_TRUE(sync({}, {Source(second)}));
    EXPECT_TRUE(helpers_end()) << "the last release closes the page and ends its helper";
    auto gone = run_task(manager_->set_browser_url(second, server_->url("/red")));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "Media stream not found for browser source");
}

TEST_F(PageStreamTest, AddressesOtherThanWebPagesOpenNothing) {
    const std::string outside = "file://" + (fs::temp_directory_path() / "page.html").string();
    for (const std::string& url : {outside, std::string("data:text/html,<p>x</p>"), std::string("ftp://127.0.0.1/"),
                                   std::string("javascript:alert(1)"), std::string("http://"),
                                   std::string("ftp://user:secret@127.0.0.1/page?token=secret#secret")}) {
        auto refused = sync({Source(page_source("refused", url, 16, 16))});
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error().message(), "Invalid page address") << url;
        ASSERT_TRUE(refused.error().id());
        EXPECT_EQ(refused.error().id()->find("secret"), std::string::npos)
            << "the error names the address without its secrets";
    }
    EXPECT_TRUE(running_helpers().empty());

    auto page = page_source("page-1", server_->url("/red"), 16, 16);
    ASSERT_TRUE(sync({Source(page)}));
    auto texture = texture_of(Source(page));
    ASSERT_TRUE(texture);
    ASSERT_TRUE(filled_with(texture->texture, kRed));
    auto refused = run_task(manager_->set_browser_url(page, outside));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid page address");
    EXPECT_TRUE(filled_with(texture->texture, kRed)) << "a refused address leaves the page as it was";
}

TEST_F(PageStreamTest, AHostThatCannotMakeThePageSaysWhyAndLeavesNothingOpen) {
    auto never_started = std::make_shared<PageHost>(std::make_shared<BrowserProcessManager>());
    auto broken_helper = std::make_shared<BrowserProcessManager>();
    ASSERT_TRUE(broken_helper->initialize({"/bin/true", std::nullopt}));
    auto broken = std::make_shared<PageHost>(broken_helper);
    auto started = std::make_shared<BrowserProcessManager>();
    ASSERT_TRUE(started->initialize({QUILLMOOR_TEST_HELPER, std::nullopt}));
    auto shut_down = std::make_shared<PageHost>(started);
    shut_down->shutdown();

    const std::pair<std::shared_ptr<PageHost>, std::string> cases[] = {
        {never_started, "CEF is not initialized"},
        {shut_down, "Failed to post CEF task"},
        {broken, "Failed to create browser"},
    };
    for (const auto& [host, message] : cases) {
        auto manager = manager_with(host);
        ASSERT_TRUE(manager);
        auto page = page_source("page-1", server_->url("/red"), 16, 16);
        auto refused = sync_on(*manager, {Source(page)});
        ASSERT_FALSE(refused) << message;
        EXPECT_EQ(refused.error().message(), message);
        EXPECT_FALSE(texture_on(*manager, Source(page))) << message << ": no stream is left behind";
    }
    EXPECT_TRUE(running_helpers().empty());
}

TEST_F(PageStreamTest, ThePagesToneIsTheStreamsAudioUntilTheSourceDropsIt) {
    auto page = page_source("tone", server_->url("/tone"), 16, 16, /*audio=*/true);
    ASSERT_TRUE(sync({Source(page)}));
    auto reply = run_task(manager_->request_audio_source(std::string("tone-consumer"), Source(page)));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->key.kind, shared_lib::media_stream::MediaStreamKind::Audio);

    auto src = shared_lib::gst::bridge_channel::GstBridgeChannel::create_src(
        reply->channel->channel_element(), shared_lib::gst::bridge_channel::BridgeChannelKind::Audio, false);
    ASSERT_TRUE(src) << src.error().display();
    GstElement* sink = nullptr;
    GstElement* pipeline = gst_test::audio_tap(src->get(), sink);
    ASSERT_NE(pipeline, nullptr);
    ASSERT_TRUE(run_task(reply->channel->activate()));
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    // The channel carries silence until the page's sound arrives.
    float peak = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPageLimit;
    gst_test::each_buffer(sink, [&](std::span<const float> samples) {
        for (float sample : samples) peak = std::max(peak, std::fabs(sample));
        return peak < 0.5f && std::chrono::steady_clock::now() < deadline;
    });
    EXPECT_GT(peak, 0.5f) << "the page's tone is heard in the stream's audio";
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    reply->channel.reset();

    auto with_sound = page;
    page.audio.reset();
    ASSERT_TRUE(sync({Source(page)}));
    EXPECT_EQ(running_helpers().size(), 1u) << "the page stays open";
    auto key = run_task(manager_->get_audio_track_key(Source(with_sound)));
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->has_value()) << "the stream let go of its audio track";
    EXPECT_TRUE(texture_of(Source(page))) << "and kept its page";
    ASSERT_TRUE(run_task(manager_->set_browser_url(page, server_->url("/red")))) << "the page is still reachable";

    ASSERT_TRUE(sync({}, {Source(page)}));
    EXPECT_TRUE(helpers_end()) << "released without its audio track, the page still closes";
}

TEST_F(PageStreamTest, TheLowerThirdsPageDrawsWhatEachSyncHandsIt) {
    shared_lib::studio::state::LowerThirdProps props;
    props.banner =
        shared_lib::studio::state::BannerProps{"Live", "rgb(255, 0, 0)", "rgb(255, 255, 255)", "DejaVu Sans"};
    ASSERT_TRUE(run_task(manager_->sync_lower_third_resources(props)));
    const Source lower_third(shared_lib::studio::source::lower_third());
    auto texture = programme_texture_of(lower_third);
    ASSERT_TRUE(texture) << texture.error().display();
    EXPECT_EQ(std::pair(texture->width, texture->height), std::pair(1920u, 1080u));
    // The banner is a card tens of pixels high: far more than stray pixels.
    EXPECT_TRUE(shows(texture->texture, kRed, 2000)) << "the first sync's banner reaches the page as it opens";

    props.banner->primary_color = "rgb(0, 0, 255)";
    ASSERT_TRUE(run_task(manager_->sync_lower_third_resources(props)));
    EXPECT_TRUE(shows(texture->texture, kBlue, 2000)) << "a later sync reaches the open page";
    EXPECT_EQ(count(texture->texture, kRed).first, 0u);
    EXPECT_EQ(running_helpers().size(), 1u) << "the page was updated, not opened again";

    ASSERT_TRUE(run_task(manager_->sync_lower_third_resources({})));
    EXPECT_TRUE(helpers_end()) << "nothing to show closes the page";
    EXPECT_FALSE(texture_of(lower_third));
}

TEST_F(PageStreamTest, TheLowerThirdsPageShowsWhatPeersWriteAsTextAndPlainColours) {
    namespace src = shared_lib::studio::source;
    // Markup that would cover the programme in blue if it became markup, and
    // a "colour" that is a blue picture.
    const std::string cover = R"(<div style="position:fixed;inset:0;background:#0000ff"></div>)";
    shared_lib::studio::state::LowerThirdProps props;
    props.banner = shared_lib::studio::state::BannerProps{cover, "rgb(255, 0, 0)", "rgb(255, 255, 255)", "DejaVu Sans"};
    props.comment =
        shared_lib::studio::state::CommentProps{.author_name = cover,
                                                .comment_type = src::CommentType::SuperChat,
                                                .font_color = "rgb(255, 255, 255)",
                                                .font_name = "DejaVu Sans",
                                                .fragments = {src::CommentText{cover}},
                                                .platform = src::DestinationPlatform::Youtube,
                                                .primary_color = "rgb(255, 0, 0)",
                                                .special_event_details = src::CommentSpecialEventDetails{
                                                    .background_color = "linear-gradient(#0000ff, #0000ff)",
                                                    .background_color_secondary = "url(https://img.test/blue.png)",
                                                    .extra_text = cover}};
    ASSERT_TRUE(run_task(manager_->sync_lower_third_resources(props)));
    auto texture = texture_of(Source(src::lower_third()));
    ASSERT_TRUE(texture) << texture.error().display();
    EXPECT_TRUE(shows(texture->texture, kRed, 4000)) << "the banner and the comment drawn in the primary colour";
    EXPECT_EQ(count(texture->texture, kBlue).first, 0u) << "no markup, no picture for a colour";
}

}  // namespace
