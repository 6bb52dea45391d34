// Node names and file-source flags through the dispatcher: the value and a
// fresh change key in the published studio, the change the peers receive
// with that same key, and the refusals that publish and send nothing.

#include <gtest/gtest.h>

#include "support/studio_fixture.hpp"

namespace app_test {
namespace {

using studio_test::graph_error;

using nlohmann::json;
namespace src = shared_lib::studio::source;

// The studio holds a file shown by a node in the active scene, and a camera that is there to be
// the wrong type for the file flags. Names belong to the node and flags to the source, so the
// tests need the ids of both.
class NodeNameAndFileFlags : public studio_test::StudioCommands {
protected:
    void SetUp() override {
        StudioCommands::SetUp();
        if (IsSkipped() || HasFailure()) return;
        src::FileSource file;
        file.id = "clip";
        file.stream_id = "stream-clip";
        file.client_id = state->session->client_ids().client_id;
        file.key = "k-clip";
        file.name = "clip.mp4";
        // Already on, so that the case setting it to true again changes nothing but the key.
        file.restart_when_shown = true;
        node = put(file, active_scene());
        src::DevicesSource camera;
        camera.id = "cam";
        camera.key = "k-cam";
        camera.client_id = file.client_id;
        put(camera);
    }
    // The id `put` returned for the clip's node. It isn't known beforehand, so the case tables
    // write the word "node" in its place.
    std::string node;
};

// `value_key` does triple duty: it names the command's argument, the field in the published studio
// and the field in the change sent.
struct Edit {
    const char* command;
    const char* target;  // "node" or a source id
    const char* value_key;
    json value;
    const char* change_type;
};

// The empty name is a valid edit and must be stored as an empty string, neither refused nor
// dropped.
TEST_F(NodeNameAndFileFlags, EachEditWritesAFreshKeyPublishesAndSends) {
    const Edit cases[] = {
        {"set_node_name", "node", "name", "Opening clip", "setNodeName"},
        {"set_node_name", "node", "name", "", "setNodeName"},
        {"set_file_hide_when_done", "clip", "hideWhenDone", true, "setFileHideWhenDone"},
        {"set_file_hide_when_done", "clip", "hideWhenDone", false, "setFileHideWhenDone"},
        // Already set: still a new key, an event and a change.
        {"set_file_restart_when_shown", "clip", "restartWhenShown", true, "setFileRestartWhenShown"},
    };
    for (const auto& c : cases) {
        const bool is_node = std::string(c.target) == "node";
        const std::string id = is_node ? node : c.target;
        // The key is read from the live state just before each command, since several cases edit
        // the same node or source and each must replace the key left by the one before.
        const auto before = with_studio([&](StudioState& s) {
            return is_node ? s.graph.node(id).value()->key : s.graph.source(id).value()->as<src::FileSource>()->key;
        });
        // Counted for each case, so a command that published twice or not at all is caught at the
        // case that did it.
        const auto events = studio_events().size();
        EXPECT_EQ(ok(c.command, {{"id", id}, {c.value_key, c.value}}), nullptr) << c.command;
        EXPECT_EQ(studio_events().size(), events + 1) << c.command;
        const auto studio = last_studio();
        const auto edited = is_node ? node_in(studio, id) : source_in(studio, id);
        EXPECT_EQ(edited[c.value_key], c.value) << c.command;
        EXPECT_NE(edited["key"], before) << c.command;
        // Compared as parsed JSON, so the order of the fields doesn't matter, but an extra or
        // missing field fails. The key must be the one just published.
        EXPECT_EQ(sent_changes().back(),
                  json({{"type", c.change_type}, {"id", id}, {"key", edited["key"]}, {c.value_key, c.value}}))
            << c.command;
    }
    EXPECT_EQ(sent_changes().size(), std::size(cases));
}

TEST_F(NodeNameAndFileFlags, RefusalsPublishAndSendNothing) {
    // Turns the whole camera source into text, so a change to any field that form shows is
    // noticed, not only a new key.
    const auto camera = [this] {
        return with_studio([](StudioState& s) { return s.graph.source("cam").value()->debug_form().compact(); });
    };
    const auto camera_before = camera();
    // `error` is either an error object with a kind and an id, for a target that is missing or of
    // the wrong type, or a plain string, for arguments that can't be read.
    const struct {
        const char* command;
        json args;
        json error;
    } cases[] = {
        {"set_node_name", {{"id", "nope"}, {"name", "N"}}, graph_error("NotFound", "No node found", "nope")},
        {"set_file_hide_when_done",
         {{"id", "nope"}, {"hideWhenDone", true}},
         graph_error("NotFound", "No source found", "nope")},
        {"set_file_hide_when_done",
         {{"id", "cam"}, {"hideWhenDone", true}},
         graph_error("InvalidType", "Source is not a file", "cam")},
        {"set_file_restart_when_shown",
         {{"id", "cam"}, {"restartWhenShown", false}},
         graph_error("InvalidType", "Source is not a file", "cam")},
        {"set_node_name",
         {{"id", node}},
         "invalid args `name` for command `set_node_name`: command set_node_name missing required key name"},
        {"set_file_restart_when_shown",
         {{"id", "clip"}, {"restartWhenShown", "yes"}},
         "invalid args `restartWhenShown` for command `set_file_restart_when_shown`: invalid type: string \"yes\", "
         "expected a boolean"},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.error) << c.command << " " << c.args;
    // Both lists must be empty outright, with no count taken beforehand, because the sources put
    // in by SetUp send and publish nothing either.
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sent_changes().empty());
    EXPECT_EQ(camera(), camera_before);
}

}  // namespace
}  // namespace app_test
