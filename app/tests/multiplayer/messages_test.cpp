/*
 * Pins down the JSON of the messages exchanged with the multiplayer service. Outgoing messages are
 * built through their factory functions and compared with exact text, alone and inside the socket
 * envelope. Incoming text goes through one buffered reader, which has to accept members in
 * different orders, skip unknown ones and refuse broken bodies with a telling error. The remaining
 * tests cover a command read on its own as an IPC argument and the diagnostic form of messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/multiplayer/messages/messages.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/ipc_argument.hpp"
#include "shared_lib/ws/types.hpp"

namespace app::multiplayer::messages {
namespace {

namespace json = shared_lib::json;
namespace change = shared_lib::studio::state::change;
using remote_command::RemoteCommand;
using remote_command::Unmute;

// Buffered mode matters because `data` may come before the `type` that decides how to read it.
json::ReadResult<IncomingMessage> read_body(std::string_view text) {
    return json::from_text<IncomingMessage>(text, json::ReadContext{json::Mode::Buffered});
}

// A failed write is recorded with its error, and the empty string then fails the caller's
// comparison too.
std::string write_body(const OutgoingMessage& message) {
    auto text = json::to_text(message);
    EXPECT_TRUE(text) << text.error().message();
    return text ? *text : "";
}

TEST(MultiplayerMessages, OutgoingBodiesAreWrittenExactly) {
    struct Case {
        const char* name;
        OutgoingMessage message;
        const char* json;
    };
    // In these raw strings a backslash is a real character of the JSON, so the quote and the line
    // break are expected in escaped form. The float 0.1f must come out as 0.1, not as the longer
    // digits of its value as a double, and an absent target is written as null rather than left
    // out.
    const Case cases[] = {
        {"change", OutgoingMessage::append_state_change(change::SetNodeAlpha{"n1", "k1", 0.1f}),
         R"({"type":"appendStateChange","data":{"type":"setNodeAlpha","id":"n1","key":"k1","alpha":0.1}})"},
        {"remove client", OutgoingMessage::append_state_change(change::RemoveClient{"c\"2"}),
         R"({"type":"appendStateChange","data":{"type":"removeClient","id":"c\"2"}})"},
        {"chat", OutgoingMessage::create_private_chat_message({"Ann", "m1", "hi\nthere"}),
         R"({"type":"createPrivateChatMessage","data":{"displayName":"Ann","id":"m1","text":"hi\nthere"}})"},
        {"command without target", OutgoingMessage::remote_command({"a", std::nullopt, Unmute{true, false}}),
         R"({"type":"remoteCommand","data":{"fromClientId":"a","toClientId":null,"command":{"type":"unmute","audio":true,"video":false}}})"},
        {"command with target", OutgoingMessage::remote_command({"a", "b", Unmute{false, true}}),
         R"({"type":"remoteCommand","data":{"fromClientId":"a","toClientId":"b","command":{"type":"unmute","audio":false,"video":true}}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_body(c.message), c.json) << c.name;
}

TEST(MultiplayerMessages, TheEnvelopeCarriesTheBodyInPlace) {
    // The body must appear as a nested object, not as a string holding escaped JSON.
    shared_lib::ws::types::Outgoing<OutgoingMessage> envelope(shared_lib::ws::types::Message<OutgoingMessage>{
        "id1", OutgoingMessage::create_private_chat_message({"A", "m", "t"})});
    auto text = json::to_text(envelope);
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        R"({"kind":"msg","id":"id1","body":{"type":"createPrivateChatMessage","data":{"displayName":"A","id":"m","text":"t"}}})");
}

TEST(MultiplayerMessages, ANonFiniteChangeFailsTheWholeEnvelope) {
    // JSON has no form for NaN, so the write has to report an error instead of giving text with a
    // substitute value.
    OutgoingMessage bad =
        OutgoingMessage::append_state_change(change::SetNodeAlpha{"n", "k", std::numeric_limits<float>::quiet_NaN()});
    EXPECT_FALSE(json::to_text(bad));
}

TEST(MultiplayerMessages, IncomingBodiesAreReadWhateverTheirMemberOrder) {
    // The first form has the type in front, the second has it after the data, and the third adds
    // unknown members at both levels, which must be skipped.
    const char* forms[] = {
        R"({"type":"privateChatMessageCreated","data":{"clientId":"c","createdAt":17,"displayName":"D","id":"i","text":"t"}})",
        R"({"data":{"clientId":"c","createdAt":17,"displayName":"D","id":"i","text":"t"},"type":"privateChatMessageCreated"})",
        R"({"extra":[1,{"a":2}],"data":{"clientId":"c","createdAt":17,"displayName":"D","id":"i","text":"t","more":1},"type":"privateChatMessageCreated"})",
    };
    for (const char* form : forms) {
        auto body = read_body(form);
        ASSERT_TRUE(body) << form << ": " << body.error().text();
        const auto& chat = std::get<PrivateChatMessage>(body->value);
        EXPECT_EQ(chat, (PrivateChatMessage{"c", 17, "D", "i", "t"})) << form;
        // Writing the message again gives the fixed member order whatever the input had, and the
        // unknown `more` is gone.
        EXPECT_EQ(private_chat::to_json_text(chat),
                  R"({"clientId":"c","createdAt":17,"displayName":"D","id":"i","text":"t"})");
    }
}

TEST(MultiplayerMessages, ChangesAndRemoteCommandsAreRead) {
    // The tag comes last at both levels here: the change's own `type` follows its fields, and the
    // outer `type` follows `data`.
    auto changed =
        read_body(R"({"data":{"id":"n","key":"k","active":false,"type":"setNodeActive"},"type":"stateChanged"})");
    ASSERT_TRUE(changed) << changed.error().text();
    // `name()` gives the capitalised kind, unlike the `setNodeActive` used in the JSON.
    EXPECT_EQ(std::get<shared_lib::studio::state::StateChange>(changed->value).name(), "SetNodeActive");

    // A target that is left out and one that is null mean the same. Both read as no target, and
    // both are written back as null.
    const char* commands[] = {
        R"({"type":"remoteCommand","data":{"fromClientId":"a","command":{"type":"unmute","audio":true,"video":false}}})",
        R"({"type":"remoteCommand","data":{"fromClientId":"a","toClientId":null,"command":{"audio":true,"video":false,"type":"unmute"}}})",
    };
    for (const char* text : commands) {
        auto body = read_body(text);
        ASSERT_TRUE(body) << text << ": " << body.error().text();
        const auto& command = std::get<RemoteCommandMessage>(body->value);
        EXPECT_FALSE(command.to_client_id);
        std::string written;
        command.serialize(written);
        EXPECT_EQ(written,
                  R"({"fromClientId":"a","toClientId":null,"command":{"type":"unmute","audio":true,"video":false}})");
    }
}

TEST(MultiplayerMessages, BrokenBodiesAreRefused) {
    struct Case {
        const char* body;
        const char* message;
    };
    // Each message is the part of the error text that must appear. An empty object lacks both
    // members, yet `type` is the one reported. A repeated member is refused although unknown ones
    // are skipped, and `appendStateChange` is unknown here because it is only an outgoing kind.
    // Numbers are strict as well: 1.5 and -1 are no u64, and 1 is not taken for true.
    const Case cases[] = {
        {R"({"type":"stateChanged"})", "missing field `data`"},
        {R"({"data":{}})", "missing field `type`"},
        {R"({})", "missing field `type`"},
        {R"({"type":"remoteCommand","data":{},"data":{}})", "duplicate field `data`"},
        {R"({"type":"remoteCommand","type":"remoteCommand","data":{}})", "duplicate field `type`"},
        {R"({"type":"appendStateChange","data":{}})", "unknown variant `appendStateChange`"},
        {R"({"type":"privateChatMessageCreated","data":{"clientId":"c","createdAt":1.5,"displayName":"D","id":"i","text":"t"}})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"type":"privateChatMessageCreated","data":{"clientId":"c","createdAt":-1,"displayName":"D","id":"i","text":"t"}})",
         "expected u64"},
        {R"({"type":"privateChatMessageCreated","data":{"clientId":"c","createdAt":1,"displayName":"D","id":"i"}})",
         "missing field `text`"},
        {R"({"type":"remoteCommand","data":{"fromClientId":"a","command":{"type":"mute","audio":true,"video":true}}})",
         "unknown variant `mute`"},
        {R"({"type":"remoteCommand","data":{"fromClientId":"a","command":{"type":"unmute","audio":true}}})",
         "missing field `video`"},
        {R"({"type":"remoteCommand","data":{"fromClientId":"a","command":{"type":"unmute","audio":1,"video":true}}})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"stateChanged","data":{"type":"setNodeActive","id":"n"}})", "missing field `key`"},
    };
    for (const auto& c : cases) {
        auto body = read_body(c.body);
        // Asserted first because the error may be read only when reading has failed.
        ASSERT_FALSE(body) << c.body;
        EXPECT_NE(body.error().text().find(c.message), std::string::npos) << c.body << " -> " << body.error().text();
    }
}

TEST(MultiplayerMessages, TheRemoteCommandArgumentIsReadFromItsIpcForm) {
    // The argument is the bare command, without sender or target, and its tag may stand between
    // the fields.
    auto command =
        json::read_ipc_argument<RemoteCommand>(std::string_view(R"({"video":true,"type":"unmute","audio":false})"));
    ASSERT_TRUE(command) << command.error().text();
    // The fields are in the order audio, video, so this is audio off and video on although the
    // text names video first.
    EXPECT_EQ(std::get<Unmute>(*command), (Unmute{false, true}));
    // Both flags are required here too; a missing `video` is refused, not taken as false.
    EXPECT_FALSE(json::read_ipc_argument<RemoteCommand>(std::string_view(R"({"type":"unmute","audio":false})")));
}

TEST(MultiplayerMessages, DiagnosticFormsNameTheKindAndItsFields) {
    // The diagnostic form wraps the payload in the name of its kind and uses snake_case field
    // names such as `display_name`, where the JSON has `displayName`.
    EXPECT_EQ(OutgoingMessage::create_private_chat_message({"A", "m", "t"}).debug_form().compact(),
              R"(CreatePrivateChatMessage(CreatePrivateChatMessagePayload { display_name: "A", id: "m", text: "t" }))");
    // An absent target reads None here, where the JSON has null.
    EXPECT_EQ(
        OutgoingMessage::remote_command({"a", std::nullopt, Unmute{true, false}}).debug_form().compact(),
        R"(RemoteCommand(RemoteCommandMessage { from_client_id: "a", to_client_id: None, command: Unmute { audio: true, video: false } }))");
    EXPECT_EQ(OutgoingMessage::append_state_change(change::RemoveClient{"c"}).debug_form().compact(),
              R"(AppendStateChange(RemoveClient { id: "c" }))");
}

}  // namespace
}  // namespace app::multiplayer::messages
