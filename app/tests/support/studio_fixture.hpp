#pragma once

// An application state whose studio edits are driven through the dispatcher:
// the replies read as JSON, the "studio_event"s emitted and the changes handed
// to the other participants (kept by a recording sink), plus media files made
// by GStreamer for the file commands.

#include <gtest/gtest.h>
#include <gst/gst.h>

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/recording_sink.hpp"

namespace app_test {

class StudioFixture : public AppFixture {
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

    json ok(const std::string& command, const std::string& args = "{}") {
        const auto reply = invoke(command, args);
        if (!reply) return nullptr;
        EXPECT_EQ((*reply)["ok"], true) << command << " " << args << ": " << *reply;
        return (*reply)["ok"] == true ? (*reply)["value"] : json();
    }
    json refused(const std::string& command, const std::string& args = "{}") {
        const auto reply = invoke(command, args);
        if (!reply) return nullptr;
        EXPECT_EQ((*reply)["ok"], false) << command << " " << args << ": " << *reply;
        return (*reply)["error"];
    }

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

    template <typename F>
    auto with_studio(F&& f) {
        auto task = [&]() -> boost::asio::awaitable<std::invoke_result_t<F&, StudioState&>> {
            auto studio = co_await state->studio_state->write();
            co_return f(*studio);
        };
        return boost::asio::co_spawn(runtime->executor(), task(), boost::asio::use_future).get();
    }
    std::string active_scene() {
        return with_studio([](StudioState& s) { return s.settings.active_scene_id; });
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<app::AppState> state;
};

// Runs `chain` into a file sink at `path` until its end.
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

}  // namespace app_test
