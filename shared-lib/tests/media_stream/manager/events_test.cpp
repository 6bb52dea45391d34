/*
 * Covers the path of media stream events from typed value to JSON text to receiver, and the JSON
 * and script handed to the page for lower thirds. The first tests check the JSON writer and reader
 * against each other and against fixed texts. The emitter tests subscribe first, then send, then
 * empty the receiver without waiting, so they count on events arriving before the sending call
 * returns. Two of them feed the emitter GStreamer messages, one set taken from a running pipeline
 * and one built by hand.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../gst/gst_test_support.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/media_stream/manager/state/state.hpp"

namespace {

using namespace shared_lib;
using media_stream::events::AppEvent;
using media_stream::events::AppMediaStreamEvent;
using media_stream::events::DeviceManagerEvent;
using media_stream::events::DeviceRemovedEvent;
using media_stream::events::FileSourcePlaybackUpdateEvent;
using media_stream::events::MediaStreamEmitter;
using media_stream::events::SourceErrorKind;

// Takes what has already arrived and stops at the first empty answer. It never waits, so it has to
// be called after everything has been sent.
std::vector<AppEvent> drain(async::BroadcastReceiver<AppEvent>& rx) {
    std::vector<AppEvent> out;
    while (auto e = rx.try_receive()) out.push_back(*e);
    return out;
}

// A device with fixed values that the expected JSON texts spell out, so a change here has to be
// made there too. The audio caps are set to an empty set, which is written as [].
media_types::SerializableMediaDevice microphone() {
    media_types::SerializableMediaDevice d;
    d.name = "Mic";
    d.type = media_types::DeviceClass::AudioSource;
    d.id = "mic-1";
    d.dedupe_id = "mic-1";
    d.api = media_types::DeviceApi::Pulse;
    d.audio_caps = std::set<media_types::AudioDeviceCap>{};
    return d;
}

TEST(AppMediaStreamEventJson, WritesEachTagWithItsPayloadInDeclaredOrder) {
    gst::video::bridge::SourceTextureUpdate resized{
        {{"main-canvas", std::nullopt, std::nullopt}, "src", 3}, "k", 64, 48};
    // The index in in_place_index picks the alternative by position, and position decides the tag:
    // 0 is sourceResized, 1 deviceRemoved, 2 deviceAdded, 3 fileSourcePlaybackUpdate and 4
    // audioLevel. Reordering the variant would change what these cases build.
    struct Case {
        AppMediaStreamEvent event;
        std::string text;
    } cases[] = {
        {AppMediaStreamEvent(std::in_place_index<0>, resized),
         R"({"sourceResized":{"id":{"canvas_key":{"canvasId":"main-canvas","sourceId":null,"nodeId":null},"source_id":"src","device_id":3},"key":"k","width":64,"height":48}})"},
        {AppMediaStreamEvent(std::in_place_index<1>, DeviceRemovedEvent{microphone(), {"a"}, std::nullopt}),
         R"({"deviceRemoved":{"device":{"name":"Mic","type":"audioSource","id":"mic-1","dedupeId":"mic-1","api":"Pulse","audioCaps":[],"isLoopback":false,"isDefault":false},"sourceIds":["a"],"error":null}})"},
        {AppMediaStreamEvent(std::in_place_index<3>,
                             FileSourcePlaybackUpdateEvent{{"f1", "f2"}, 1500, studio::source::PlaybackState::Paused}),
         R"({"fileSourcePlaybackUpdate":{"sourceIds":["f1","f2"],"positionMs":1500,"state":"paused"}})"},
        {AppMediaStreamEvent(std::in_place_index<4>, media_types::AudioLevel{{0.5}, {1.0}, {0.25}, "s"}),
         R"({"audioLevel":{"rms":[0.5],"peak":[1.0],"decay":[0.25],"sourceId":"s"}})"},
    };
    for (const auto& c : cases) {
        auto text = media_stream::events::to_json_text(c.event);
        ASSERT_TRUE(text) << text.error().display();
        EXPECT_EQ(*text, c.text);
        // Reading the text back has to give an equal event, which shows that unset members written
        // as null and empty lists survive the round trip.
        auto back = media_stream::events::app_media_stream_event_from_json(*text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, c.event);
    }
}

// The reader takes an object with exactly one known tag. The cases break that in turn with an
// unknown tag, two tags and a bare string, then leave out a required member and repeat another.
// Only part of each message is compared, so the reader may add details such as a position.
TEST(AppMediaStreamEventJson, ReaderRefusesWhatIsNotOneKnownTag) {
    struct Case {
        std::string text;
        std::string message_part;
    } cases[] = {
        {R"({"deviceUpdated":{}})",
         "unknown variant `deviceUpdated`, expected one of `sourceResized`, `deviceRemoved`, `deviceAdded`, "
         "`fileSourcePlaybackUpdate`, `audioLevel`"},
        {R"({"audioLevel":{"rms":[],"peak":[],"decay":[],"sourceId":"s"},"deviceAdded":{}})", "single key"},
        {R"("audioLevel")", "invalid type"},
        {R"({"deviceRemoved":{"sourceIds":[],"error":null}})", "missing field `device`"},
        {R"({"fileSourcePlaybackUpdate":{"sourceIds":[],"positionMs":1,"positionMs":2,"state":"paused"}})",
         "duplicate field `positionMs`"},
    };
    for (const auto& c : cases) {
        auto read = media_stream::events::app_media_stream_event_from_json(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().message.find(c.message_part), std::string::npos) << read.error().message;
    }
    // A missing "error" reads as none; unknown members are skipped.
    auto read = media_stream::events::app_media_stream_event_from_json(
        R"({"deviceRemoved":{"extra":1,"device":{"name":"Mic","type":"audioSource","id":"mic-1","dedupeId":"mic-1","api":"Pulse","isLoopback":false,"isDefault":false},"sourceIds":["x","x"]}})");
    ASSERT_TRUE(read) << read.error().text();
    const auto& removed = std::get<DeviceRemovedEvent>(*read);
    EXPECT_EQ(removed.error, std::nullopt);
    // The source ids are a set, so the repeated "x" in the text collapses to one entry instead of
    // being refused.
    EXPECT_EQ(removed.source_ids, (std::set<std::string>{"x"}));
}

TEST(DeviceManagerEventPayload, MembersAreSortedByName) {
    // This payload differs from the one above: members are sorted by name, not in declared order,
    // and the tag appears twice, as the key around the device and as the value of "type".
    auto added = media_stream::events::device_manager_event_payload(DeviceManagerEvent{microphone()});
    ASSERT_TRUE(added);
    EXPECT_EQ(
        *added,
        R"({"deviceAdded":{"api":"Pulse","audioCaps":[],"dedupeId":"mic-1","id":"mic-1","isDefault":false,"isLoopback":false,"name":"Mic","type":"audioSource"},"type":"deviceAdded"})");
    auto removed = media_stream::events::device_manager_event_payload(
        DeviceManagerEvent{DeviceRemovedEvent{microphone(), {}, SourceErrorKind::DeviceRemovedError}});
    ASSERT_TRUE(removed);
    // Only the end of the text is compared: the device part is covered above, while the error, the
    // empty source list and the outer type are what a removal adds.
    EXPECT_NE(removed->find(R"("error":"deviceRemovedError","sourceIds":[]},"type":"deviceRemoved"})"),
              std::string::npos)
        << *removed;
}

TEST(MediaStreamEmitter, InternalEventsWithoutReceiverAreLoggedAndLost) {
    MediaStreamEmitter emitter;
    logging::LogCapture capture;
    // With nobody subscribed, the event is logged as a failure and dropped. It is not stored, so
    // the receiver created next starts out empty.
    emitter.internal_send(media_stream::events::RemoveTextureStream{});
    EXPECT_TRUE(capture.contains("Failed to send internal media stream event: RemoveTextureStream("));
    auto rx = emitter.internal_subscribe();
    EXPECT_FALSE(rx.try_receive());
    emitter.internal_send(media_stream::events::RemoveTextureStream{});
    EXPECT_TRUE(rx.try_receive());
}

TEST(MediaStreamEmitter, FilePositionsGoToEachSource) {
    MediaStreamEmitter emitter;
    auto rx = emitter.app_subscribe();
    emitter.emit_positions(FileSourcePlaybackUpdateEvent{{"a", "b"}, 0, studio::source::PlaybackState::Stopped});
    // An update without source ids sends nothing, so the two events counted below both come from
    // the first update.
    emitter.emit_positions(FileSourcePlaybackUpdateEvent{{}, 10, studio::source::PlaybackState::Playing});
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 2u);
    // The source id is part of the event's name, and the payload holds the position alone. The
    // playback state is not passed on here.
    EXPECT_EQ(events[0], (AppEvent{"file-source-position-update::a", R"({"positionMs":0})"}));
    EXPECT_EQ(events[1], (AppEvent{"file-source-position-update::b", R"({"positionMs":0})"}));
}

// Events the page's bus refuses are named in the log, not handed on as if delivered.
TEST(MediaStreamEmitter, EventsTheBusRefusesAreLoggedAndNotBroadcast) {
    // A bus that refuses everything, handed to the emitter on construction. The other tests use an
    // emitter without one.
    struct Closed final : media_stream::events::AppEventBus {
        AppResult<void> emit(std::string_view, std::string_view) override {
            return std::unexpected(errors::application::create_generic_error(ErrorCode::Error, "no page"));
        }
    };
    MediaStreamEmitter emitter(std::make_shared<Closed>());
    auto rx = emitter.app_subscribe();
    logging::LogCapture capture;
    // Three ways into the emitter meet the same refusal: positions and app events are logged by
    // the emitter, while emit() hands the failure back to its caller.
    emitter.emit_positions(FileSourcePlaybackUpdateEvent{{"a"}, 0, studio::source::PlaybackState::Stopped});
    emitter.app_send(AppMediaStreamEvent(std::in_place_index<2>, microphone()));
    EXPECT_FALSE(emitter.emit("anything", "{}"));
    EXPECT_TRUE(drain(rx).empty());
    const auto file_lines = capture.records(media_stream::events::kFileUpdateLogTarget, logging::Level::err);
    // One line for one source. Position errors have a log target of their own, which is why they
    // are looked up separately from the app event's failure.
    ASSERT_EQ(file_lines.size(), 1u);
    EXPECT_TRUE(file_lines[0].message.starts_with("Error emitting file position update event: "));
    EXPECT_TRUE(capture.contains("Failed to send app media stream event: "));
}

// A real level element's readings, for a pipeline three sources share.
TEST(MediaStreamEmitter, EveryLevelReadingReachesEverySourceAsItComes) {
    gst_test::ensure_gstreamer();
    auto pipeline = gst::pipeline::GstreamerPipeline::create({.name = "levels"});
    ASSERT_TRUE(pipeline);
    // The level element reports every 10,000,000 ns, which is 10 ms. With sync=false the sink does
    // not wait for the clock, so readings come as fast as they are made.
    auto bin =
        gst_test::launch("audiotestsrc num-buffers=20 ! level name=level::0 interval=10000000 ! fakesink sync=false");
    ASSERT_TRUE((*pipeline)->add_element(bin.get()));
    ASSERT_TRUE((*pipeline)->set_state(gst::pipeline::PipelineState::Playing));
    GstMessage* reading = nullptr;
    std::vector<GstMessage*> readings;
    auto bus = (*pipeline)->bus().value();
    while (readings.size() < 2) {
        // The filter discards other kinds of message on the way. After ten seconds without a
        // reading the call returns null and the test fails instead of hanging. Each message
        // returned belongs to the test until it is released at the end.
        reading = gst_bus_timed_pop_filtered(bus.get(), 10 * GST_SECOND, GST_MESSAGE_ELEMENT);
        ASSERT_NE(reading, nullptr);
        readings.push_back(reading);
    }

    MediaStreamEmitter emitter;
    auto rx = emitter.app_subscribe();
    gst::pipeline::WeakGstreamerPipeline weak(**pipeline);
    // Readings 10 ms apart: each one is sent, however close it follows.
    emitter.handle_pipeline_event(weak, {"a", "b", "c"}, readings[0]);
    emitter.handle_pipeline_event(weak, {"a", "b", "c"}, readings[1]);
    // No sources means nothing to send, so the total stays at 2 readings x 3 sources x 2 events =
    // 12.
    emitter.handle_pipeline_event(weak, {}, readings[0]);
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 12u);
    // Events come in pairs, one named after the source and one on the general channel. For i = 4
    // that is events 8 and 9, the second reading for source b.
    for (std::size_t i = 0; i < 6; ++i) {
        const std::string id(1, static_cast<char>('a' + i % 3));
        EXPECT_EQ(events[2 * i].name, "audio_level::" + id);
        EXPECT_NE(events[2 * i].payload.find("\"sourceId\":\"" + id + "\""), std::string::npos);
        EXPECT_EQ(events[2 * i + 1].name, "internal-media-stream-events");
        // Only the beginning is compared, because the measured levels are not fixed in advance.
        EXPECT_EQ(events[2 * i + 1].payload.rfind(R"({"audioLevel":{"rms":[)", 0), 0u);
    }
    for (auto* m : readings) gst_message_unref(m);
    // GStreamer wants elements in the Null state before their last reference goes, so the pipeline
    // is stopped before it leaves scope.
    ASSERT_TRUE((*pipeline)->set_state(gst::pipeline::PipelineState::Null));
}

TEST(MediaStreamEmitter, PipelineErrorsAreLoggedAndBroadcastEvenWithoutSources) {
    gst_test::ensure_gstreamer();
    auto pipeline = gst::pipeline::GstreamerPipeline::create({.name = "broken"});
    ASSERT_TRUE(pipeline);
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "it broke");
    GstMessage* message = gst_message_new_error(GST_OBJECT((*pipeline)->element()), error, "debug");
    // The message holds its own copy of the error, so the original can be freed at once.
    g_error_free(error);
    MediaStreamEmitter emitter;
    auto rx = emitter.internal_subscribe();
    logging::LogCapture capture;
    emitter.handle_pipeline_event(gst::pipeline::WeakGstreamerPipeline(**pipeline), {}, message);
    // The emitter does not take over the message, so the test releases the reference it created.
    gst_message_unref(message);
    EXPECT_EQ(
        capture.count(
            R"(Pipeline error: broken - PipelineErrorEvent { source_ids: {}, pipeline: "broken", error: "it broke" })"),
        1u);
    // The broadcast event carries the error too, so a receiver can act on it without reading the
    // log.
    auto event = rx.try_receive();
    ASSERT_TRUE(event);
    ASSERT_TRUE(std::holds_alternative<media_stream::events::PipelineErrorEvent>(*event));
    EXPECT_EQ(std::get<media_stream::events::PipelineErrorEvent>(*event).error.message, "it broke");
}

TEST(LowerThirds, PropertiesAreSortedCompactJson) {
    // Only the banner is set, and the unset comment leaves no key behind, not even a null. Quotes
    // in the content are escaped, and the members are sorted, which puts fontColor ahead of
    // primaryColor.
    studio::state::LowerThirdProps banner_only;
    banner_only.banner = studio::state::BannerProps{"Hello \"you\"", "rgb(1, 2, 3)", "rgb(4, 5, 6)", "Inter"};
    auto text = media_stream::manager::state::lower_third_json(banner_only);
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        R"j({"banner":{"content":"Hello \"you\"","fontColor":"rgb(4, 5, 6)","fontName":"Inter","primaryColor":"rgb(1, 2, 3)"}})j");

    // The type, platform, colours and font in the expected text come from a default CommentProps.
    // Each fragment names its kind in "type", and the emote's unset third member is left out.
    studio::state::LowerThirdProps comment;
    comment.comment = studio::state::CommentProps{};
    comment.comment->author_name = "Ann";
    comment.comment->fragments = {studio::source::CommentText{"hi"},
                                  studio::source::CommentEmote{"https://e/1.png", "smile", std::nullopt}};
    text = media_stream::manager::state::lower_third_json(comment);
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        R"({"comment":{"authorName":"Ann","commentType":"memberMilestone","fontColor":"","fontName":"","fragments":[{"text":"hi","type":"text"},{"alt":"smile","type":"emote","url":"https://e/1.png"}],"platform":"customrtmp","primaryColor":""}})");
}

TEST(LowerThirds, ScriptHandsThePropertiesToThePage) {
    // The properties go into the script verbatim, so they have to be valid JSON already. They are
    // stored on window before the event is sent, so a page that starts listening later can still
    // read them. Indentation and line breaks are part of the comparison.
    const std::string expected =
        "\n"
        "                var props = {\"a\":1};\n"
        "                window['__QUILLMOOR_INITIAL_STATE__'] = props;\n"
        "                var event = new CustomEvent('__QUILLMOOR_STATE__', { detail: props });\n"
        "                window.dispatchEvent(event);\n"
        "            ";
    EXPECT_EQ(media_stream::manager::state::lower_third_script(R"({"a":1})"), expected);
}

}  // namespace
