/*
 * Checks the JSON forms of media devices, their capabilities and audio levels. The helpers build a
 * MediaDevice by hand; serialize() turns it into a SerializableMediaDevice, dropping and sorting
 * capabilities on the way, and json::to_text writes that record. Reading is checked with tables of
 * inputs and outcomes, for whole devices and for single capabilities. Expected texts are exact, so
 * key order, null members and left-out keys are part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "json/json_outcome.hpp"
#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/media_types/audio_level.hpp"
#include "shared_lib/media_types/serializable_media_device.hpp"
#include "shared_lib/studio/source/devices.hpp"

namespace {

using namespace shared_lib;
using namespace shared_lib::media_types;
using json_test::both;
using json_test::expect_outcomes;
using json_test::kBuffered;
using json_test::kDirect;
using json_test::ModeCase;

AudioDeviceCap audio_cap(AudioMimeType m, std::int32_t ch, std::int32_t lo, std::int32_t hi, std::string format) {
    return {m, {ch, ch}, {lo, hi}, std::move(format)};
}

// The rate is num over 1. A width or height of -1 stands for a size that is not fixed.
VideoDeviceCap video_cap(VideoMimeType m, std::optional<std::string> format, std::int32_t w, std::int32_t h,
                         std::int32_t num) {
    return {m, std::move(format), w, h, {num, 1}};
}

// The id keeps its capitals and the dedupe id does not, so mixing them up would show in the text.
// The quotes in the name force the writer to escape.
MediaDevice microphone(std::vector<AudioDeviceCap> caps) {
    GstAudioDevice a;
    a.api = DeviceApi::Pulse;
    a.id = "alsa_input.USB";
    a.dedupe_id = "alsa_input.usb";
    a.name = "USB \"Mic\"";
    a.caps = std::move(caps);
    a.device_class = DeviceClass::AudioSource;
    return MediaDevice(std::move(a));
}

MediaDevice camera(std::vector<VideoDeviceCap> caps) {
    GstVideoDevice v;
    v.api = DeviceApi::V4l2;
    v.dedupe_id = "cam";
    v.id = "/dev/video0";
    v.name = "Cam";
    v.caps = std::move(caps);
    v.device_class = DeviceClass::VideoSource;
    v.device_path = "/dev/video0";
    return MediaDevice(std::move(v));
}

std::string text_of(const SerializableMediaDevice& d) { return json::to_text(d).value(); }

TEST(DeviceJson, MicrophoneKeepsRawCapsAndNoVideoKey) {
    // Two of the three are raw and survive; the MPEG one is dropped. The output is sorted, so the
    // mono capability given last comes first.
    auto mic = microphone({audio_cap(AudioMimeType::Raw, 2, 8000, 192000, "S16LE"),
                           audio_cap(AudioMimeType::Mpeg, 2, 44100, 44100, "F32LE"),
                           audio_cap(AudioMimeType::Raw, 1, 48000, 48000, "F32LE")});
    EXPECT_EQ(
        text_of(mic.serialize()),
        R"({"name":"USB \"Mic\"","type":"audioSource","id":"alsa_input.USB","dedupeId":"alsa_input.usb",)"
        R"("api":"Pulse","audioCaps":[)"
        R"({"mimetype":"Raw","channels":{"min":1,"max":1},"sampleRate":{"min":48000,"max":48000},"format":"F32LE"},)"
        R"({"mimetype":"Raw","channels":{"min":2,"max":2},"sampleRate":{"min":8000,"max":192000},"format":"S16LE"}],)"
        R"("isLoopback":false,"isDefault":false})");
    // Only compressed formats: the key stays, with an empty list.
    EXPECT_EQ(text_of(microphone({audio_cap(AudioMimeType::Opus, 2, 48000, 48000, "x")}).serialize()),
              R"({"name":"USB \"Mic\"","type":"audioSource","id":"alsa_input.USB","dedupeId":"alsa_input.usb",)"
              R"("api":"Pulse","audioCaps":[],"isLoopback":false,"isDefault":false})");
}

TEST(DeviceJson, CameraKeepsRawCapsOfKnownSize) {
    // Of these five, two are written: JPEG is not raw, and the two NV12 entries have -1 for at
    // least one side. A missing format is written as null and sorts ahead of YUY2, although its
    // size is larger and it was added last.
    auto cam =
        camera({video_cap(VideoMimeType::Raw, "YUY2", 640, 480, 30), video_cap(VideoMimeType::Raw, "NV12", -1, -1, 60),
                video_cap(VideoMimeType::Raw, "NV12", 1280, -1, 60),
                video_cap(VideoMimeType::JpegImage, std::nullopt, 1280, 720, 30),
                video_cap(VideoMimeType::Raw, std::nullopt, 1920, 1080, 30)});
    auto device = cam.serialize();
    EXPECT_EQ(
        text_of(device),
        R"({"name":"Cam","type":"videoSource","id":"/dev/video0","dedupeId":"cam","api":"V4L2","videoCaps":[)"
        R"({"mimetype":"Raw","format":null,"width":1920,"height":1080,"framerate":{"numerator":30,"denominator":1}},)"
        R"({"mimetype":"Raw","format":"YUY2","width":640,"height":480,"framerate":{"numerator":30,"denominator":1}}],)"
        R"("isLoopback":false,"isDefault":false})");
    // A camera without capabilities keeps the videoCaps key with an empty list, unlike the
    // placeholder devices below, which have no such key.
    EXPECT_EQ(text_of(camera({}).serialize()),
              R"({"name":"Cam","type":"videoSource","id":"/dev/video0","dedupeId":"cam","api":"V4L2",)"
              R"("videoCaps":[],"isLoopback":false,"isDefault":false})");

    // The generic value: same members, keys sorted at every level.
    std::string generic;
    json::Writer w(generic);
    // Arrays keep their order, so 1920 still comes before 640; the sorting applies to the members
    // inside an object.
    json::write_generic(w, to_generic(device));
    EXPECT_EQ(
        generic,
        R"({"api":"V4L2","dedupeId":"cam","id":"/dev/video0","isDefault":false,"isLoopback":false,"name":"Cam",)"
        R"("type":"videoSource","videoCaps":[)"
        R"({"format":null,"framerate":{"denominator":1,"numerator":30},"height":1080,"mimetype":"Raw","width":1920},)"
        R"({"format":"YUY2","framerate":{"denominator":1,"numerator":30},"height":480,"mimetype":"Raw","width":640}]})");
}

TEST(DeviceJson, PlaceholdersForDevicesSources) {
    // The device name also serves as id and dedupe id. When a source has both parts, audio wins,
    // and when it has neither, the result is an audio source called dummy.
    studio::source::DevicesSource source;
    source.video = studio::source::VideoSourceData{"Cam A", 1280, 720, 30.0, false, std::nullopt};
    EXPECT_EQ(text_of(SerializableMediaDevice::dummy_from_source(source)),
              R"({"name":"Cam A","type":"videoSource","id":"Cam A","dedupeId":"Cam A","api":"Unknown",)"
              R"("isLoopback":false,"isDefault":false})");
    source.audio = studio::source::AudioSourceData{};
    source.audio->device_name = "Mic B";
    auto with_audio = SerializableMediaDevice::dummy_from_source(source);
    EXPECT_EQ(with_audio.name, "Mic B");
    EXPECT_EQ(with_audio.type, DeviceClass::AudioSource);
    EXPECT_EQ(text_of(SerializableMediaDevice::dummy_from_source(studio::source::DevicesSource{})),
              R"({"name":"dummy","type":"audioSource","id":"dummy","dedupeId":"dummy","api":"Unknown",)"
              R"("isLoopback":false,"isDefault":false})");
}

// Has no braces, so a test can add members and close the object itself. It is 67 characters long:
// an opening brace, this text and ,"isLoopback":true} make 87, the column where the missing
// isDefault is reported.
const std::string kHead = R"("name":"n","type":"audioSource","id":"i","dedupeId":"d","api":"Avf")";
// Absent capability lists leave no key in the output, whether the input had null or no key. The
// two flags differ, so swapping them would be noticed.
const std::string kWritten = "ok {" + kHead + R"(,"isLoopback":true,"isDefault":false})";

TEST(DeviceJson, ReadingDevices) {
    // A missing field is noticed at the closing brace, and the first in member order is named:
    // with just api and type present, that is name. A repeated key is refused at column 111, the
    // end of the key, before its value. The last two rows need separate outcomes: {"ALSA":null} is
    // accepted in both, but {"ALSA":{}} is refused with a position in one way of reading and let
    // through in the other, which then stops at the missing name.
    expect_outcomes<SerializableMediaDevice>({
        // Any key order; unknown keys skipped; null caps read as absent.
        both(R"({"isDefault":false,"extra":{"a":[1]},"api":"Avf","dedupeId":"d","id":"i","type":"audioSource",)"
             R"("name":"n","isLoopback":true,"audioCaps":null})",
             kWritten),
        both(R"(["n","audioSource","i","d","Avf",null,null,true,false])", kWritten),
        both("{" + kHead + R"(,"isLoopback":true})", "missing field `isDefault`", "87"),
        both("{" + kHead + R"(,"isLoopback":true,"isDefault":false,"name":"m"})", "duplicate field `name`", "111"),
        both(R"({"type":"AudioSource"})",
             "unknown variant `AudioSource`, expected one of `audioSource`, `videoSource`, `audioSink`, `videoSink`, "
             "`displaySource`, `unknown`",
             "21"),
        both(R"({"api":"Pulse","type":"audioSource"})", "missing field `name`", "36"),
        both(R"({"api":"pulse"})",
             "unknown variant `pulse`, expected one of `Unknown`, `DirectSound`, `Wasapi`, `Wasapi2`, `D3D11`, "
             "`D3D12`, `MediaFoundation`, `Avf`, `OSXAudio`, `ASIO`, `Pulse`, `PipeWire`, `ALSA`, `V4L2`",
             "14"),
        both(R"(["n","audioSource","i","d","Avf",null,null,true])",
             "invalid length 8, expected struct SerializableMediaDevice with 9 elements", "48"),
        both(R"({"name":5})", "invalid type: integer `5`, expected a string", "9"),
        {R"({"api":{"ALSA":null},"type":"audioSource"})", "missing field `name` at line 1 column 42",
         "missing field `name`"},
        {R"({"api":{"ALSA":{}},"type":"audioSource"})", "invalid type: map, expected unit at line 1 column 15",
         "missing field `name`"},
    });
}

TEST(DeviceJson, ReadingCapabilities) {
    // Repeated capabilities collapse into one.
    const std::string audio =
        R"({"mimetype":"Raw","channels":{"min":1,"max":2},"sampleRate":[8000,48000],"format":"S16LE"})";
    // The sample rate goes in as the pair [8000,48000] and comes out as an object, so a range has
    // two readable forms but one written form.
    const std::string audio_written =
        R"({"mimetype":"Raw","channels":{"min":1,"max":2},"sampleRate":{"min":8000,"max":48000},"format":"S16LE"})";
    expect_outcomes<SerializableMediaDevice>({
        both("{" + kHead + R"(,"audioCaps":[)" + audio + "," + audio + R"(],"isLoopback":true,"isDefault":false})",
             "ok {" + kHead + R"(,"audioCaps":[)" + audio_written + R"(],"isLoopback":true,"isDefault":false})"),
    });
    // Positional forms need their full number of elements, at the outer level and in nested
    // ranges. Column 38 is the closing brace of the channels object, since the inner record
    // reports its own missing field.
    expect_outcomes<AudioDeviceCap>({
        both(R"(["Raw",[1,2],[8000,48000],"S16LE"])", "ok " + audio_written),
        both(R"(["Raw",[1,2],[8000,48000]])", "invalid length 3, expected struct AudioDeviceCap with 4 elements", "26"),
        both(R"({"mimetype":"Raw","channels":{"min":1},"sampleRate":[1,1],"format":"F32LE"})", "missing field `max`",
             "38"),
        both(R"(["Raw",[1],[1,1],"F32LE"])", "invalid length 1, expected struct IntRange with 2 elements", "10"),
    });
    // Fractions come out normalised: 60/2 becomes 30/1, -6/-4 becomes 3/2, and 5/0, with its zero
    // denominator, becomes 0/1. A format left out of an object reads as null. Sizes must be
    // written as integers, so 2.0 is refused.
    expect_outcomes<VideoDeviceCap>({
        both(
            R"({"mimetype":"Raw","width":2,"height":1,"framerate":{"numerator":60,"denominator":2}})",
            R"(ok {"mimetype":"Raw","format":null,"width":2,"height":1,"framerate":{"numerator":30,"denominator":1}})"),
        both(
            R"(["H264",null,2,1,[5,0]])",
            R"(ok {"mimetype":"H264","format":null,"width":2,"height":1,"framerate":{"numerator":0,"denominator":1}})"),
        both(
            R"(["Raw","NV12",2,1,[-6,-4]])",
            R"(ok {"mimetype":"Raw","format":"NV12","width":2,"height":1,"framerate":{"numerator":3,"denominator":2}})"),
        both(R"(["Raw","NV12",2,1])", "invalid length 4, expected struct VideoDeviceCap with 5 elements", "18"),
        both(R"(["Raw","NV12",2,1,[1]])", "invalid length 1, expected struct SerializableFraction with 2 elements",
             "21"),
        both(R"(["Raw","NV12",2.0,1,[1,1]])", "invalid type: floating point `2.0`, expected i32", "17"),
    });
}

TEST(DeviceJson, NullInPlaceOfTheRecordIsNoDevice) {
    auto doc = json::Document::parse("null");
    ASSERT_TRUE(doc);
    // The result and the optional are separate layers: null is a successful read of no device, not
    // an error. That is why the second half checks both layers before **back removes them.
    auto none = json::read<std::optional<SerializableMediaDevice>>(doc->root());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto device = camera({video_cap(VideoMimeType::Raw, "NV12", 640, 480, 30)}).serialize();
    auto text = text_of(device);
    auto parsed = json::Document::parse(text);
    ASSERT_TRUE(parsed);
    auto back = json::read<std::optional<SerializableMediaDevice>>(parsed->root());
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ(**back, device);
    EXPECT_EQ(json::from_text<SerializableMediaDevice>(text).value(), device);
}

TEST(DeviceJson, AudioLevels) {
    // The values pass through the 60 dB scale: -20 gives 40/60, printed as 0.6666666666666666, 3
    // is clamped to 1.0 and NaN becomes 0.0.
    AudioLevel level{{decibels_to_level(-20.0), decibels_to_level(0.0)},
                     {decibels_to_level(3.0), decibels_to_level(std::nan(""))},
                     {0.5, 0.25},
                     "src-1"};
    EXPECT_EQ(json::to_text(level).value(),
              R"({"rms":[0.6666666666666666,1.0],"peak":[1.0,0.0],"decay":[0.5,0.25],"sourceId":"src-1"})");
    // Nothing non-finite leaves the program as a number.
    level.rms[0] = std::nan("");
    // decibels_to_level would have turned NaN into 0, so it is put into the record directly; one
    // such value makes the whole write fail.
    EXPECT_FALSE(json::to_text(level));
}

}  // namespace
