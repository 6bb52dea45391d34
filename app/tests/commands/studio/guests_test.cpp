// A participant's avatar, name and headline through the dispatcher: the
// edit with its fresh key, the studio event, the change sent to the other
// participants and the exact refusals.

#include <gtest/gtest.h>

#include "support/studio_fixture.hpp"

namespace app::commands::studio {
namespace {

using namespace studio_test;
using shared_lib::studio::state::Client;

// Each test starts from a studio holding one known client, guest-1, written straight into the
// state instead of through a command. That keeps the setup out of the sent changes and studio
// events, whose counts the edit test later compares with its number of cases.
class Guests : public StudioCommands {
protected:
    void SetUp() override {
        StudioCommands::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked again here before the studio is touched.
        if (IsSkipped() || HasFailure()) return;
        with_studio([](StudioState& s) {
            // The key "old-key" is the baseline: the first edit must replace it, and the refusal
            // test expects to find it still there.
            s.upsert_client(Client{.avatar_url = "https://img.test/old.png",
                                   .display_name = "Ann",
                                   .display_name_headline = "Host",
                                   .id = "guest-1",
                                   .key = "old-key",
                                   .role = shared_lib::studio::state::Role::Guest});
            return 0;
        });
    }
    // Reads the last published studio, not the live state, so a command must have published before
    // this is called. The result is a copy and later edits don't change it.
    json client() { return last_studio()["clients"]["guest-1"]; }
};

// One command and the traces it must leave. `field` is looked up in the published client, while
// `change` is a format pattern, so its literal braces are doubled and the single {} takes the new
// key.
struct Edit {
    const char* command;
    json args;
    const char* field;
    json shown;          // null: absent or null
    const char* change;  // with {} for the new key
};

// The cases run in order on the same client and build on each other: the third sets the name to
// "Bea", and the fourth repeats that name while clearing the headline.
TEST_F(Guests, EditsTakeAFreshKeyArePublishedAndSent) {
    const Edit cases[] = {
        {"set_client_avatar",
         {{"clientId", "guest-1"}, {"url", "https://img.test/new.png"}},
         "avatarUrl",
         "https://img.test/new.png",
         R"({{"type":"setClientAvatar","id":"guest-1","key":"{}","url":"https://img.test/new.png"}})"},
        {"set_client_avatar",
         {{"clientId", "guest-1"}},
         "avatarUrl",
         nullptr,
         R"({{"type":"setClientAvatar","id":"guest-1","key":"{}","url":null}})"},
        {"rename_client",
         {{"clientId", "guest-1"}, {"name", "Bea"}, {"headline", "Producer"}},
         "displayNameHeadline",
         "Producer",
         R"({{"type":"renameClient","id":"guest-1","key":"{}","name":"Bea","headline":"Producer"}})"},
        // The same name again still takes a new key; no headline clears it.
        {"rename_client",
         {{"clientId", "guest-1"}, {"name", "Bea"}, {"headline", nullptr}},
         "displayNameHeadline",
         nullptr,
         R"({{"type":"renameClient","id":"guest-1","key":"{}","name":"Bea","headline":null}})"},
    };
    std::string previous_key = "old-key";
    for (const auto& c : cases) {
        EXPECT_EQ(ok(c.command, c.args.dump()), nullptr) << c.args;
        const auto shown = client();
        // The default makes a missing field read as null, so an expected null accepts both a field
        // left out and one written as null.
        EXPECT_EQ(shown.value(c.field, json()), c.shown) << c.args;
        const std::string key = shown["key"];
        EXPECT_EQ(key.size(), 24u);
        // Compared with the key of the edit just before, not with "old-key", so a command that
        // changed the key once and then kept it would fail at the next case.
        EXPECT_NE(key, previous_key) << c.args;
        previous_key = key;
        // The pattern comes from the table and isn't a compile-time constant, hence fmt::runtime.
        // Filling in the published key proves that the peers receive the same key the studio
        // shows. The comparison is on text, so the order of the fields counts too.
        EXPECT_EQ(sink->sent().back(), fmt::format(fmt::runtime(c.change), key)) << c.args;
    }
    // The table checks only the headline of a rename, so the name is checked once here, after both
    // renames.
    EXPECT_EQ(client()["displayName"], "Bea");
    EXPECT_EQ(sink->sent().size(), std::size(cases));
    EXPECT_EQ(studio_events().size(), std::size(cases));
}

// These cases also fix what is optional: an unknown client without a headline is answered with
// "Client not found", not with a missing key, while a missing name is refused before the edit.
TEST_F(Guests, RefusalsChangeSendAndPublishNothing) {
    expect_refused({
        {"set_client_avatar", R"({"clientId":"nobody","url":null})",
         graph_error("NotFound", "Client not found", "nobody")},
        {"rename_client", R"({"clientId":"nobody","name":"Bea"})",
         graph_error("NotFound", "Client not found", "nobody")},
        {"rename_client", R"({"clientId":"guest-1"})",
         "invalid args `name` for command `rename_client`: command rename_client missing required key name"},
        {"set_client_avatar", R"({"clientId":"guest-1","url":5})",
         "invalid args `url` for command `set_client_avatar`: invalid type: integer `5`, expected a string"},
        {"set_display_names", R"({"displayNames":"yes"})",
         "invalid args `displayNames` for command `set_display_names`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"set_display_name_headlines", R"({})",
         "invalid args `displayNameHeadlines` for command `set_display_name_headlines`: command "
         "set_display_name_headlines missing required key displayNameHeadlines"},
    });
    // Looked up in the live state, since refused commands publish no studio to read from. The
    // lambda returns a copy of the client, so the key can be read after the call.
    EXPECT_EQ(with_studio([](StudioState& s) { return s.clients.at("guest-1"); }).key, "old-key");
}

// No key travels with these settings, so `change` is the finished text, compared as it stands with
// single braces.
struct Setting {
    const char* command;
    const char* key;
    bool value;
    const char* change;
};

TEST_F(Guests, CaptionSettingsAreStoredSentAndAnsweredWithTheSettings) {
    const Setting cases[] = {
        {"set_display_names", "displayNames", false, R"({"type":"setDisplayNames","displayNames":false})"},
        {"set_display_name_headlines", "displayNameHeadlines", false,
         R"({"type":"setDisplayNameHeadlines","displayNameHeadlines":false})"},
        {"set_display_name_headlines", "displayNameHeadlines", true,
         R"({"type":"setDisplayNameHeadlines","displayNameHeadlines":true})"},
        {"set_display_names", "displayNames", true, R"({"type":"setDisplayNames","displayNames":true})"},
    };
    for (const auto& c : cases) {
        // The nested braces build an object with one member, such as {"displayNames":false}.
        // Unlike the avatar and name edits, these commands answer with a value, and it must equal
        // the whole published settings, not just the member that was set.
        const auto reply = ok(c.command, json({{c.key, c.value}}).dump());
        EXPECT_EQ(reply[c.key], c.value) << c.command;
        EXPECT_EQ(reply, last_studio()["settings"]) << "the answer is the published settings";
        EXPECT_EQ(sink->sent().back(), c.change);
    }
}

// The guest's camera, muted.
src::Source guest_camera() {
    src::DevicesSource camera;
    camera.id = "guest-cam";
    camera.key = "k";
    camera.name = "Camera";
    // The same id as the client made in SetUp, which makes this camera that guest's own.
    camera.client_id = "guest-1";
    camera.stream_id = "guest-cam-stream";
    camera.video = src::VideoSourceData{.device_name = "cam",
                                        .width = 1280,
                                        .height = 720,
                                        .framerate = 30.0,
                                        .mute = true,
                                        .muted_by_client_id = std::nullopt};
    return camera;
}

// Switched off, the tags stay (they slide out of sight); switched on again,
// the same ones come back: nothing is rebuilt either way.
TEST_F(Guests, DisplayNamesOffAndOnKeepTheCaptions) {
    put(guest_camera(), active_scene());
    for (const char* caption : {"display_name_guest-1", "name_headline_guest-1"}) {
        // Both captions hang under the camera, and their ids end in the client's id. The key "k"
        // is the marker: if switching wrote a caption anew with another key, the check below would
        // see it.
        put(src::TextSource{.id = caption,
                            .key = "k",
                            .name = caption,
                            .text = "Ann",
                            .font_size = 20.0f,
                            .font_color = {1, 1, 1, 1},
                            .width = 100,
                            .height = 20},
            "guest-cam");
    }
    for (const bool shown : {false, true}) {
        ASSERT_EQ(ok("set_display_names", json({{"displayNames", shown}}).dump())["displayNames"], shown);
        const auto sources = last_studio()["graph"]["sources"];
        for (const char* caption : {"display_name_guest-1", "name_headline_guest-1"}) {
            // This must stop the test when a caption is gone: `sources` is const, and indexing a
            // const json object with a missing key is undefined.
            ASSERT_TRUE(sources.contains(caption)) << caption << (shown ? " on" : " off");
            EXPECT_EQ(sources[caption]["key"], "k") << caption << (shown ? " on" : " off");
        }
        EXPECT_TRUE(sources.contains("guest-cam"));
    }
}

TEST_F(Guests, APublishedRenameReachesThePeersWhateverTheOverlaysAnswer) {
    // The guest's camera under display names: its caption is rebuilt after the edit.
    put(guest_camera(), active_scene());
    // Uses `invoke`, not `ok`, because the test takes whatever answer comes back and only requires
    // that there is one. The answer is printed if the sent change turns out to be wrong.
    const auto reply = invoke("rename_client", R"({"clientId":"guest-1","name":"Cleo"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(client()["displayName"], "Cleo");
    // Calling back() on an empty container is undefined, so this check has to end the test first.
    ASSERT_FALSE(sink->sent().empty());
    EXPECT_EQ(json::parse(sink->sent().back())["type"], "renameClient") << *reply;
}

}  // namespace
}  // namespace app::commands::studio
