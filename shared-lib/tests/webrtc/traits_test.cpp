/*
 * Builds a peer pipeline with `init_pipeline` for several host settings and reads back the
 * `stun-server` property that its webrtcbin ended up with. All cases share one `WebRTCState`, and
 * the last passes no host at all.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <glib.h>
#include <gst/gst.h>

#include "gst/gst_test_support.hpp"
#include "shared_lib/webrtc/traits.hpp"

namespace {

// The STUN server a peer's webrtcbin is given for the host of the setting:
// the standard port unless the host names its own.
TEST(PeerPipeline, TheStunServerIsTheSettingsHostOnItsPortOrTheStandardOne) {
    gst_test::ensure_gstreamer();
    struct Case {
        const char* host;
        const char* server;
    };
    const Case cases[] = {
        {"stun.example.org", "stun://stun.example.org:3478"},
        {"192.0.2.7:34567", "stun://192.0.2.7:34567"},
        {"[2001:db8::1]:5349", "stun://[2001:db8::1]:5349"},
    };
    shared_lib::webrtc::types::WebRTCState state;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto parts = shared_lib::webrtc::traits::init_pipeline("stun-case", 200, state, std::string(c.host));
        ASSERT_TRUE(parts) << parts.error().message();
        gchar* server = nullptr;
        // g_object_get hands out a newly allocated copy of the string, so each read is paired with
        // a g_free.
        g_object_get(parts->webrtcbin.get(), "stun-server", &server, nullptr);
        EXPECT_EQ(server ? std::string(server) : std::string(), c.server);
        g_free(server);
    }
    auto none = shared_lib::webrtc::traits::init_pipeline("stun-none", 200, state, std::nullopt);
    ASSERT_TRUE(none) << none.error().message();
    gchar* server = nullptr;
    g_object_get(none->webrtcbin.get(), "stun-server", &server, nullptr);
    // Without a host the property stays unset, which reads as null rather than as an empty string.
    EXPECT_EQ(server, nullptr);
    g_free(server);
}

}  // namespace
