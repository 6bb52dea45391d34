/*
 * Checks the JSON envelopes of the websocket client and its memory of received ids, with no
 * network or running client. Encoding is compared byte for byte, so field order, escaping and
 * number format all count. Decoding yields either a message or an ack, or an error whose text is
 * matched in part. The id memory is driven through enough ids to make it forget the oldest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "shared_lib/ws/state/connected.hpp"
#include "shared_lib/ws/state/received_ids.hpp"
#include "shared_lib/ws/types.hpp"
#include "ws/test_body.hpp"

namespace {

using namespace shared_lib::ws;
using namespace shared_lib::ws::types;
using shared_lib::ws::state::ReceivedIds;
using shared_lib::ws::testing::Body;

TEST(WsEnvelope, WritesExactBytes) {
    struct Case {
        Outgoing<Body> envelope;
        std::string expected;
    };
    const Case cases[] = {
        {OutgoingAck{"a1"}, R"({"kind":"ack","id":"a1"})"},
        {Message<Body>{"a1", Body{"hi", 1.5f}}, R"({"kind":"msg","id":"a1","body":{"text":"hi","value":1.5}})"},
        {Message<Body>{"q\"\n\x01", Body{"", 30.0f}},
         R"({"kind":"msg","id":"q\"\n\u0001","body":{"text":"","value":30.0}})"},
    };
    for (const auto& c : cases) {
        auto text = state::connected::encode<Body>(c.envelope);
        ASSERT_TRUE(text) << text.error().display();
        EXPECT_EQ(*text, c.expected);
    }
}

TEST(WsEnvelope, BodyThatCannotBeWrittenIsRefused) {
    // JSON has no form for infinity, so encoding must return an error instead of text.
    Outgoing<Body> envelope = Message<Body>{"a1", Body{"x", std::numeric_limits<float>::infinity()}};
    EXPECT_FALSE(state::connected::encode<Body>(envelope));
}

TEST(WsEnvelope, ReadsMessagesAndAcksWhereverTheKindStands) {
    // The kind comes last here, so the decoder cannot count on seeing it before the other fields.
    auto ack = state::connected::decode<Body>(R"({"id":"a1","success":true,"kind":"ack"})");
    ASSERT_TRUE(ack) << ack.error().text();
    ASSERT_TRUE(std::holds_alternative<IncomingAck>(*ack));
    EXPECT_EQ(std::get<IncomingAck>(*ack).id, "a1");
    EXPECT_TRUE(std::get<IncomingAck>(*ack).success);

    // An unknown field is ignored, and the integer 2 is accepted for a float.
    auto msg = state::connected::decode<Body>(R"({"kind":"msg","id":"m1","body":{"text":"t","value":2},"extra":1})");
    ASSERT_TRUE(msg) << msg.error().text();
    const auto& m = std::get<Message<Body>>(*msg);
    EXPECT_EQ(m.id, "m1");
    EXPECT_EQ(m.body.text, "t");
    EXPECT_EQ(m.body.value, 2.0f);
}

TEST(WsEnvelope, RefusesWhatIsNotAnEnvelope) {
    struct Case {
        std::string text;
        std::string error_part;
    };
    // An envelope may fail as a whole or inside its body. In the array cases only "a1" follows the
    // kind, one element short of the two expected.
    const Case cases[] = {
        {R"({"kind":"ack","id":"a1"})", "missing field `success`"},
        {R"({"kind":"nack","id":"a1"})", "unknown variant `nack`, expected `msg` or `ack`"},
        {R"({"id":"a1"})", "missing field `kind`"},
        {R"({"kind":"ack","id":"a1","success":true} {"kind":"ack"})", "trailing characters"},
        {R"({"kind":"msg","id":"a1"})", "missing field `body`"},
        {R"({"kind":"msg","id":"a1","id":"a2","body":{"text":"","value":1}})", "duplicate field `id`"},
        {R"({"kind":"msg","id":7,"body":{"text":"","value":1}})", "invalid type: integer `7`, expected a string"},
        {R"({"kind":"msg","id":"a1","body":{"value":1}})", "missing field `text`"},
        {R"(["msg","a1"])", "expected struct Message with 2 elements"},
        {R"(["ack","a1"])", "expected struct variant Incoming::Ack with 2 elements"},
        {R"("ping")", "expected internally tagged enum Incoming"},
    };
    for (const auto& c : cases) {
        auto read = state::connected::decode<Body>(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().text().find(c.error_part), std::string::npos) << c.text << " -> " << read.error().text();
    }
}

TEST(WsReceivedIds, RemembersTheLastHundredFirstInFirstOut) {
    ReceivedIds ids;
    // Asking also records: the first call for an id returns false and stores it, so the second
    // returns true.
    EXPECT_FALSE(ids.seen_before(""));
    EXPECT_TRUE(ids.seen_before(""));
    EXPECT_FALSE(ids.seen_before("A"));
    EXPECT_FALSE(ids.seen_before("a"));  // case matters

    ReceivedIds window;
    for (int i = 1; i <= 100; ++i) EXPECT_FALSE(window.seen_before("a" + std::to_string(i)));
    EXPECT_TRUE(window.seen_before("a1"));     // a repeat does not refresh a1
    EXPECT_FALSE(window.seen_before("a101"));  // pushes a1 out
    EXPECT_EQ(window.size(), 100u);
    EXPECT_FALSE(window.seen_before("a1"));  // forgotten; pushes a2 out
    EXPECT_TRUE(window.seen_before("a3"));
    // The window held a3 to a101 and then a1, so a2 counts as new and pushes a3 out.
    EXPECT_FALSE(window.seen_before("a2"));
    EXPECT_EQ(window.size(), 100u);
}

}  // namespace
