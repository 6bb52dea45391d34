#pragma once

// The studio commands driven through the dispatcher against a real
// application state: `StudioCommands` records the changes handed to the
// other participants (as their wire text) and the studio events, and lets a
// test lay a studio out directly under the state's lock before a command
// runs; `StudioOnAir` adds engines that
// draw (the main canvas over a 320 x 180 headless surface, every presented
// frame kept) and the service's image endpoint on loopback.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <gst/gst.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/multiplayer/studio_sink.hpp"
#include "graphics_engine/assets/file_name.hpp"
#include "graphics_engine/graphics_engine/options.hpp"
#include "http/scripted_server.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"
#include "support/app_fixture.hpp"
#include "support/on_air.hpp"
#include "support/recording_sink.hpp"

namespace studio_test {

using nlohmann::json;
namespace src = shared_lib::studio::source;
using app::AppState;
using app::multiplayer::MultiplayerSink;
using shared_lib::studio::state::StudioState;

using app_test::RecordingSink;

class StudioCommands : public app_test::AppFixture {
protected:
    using json = nlohmann::json;
    using StudioState = shared_lib::studio::state::StudioState;

    void SetUp() override {
        AppFixture::SetUp();
        if (IsSkipped() || HasFailure()) return;
        before_state();
        if (IsSkipped() || HasFailure()) return;
        state = build_state();
        ASSERT_TRUE(state);
        state->multiplayer_sink = sink;
        ASSERT_TRUE(app->manage(state));
    }

    // What the machine needs before the state is built.
    virtual void before_state() {}

    // The reply's value (an unknown command fails the test and answers
    // "unknown command"). The arguments as JSON text or as a JSON value.
    json ok(const std::string& command, const std::string& args = "{}") { return reply_of(command, args, true); }
    json ok(const std::string& command, const char* args) { return reply_of(command, args, true); }
    json ok(const std::string& command, const json& args) { return reply_of(command, args.dump(), true); }
    // The reply's error, likewise.
    json refused(const std::string& command, const std::string& args = "{}") { return reply_of(command, args, false); }
    json refused(const std::string& command, const char* args) { return reply_of(command, args, false); }
    json refused(const std::string& command, const json& args) { return reply_of(command, args.dump(), false); }

    std::vector<json> studio_events() {
        std::vector<json> out;
        for (const auto& e : emitted()) {
            if (e.event == "studio_event") out.push_back(json::parse(e.payload));
        }
        return out;
    }
    // The studio as the last "studio_event" showed it.
    json last_studio() {
        const auto events = studio_events();
        return events.empty() ? json() : events.back()["studio"];
    }
    // The changes handed to the other participants, parsed.
    std::vector<json> sent_changes() {
        std::vector<json> out;
        for (const auto& text : sink->sent()) out.push_back(json::parse(text));
        return out;
    }

    template <typename F>
    auto with_studio(F&& f) {
        auto task = [&]() -> boost::asio::awaitable<std::invoke_result_t<F&, StudioState&>> {
            auto studio = co_await state->studio_state->write();
            co_return f(*studio);
        };
        return boost::asio::co_spawn(runtime->executor(), task(), boost::asio::use_future).get();
    }
    // Runs a helper of the app on its runtime and waits for it.
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
    }
    std::string active_scene() {
        return with_studio([](StudioState& s) { return s.settings.active_scene_id; });
    }
    // The layout the active scene holds.
    std::string active_layout() {
        return with_studio([](StudioState& s) { return s.graph.layout(s.settings.active_scene_id).value().id; });
    }
    // Puts the source into the studio, shown by a node under `parent` when
    // one is given (with these graphics); the node's id, or "".
    std::string put(src::Source source, std::optional<std::string> parent = std::nullopt,
                    std::optional<shared_lib::studio::node::GraphicsNodeData> graphics =
                        shared_lib::studio::node::GraphicsNodeData{},
                    std::uint32_t sort_order = 0x800000) {
        return with_studio([&](StudioState& s) {
            std::string node_id;
            if (parent) {
                auto builder = shared_lib::studio::node::NodeBuilder::from_source(source, *parent, sort_order);
                if (graphics) builder.with_graphics(*graphics);
                auto node = builder.build();
                node_id = node.id;
                s.graph.upsert_node(std::move(node));
            }
            s.graph.upsert_source(std::move(source));
            return node_id;
        });
    }
    // A node showing a source already in the studio.
    std::string show(const std::string& source_id, const std::string& parent,
                     std::optional<shared_lib::studio::node::GraphicsNodeData> graphics =
                         shared_lib::studio::node::GraphicsNodeData{}) {
        auto source = with_studio([&](StudioState& s) { return *s.graph.source(source_id).value(); });
        return with_studio([&](StudioState& s) {
            auto builder = shared_lib::studio::node::NodeBuilder::from_source(source, parent, 0x700000);
            if (graphics) builder.with_graphics(*graphics);
            auto node = builder.build();
            const std::string id = node.id;
            s.graph.upsert_node(std::move(node));
            return id;
        });
    }
    // A second 1920x1080 scene without a layout.
    std::string put_scene(const std::string& id) {
        put(src::SceneSource{
            .id = id, .key = "k", .name = id, .dynamic = false, .width = 1920, .height = 1080, .sort_order = 0x200000});
        return id;
    }

    // The source or node of the studio's graph (null when absent).
    static json source_in(const json& studio, const json& id) {
        const auto& sources = studio["graph"]["sources"];
        return id.is_string() && sources.contains(id.get<std::string>()) ? sources[id.get<std::string>()] : json();
    }
    static json node_in(const json& studio, const json& id) {
        const auto& nodes = studio["graph"]["nodes"];
        return id.is_string() && nodes.contains(id.get<std::string>()) ? nodes[id.get<std::string>()] : json();
    }

    // The only node of the last event placed in `parent` that shows a source of `kind`.
    static json node_of_kind(const json& studio, const std::string& parent, const std::string& kind) {
        json found;
        for (const auto& [id, node] : studio["graph"]["nodes"].items()) {
            if (node["parentSourceId"] != parent) continue;
            if (source_in(studio, node["sourceId"])["type"] != kind) continue;
            EXPECT_TRUE(found.is_null()) << "two " << kind << " nodes in " << parent;
            found = node;
        }
        return found;
    }
    // The change must carry exactly the records the studio event shows.
    static void expect_add_subgraph(const std::string& change, const json& studio, const json& node) {
        const auto sent = json::parse(change);
        ASSERT_EQ(sent["type"], "addSubgraph") << change;
        EXPECT_EQ(change.rfind(R"({"type":"addSubgraph","subgraph":{"nodes":{)", 0), 0u) << change;
        const std::string source_id = node["sourceId"];
        json expected = {{"nodes", {{node["id"].get<std::string>(), node}}}, {"sources", json::object()}};
        if (sent["subgraph"]["sources"].contains(source_id)) {
            expected["sources"][source_id] = source_in(studio, source_id);
        }
        EXPECT_EQ(sent["subgraph"], expected);
    }

    std::string add_scene_named(const std::string& name) {
        EXPECT_EQ(ok("add_scene", json({{"name", name}, {"dynamic", false}}).dump()), nullptr);
        const auto shown = last_studio();
        for (const auto& [id, source] : shown["graph"]["sources"].items()) {
            if (source["name"] == name) return id;
        }
        return {};
    }

    // A call and the reply's error: a JSON error object, or the dispatcher's refusal text.
    struct RefusedCall {
        const char* command;
        const char* args;
        json error;
    };
    // Each call is refused as given, and none publishes or sends anything.
    void expect_refused(std::initializer_list<RefusedCall> calls) {
        const auto events = studio_events().size();
        const auto sent = sink->sent().size();
        for (const auto& c : calls) EXPECT_EQ(refused(c.command, c.args), c.error) << c.command << " " << c.args;
        EXPECT_EQ(studio_events().size(), events);
        EXPECT_EQ(sink->sent().size(), sent);
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<AppState> state;

private:
    json reply_of(const std::string& command, const std::string& args, bool succeeds) {
        const auto reply = invoke(command, args);
        if (!reply) {
            ADD_FAILURE() << "unknown command " << command;
            return "unknown command";
        }
        EXPECT_EQ((*reply)["ok"], succeeds) << command << " " << args << ": " << *reply;
        if ((*reply)["ok"] != succeeds) return json();
        return succeeds ? (*reply)["value"] : (*reply)["error"];
    }
};

// The AppError object of a graph error, as the web interface receives it.
inline json graph_error(const char* code, const char* message, json id = nullptr) {
    return {{"Graph", {{"inner", {{"errorCode", code}, {"errorType", "Graph"}, {"id", id}, {"message", message}}}}}};
}

// What a command that needs the graphics engine answers once it has stopped.
inline json graphics_channel_closed() {
    return {{"Graphics",
             {{"Error",
               {{"errorCode", "Error"},
                {"errorType", "Graphics"},
                {"id", nullptr},
                {"message", "Failed to send graphics message, channel closed"}}}}}};
}

// The message of an AppError object, whatever its kind.
inline std::string message_of(const json& error) {
    if (!error.is_object() || error.size() != 1 || error.begin()->size() != 1) {
        return "not an AppError: " + error.dump();
    }
    return error.begin()->begin()->value("message", "");
}

// A media file made by GStreamer for the file commands.

inline std::filesystem::path encode(const std::filesystem::path& path, const std::string& chain) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch((chain + " ! filesink location=\"" + path.string() + "\"").c_str(), &error);
    EXPECT_NE(pipeline, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (!pipeline) return path;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* done = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                  static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_TRUE(done && GST_MESSAGE_TYPE(done) == GST_MESSAGE_EOS) << chain;
    if (done) gst_message_unref(done);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return path;
}

using Bgra = std::array<int, 4>;
constexpr Bgra kRed{0, 0, 255, 255};
constexpr Bgra kBlue{255, 0, 0, 255};
constexpr Bgra kClear{0, 0, 0, 0};

// The page side of the engine's events: tests send "graphics-input" as the page would.
using app_test::PageEvents;

using shared_lib::http::testing::RecordedRequest;
using shared_lib::http::testing::ScriptedReply;

// The service's image endpoint on loopback: an upload is answered with the
// address the test names; deletions are kept and can be awaited.
class ImageService {
public:
    std::string base_url() const { return server_.url(""); }
    std::string image_url(std::string_view name) const { return server_.url("/images/" + std::string(name)); }
    void answer_uploads_with(std::string url) {
        std::lock_guard lock(mutex_);
        upload_url_ = std::move(url);
    }
    // The addresses of the first `count` deletions, once they have come (fewer after 20 s, stretched in a sanitizer build).
    std::vector<std::string> deletions(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, shared_lib::utils::stretched(std::chrono::seconds(20)),
                          [&] { return deleted_.size() >= count; });
        return deleted_;
    }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

private:
    ScriptedReply answer(const RecordedRequest& request) {
        if (request.target != "/api/image-sources") return ScriptedReply{.status = 404};
        std::lock_guard lock(mutex_);
        if (request.method == "POST") return ScriptedReply{.body = json({{"url", upload_url_}}).dump()};
        if (request.method != "DELETE") return ScriptedReply{.status = 405};
        deleted_.push_back(json::parse(request.body, nullptr, false).value("url", "?"));
        changed_.notify_all();
        return ScriptedReply{};
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string upload_url_;
    std::vector<std::string> deleted_;
    shared_lib::http::testing::ScriptedServer server_{
        [this](const RecordedRequest& request, std::size_t) { return answer(request); }};
};

// The studio commands against engines that draw: the main canvas covers a
// 320 x 180 headless surface, and every presented frame is kept.
class StudioOnAir : public StudioCommands {
protected:
    static constexpr std::uint32_t kWidth = 320;
    static constexpr std::uint32_t kHeight = 180;

    void SetUp() override {
        service_url = service_.base_url();
        AppFixture::SetUp();
        if (IsSkipped() || HasFailure()) return;
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
        app::GraphicsSetup setup;
        setup.options = [this](app::GraphicsSetup::StudioView studio) {
            return app_test::headless_options(
                std::move(studio), page_,
                [this](std::uint32_t w, std::uint32_t h, std::vector<std::byte> bgra) {
                    std::lock_guard lock(frame_mutex_);
                    frame_ = {w, h, std::move(bgra)};
                    ++frames_;
                    framed_.notify_all();
                },
                kWidth, kHeight);
        };
        auto built = boost::asio::co_spawn(runtime->executor(), app::AppState::create(*app, std::move(setup)),
                                           boost::asio::use_future)
                         .get();
        if (!built) QUILLMOOR_MISSING(test_support::Component::Gpu, built.error().message());
        state = *built;
        state->multiplayer_sink = sink;
        ASSERT_TRUE(app->manage(state));
        // The page reports the main canvas over the whole window.
        ASSERT_EQ(page_->send("graphics-input", "main", app_test::main_canvas_over(kWidth, kHeight)), 1);
    }

    using Frame = app_test::PresentedFrame;

    // The engine draws only what changed: this has it draw a frame now, so
    // that what was asked before shows in a frame presented from now on.
    void redraw() {
        if (state && state->graphics_engine) state->graphics_engine->redraw();
    }

    // The pixel at (x, y) once a frame presented from now on shows
    // `colour` there, or as the last frame left it after 20 s (stretched in a sanitizer build).
    Bgra pixel_becomes(std::uint32_t x, std::uint32_t y, Bgra colour) {
        std::unique_lock lock(frame_mutex_);
        const auto after = frames_;
        redraw();
        framed_.wait_for(lock, shared_lib::utils::stretched(std::chrono::seconds(20)),
                         [&] { return frames_ > after && !frame_.bgra.empty() && frame_.at(x, y) == colour; });
        return frame_.bgra.empty() ? Bgra{-1, -1, -1, -1} : frame_.at(x, y);
    }
    Bgra middle_becomes(Bgra colour) { return pixel_becomes(kWidth / 2, kHeight / 2, colour); }

    std::string fill_with(const char* colour) {
        EXPECT_EQ(ok("add_shape_source",
                     fmt::format(R"({{"args":{{"shapeType":"rectangle","color":{},"width":1920,"height":1080,)"
                                 R"("cornerRadius":0}}}})",
                                 colour)),
                  nullptr);
        return node_of_kind(last_studio(), active_scene(), "shape")["id"];
    }

    // Once a frame presented from now on shows at least `least` pixels
    // within `tolerance` of `colour`, how many it shows (else the last frame's count after 20 s).
    std::size_t pixels_become(Bgra colour, std::size_t least, int tolerance = 40) {
        const auto count = [&](const Frame& frame) {
            std::size_t n = 0;
            for (std::uint32_t y = 0; y < frame.height; ++y) {
                for (std::uint32_t x = 0; x < frame.width; ++x) {
                    const auto at = frame.at(x, y);
                    bool near = true;
                    for (int c = 0; c < 4; ++c) near = near && std::abs(at[c] - colour[c]) <= tolerance;
                    n += near;
                }
            }
            return n;
        };
        std::unique_lock lock(frame_mutex_);
        const auto after = frames_;
        redraw();
        framed_.wait_for(lock, shared_lib::utils::stretched(std::chrono::seconds(20)),
                         [&] { return frames_ > after && !frame_.bgra.empty() && count(frame_) >= least; });
        return frame_.bgra.empty() ? 0 : count(frame_);
    }

    // A 64 x 36 PNG of one colour (0xAARRGGBB).
    std::filesystem::path picture(const std::string& name, const char* argb) {
        return encode(dir / name, fmt::format("videotestsrc num-buffers=1 pattern=solid-color foreground-color={} ! "
                                              "video/x-raw,format=RGBA,width=64,height=36 ! pngenc",
                                              argb));
    }
    // Adds the picture through the command; the id of the image source that shows `url`.
    std::string add_image(const std::filesystem::path& file, const std::string& url) {
        service_.answer_uploads_with(url);
        EXPECT_EQ(ok("add_image_source", json({{"filePath", file.string()}, {"teamId", "team-1"}}).dump()), nullptr);
        const auto studio = last_studio();
        std::string found;
        for (const auto& [id, source] : studio["graph"]["sources"].items()) {
            if (source["type"] == "image" && source["url"] == url && !seen_images_.contains(id)) found = id;
        }
        seen_images_.insert(found);
        return found;
    }
    std::filesystem::path local_copy(const std::string& url) {
        namespace assets = graphics_engine::assets;
        return dir / "data" / "assets" / std::string(assets::to_string(assets::AssetType::Image)) /
               assets::asset_file_name(url, assets::AssetType::Image);
    }

    ImageService service_;
    std::set<std::string> seen_images_;
    std::shared_ptr<PageEvents> page_ = std::make_shared<PageEvents>();
    std::mutex frame_mutex_;
    std::condition_variable framed_;
    Frame frame_;
    std::uint64_t frames_ = 0;
};

}  // namespace studio_test
