#include "recorder/recorder/outputs.hpp"

#include <fcntl.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "recorder/recorder/inputs/end_at.hpp"
#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/pad.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/one_shot/one_shot_waiter_sync.hpp"

namespace recorder::recorder::outputs {

namespace logging = shared_lib::logging;
namespace json = shared_lib::json;
using inputs::running_time_of;
using shared_lib::ErrorCode;
using shared_lib::debug::DebugForm;
using shared_lib::errors::application::create_recorder_error;
using shared_lib::gst::ElementSpec;
using shared_lib::gst::gst_element;
using shared_lib::utils::one_shot::OneShotWaiterSync;

// ---------------------------------------------------------------------------
// Records, texts and JSON

std::string_view to_string(OutputState state) {
    switch (state) {
        case OutputState::Inactive: return "Inactive";
        case OutputState::Active: return "Active";
        case OutputState::Ended: return "Ended";
    }
    return "Inactive";
}

std::string file_location(const FileOutput& file) { return file.path + "/" + file.filename; }

std::string file_uri(const FileOutput& file) { return "file:///" + file_location(file); }

AppResult<std::string> unused_file_name(const std::string& folder, const std::string& filename) {
    constexpr int kMaxNameTries = 100;
    const std::filesystem::path name(filename);
    for (int n = 1; n <= kMaxNameTries; ++n) {
        const std::string candidate =
            n == 1 ? filename : fmt::format("{} ({}){}", name.stem().string(), n, name.extension().string());
        struct stat st {};
        if (::lstat((folder + "/" + candidate).c_str(), &st) != 0 && errno == ENOENT) return candidate;
    }
    return std::unexpected(
        create_recorder_error(ErrorCode::Error, "Every name for the recording file is taken", filename));
}

// The file of one file output, made by this process; fdsink writes to it.
struct RecordingFile {
    int fd = -1;
    ~RecordingFile() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// The files made for file outputs in this process, by device and inode. A
// recorder rebuilt with the outputs of one that never recorded opens the
// empty file made for it again.
struct MadeFiles {
    std::mutex mutex;
    std::set<std::pair<dev_t, ino_t>> files;
};
MadeFiles& made_files() {
    static MadeFiles made;
    return made;
}

// A new file, made exclusively and never through a link: what a file output
// writes can be no file that was there before (a settings or session file,
// someone's document). The one exception is the empty file made here for
// the same output before.
AppResult<std::shared_ptr<RecordingFile>> open_recording_file(const FileOutput& output, const std::string& id) {
    const std::string location = file_location(output);
    auto file = std::make_shared<RecordingFile>();
    struct stat st {};
    file->fd = ::open(location.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file->fd >= 0) {
        if (::fstat(file->fd, &st) == 0) {
            std::lock_guard lock(made_files().mutex);
            made_files().files.insert({st.st_dev, st.st_ino});
        }
        return file;
    }
    if (errno != EEXIST) {
        return std::unexpected(create_recorder_error(
            ErrorCode::Error, fmt::format("Cannot create the recording file: {}", std::strerror(errno)), id));
    }
    // Not blocking on a FIFO that took the name.
    file->fd = ::open(location.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file->fd >= 0 && ::fstat(file->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        std::lock_guard lock(made_files().mutex);
        if (made_files().files.contains({st.st_dev, st.st_ino})) return file;
    }
    return std::unexpected(create_recorder_error(ErrorCode::Error, "Recording file already exists", id));
}

}  // namespace

namespace {

constexpr std::string_view kRedacted = "*****";

bool starts_with_rtmp(std::string_view text, std::size_t at) {
    for (std::string_view scheme : {"rtmp://", "rtmps://", "rtmpt://", "rtmpe://", "rtmpte://", "rtmpts://"}) {
        if (text.size() - at >= scheme.size()) {
            bool same = true;
            for (std::size_t i = 0; i < scheme.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(text[at + i])) == scheme[i];
            if (same) return true;
        }
    }
    return false;
}

}  // namespace

// Scheme and host stay (credentials do not); of the path, the application
// (first segment) stays and everything after it is the key.
std::string redact_rtmp_url(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(kRedacted);
    const std::size_t authority_start = scheme_end + 3;
    std::size_t authority_end = url.find('/', authority_start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    std::string_view authority = url.substr(authority_start, authority_end - authority_start);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string out = std::string(url.substr(0, authority_start)) + std::string(authority);
    if (authority_end == url.size()) return out;
    const std::size_t app_end = url.find_first_of("/?# ", authority_end + 1);
    out += url.substr(authority_end, (app_end == std::string_view::npos ? url.size() : app_end) - authority_end);
    if (app_end != std::string_view::npos) out += "/" + std::string(kRedacted);
    return out;
}

std::string redact_rtmp_urls_in(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (starts_with_rtmp(text, i)) {
            // An address runs to the next blank or quote.
            std::size_t end = text.find_first_of(" \t\n\"'", i);
            if (end == std::string_view::npos) end = text.size();
            out += redact_rtmp_url(text.substr(i, end - i));
            i = end;
        } else {
            out += text[i++];
        }
    }
    return out;
}

namespace {

GstBusSyncReply redacting_handler(GstBus* bus, GstMessage* message, gpointer) {
    const auto type = GST_MESSAGE_TYPE(message);
    if (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_WARNING && type != GST_MESSAGE_INFO) return GST_BUS_PASS;
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (type == GST_MESSAGE_ERROR) gst_message_parse_error(message, &error, &debug);
    if (type == GST_MESSAGE_WARNING) gst_message_parse_warning(message, &error, &debug);
    if (type == GST_MESSAGE_INFO) gst_message_parse_info(message, &error, &debug);
    const std::string text = error && error->message ? error->message : "";
    const std::string details = debug ? debug : "";
    const std::string clean_text = redact_rtmp_urls_in(text);
    const std::string clean_details = redact_rtmp_urls_in(details);
    GstBusSyncReply reply = GST_BUS_PASS;
    if (clean_text != text || clean_details != details) {
        GError* clean = g_error_new_literal(error->domain, error->code, clean_text.c_str());
        GstMessage* replacement = nullptr;
        if (type == GST_MESSAGE_ERROR)
            replacement = gst_message_new_error(GST_MESSAGE_SRC(message), clean, clean_details.c_str());
        if (type == GST_MESSAGE_WARNING)
            replacement = gst_message_new_warning(GST_MESSAGE_SRC(message), clean, clean_details.c_str());
        if (type == GST_MESSAGE_INFO)
            replacement = gst_message_new_info(GST_MESSAGE_SRC(message), clean, clean_details.c_str());
        g_error_free(clean);
        // The replacement passes this handler unchanged and is queued.
        gst_bus_post(bus, replacement);
        reply = GST_BUS_DROP;
    }
    if (error) g_error_free(error);
    g_free(debug);
    return reply;
}

}  // namespace

void redact_bus_messages(GstBus* bus) { gst_bus_set_sync_handler(bus, redacting_handler, nullptr, nullptr); }

DebugForm debug_form(const Output& output) {
    if (const auto* file = std::get_if<FileOutput>(&output)) {
        return DebugForm::record("File")
            .field("path", DebugForm::str(file->path))
            .field("filename", DebugForm::str(file->filename))
            .field("duration_ms", shared_lib::debug::optional(file->duration_ms, [](std::uint64_t v) {
                       return DebugForm::unsigned_integer(v);
                   }));
    }
    if (const auto* rtmp = std::get_if<RtmpOutput>(&output))
        return DebugForm::record("Rtmp").field("url", DebugForm::str(redact_rtmp_url(rtmp->url)));
    return DebugForm::atom("Debug");
}

DebugForm debug_form(const OutputDetails& details) {
    return DebugForm::record("OutputDetails")
        .field("id", DebugForm::str(details.id))
        .field("output", debug_form(details.output))
        .field("state", DebugForm::atom(std::string(to_string(details.state))));
}

const json::RecordSpec<FileOutput>& json_record(std::type_identity<FileOutput>) {
    static const json::RecordSpec<FileOutput> spec{"FileOutput",
                                                   {
                                                       json::field<&FileOutput::path>("path"),
                                                       json::field<&FileOutput::filename>("filename"),
                                                       json::field<&FileOutput::duration_ms>("durationMs"),
                                                   }};
    return spec;
}

const json::RecordSpec<RtmpOutput>& json_record(std::type_identity<RtmpOutput>) {
    static const json::RecordSpec<RtmpOutput> spec{"RtmpOutput", {json::field<&RtmpOutput::url>("url")}};
    return spec;
}

const json::UnionSpec<Output>& json_union(std::type_identity<Output>) {
    static const json::UnionSpec<Output> spec{"Output",
                                              {
                                                  json::struct_variant<Output, FileOutput>("file", "File"),
                                                  json::struct_variant<Output, RtmpOutput>("rtmp", "Rtmp"),
                                                  json::unit_variant<Output, DebugOutput>("debug"),
                                              }};
    return spec;
}

const json::EnumSpec<OutputState>& json_enum(std::type_identity<OutputState>) {
    static const json::EnumSpec<OutputState> spec{
        {{OutputState::Inactive, "Inactive"}, {OutputState::Active, "Active"}, {OutputState::Ended, "Ended"}}};
    return spec;
}

const json::RecordSpec<OutputDetails>& json_record(std::type_identity<OutputDetails>) {
    static const json::RecordSpec<OutputDetails> spec{"OutputDetails",
                                                      {
                                                          json::field<&OutputDetails::id>("id"),
                                                          json::field<&OutputDetails::output>("output"),
                                                          json::field<&OutputDetails::state>("state"),
                                                      }};
    return spec;
}

// ---------------------------------------------------------------------------
// The output bin

namespace {

// How much an output's queue holds of one kind while the other is awaited:
// a stream's muxer waits for the other kind (see answer_not_live), a file's
// first sound for its first picture (see ZeroStart).
constexpr std::uint64_t kOutputQueueNs = 10'000'000'000;

// A stream has one time line for both kinds, which its muxer keeps from going
// back: a frame it is handed after it wrote the other kind ahead of that
// frame's time goes out stamped with the time written last (a repeated time,
// and every later frame of that kind off its grid). A muxer that knows its
// inputs to be live writes one kind ahead once it has waited their latency
// for the other, and on a busy machine the picture comes later than that
// (the encoder behind its own count of frames in flight, at the start most of
// all). Told that its inputs are not live, it writes a frame only once it
// holds the other kind's next one, so both go out in time order whatever the
// lag between them. Both always come: the mix goes on in silence, and the
// picture is repeated while the programme is away.
GstPadProbeReturn answer_not_live(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY) return GST_PAD_PROBE_OK;
    gboolean live = FALSE;
    GstClockTime min = 0;
    GstClockTime max = GST_CLOCK_TIME_NONE;
    gst_query_parse_latency(query, &live, &min, &max);
    gst_query_set_latency(query, FALSE, min, max);
    return GST_PAD_PROBE_OK;
}

// What the queue's pad-added handler holds.
struct PadAddedData {
    GstRef<GstElement> muxer;
    GstCaps* video_caps = nullptr;  // owned
    GstCaps* audio_caps = nullptr;  // owned
    OneShotWaiterSync<bool> video;
    OneShotWaiterSync<bool> audio;
    // A stream's muxer, which waits for both kinds (see answer_not_live).
    bool in_time_order = false;

    ~PadAddedData() {
        gst_caps_unref(video_caps);
        gst_caps_unref(audio_caps);
    }
};

void link_stream(GstPad* pad, PadAddedData& data, bool video) {
    const char* kind = video ? "video" : "audio";
    auto& signal = video ? data.video : data.audio;
    auto muxer_pad =
        shared_lib::gst::request_compatible_pad(data.muxer.get(), pad, video ? data.video_caps : data.audio_caps);
    if (!muxer_pad) {
        logging::error(kLogTarget, "Failed to request {} pad: {}", kind, muxer_pad.error().display());
        signal.send(false);
        return;
    }
    // Before the link, which asks for the latency again.
    if (data.in_time_order)
        gst_pad_add_probe(pad,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_UPSTREAM | GST_PAD_PROBE_TYPE_PULL),
                          answer_not_live, nullptr, nullptr);
    if (auto linked = shared_lib::gst::link_pads(pad, muxer_pad->get()); !linked) {
        logging::error(kLogTarget, "Failed to link {} pad: {}", kind, linked.error().display());
        signal.send(false);
        return;
    }
    signal.send(true);
}

void on_pad_added(GstElement*, GstPad* pad, gpointer user_data) {
    auto& data = *static_cast<PadAddedData*>(user_data);
    gchar* name = gst_pad_get_name(pad);
    const std::string pad_name = name ? name : "";
    g_free(name);
    if (pad_name == "src_0") link_stream(pad, data, true);
    if (pad_name == "src_1") link_stream(pad, data, false);
}

// The caps the tee's sink pad carries, or (taken over) the recording caps of
// the settings.
GstCaps* stream_caps(GstElement* tee, GstCaps* fallback) {
    auto sink = GstRef<GstPad>::adopt(gst_element_get_static_pad(tee, "sink"));
    GstCaps* current = sink ? gst_pad_get_current_caps(sink.get()) : nullptr;
    if (!current) return fallback;
    gst_caps_unref(fallback);
    return current;
}

// An RTMP sink that fails (an unreachable server, a refused key) must not
// stop the encoders that feed every other output: the muxer hands its
// buffers to the sink here and always answers success upstream; once the
// sink has failed, this output's stream is dropped.
struct IsolatedSink {
    GstRef<GstPad> sink_pad;
    std::string id;
    std::atomic<bool> failed{false};
};

GstPadProbeReturn isolate_sink(GstPad*, GstPadProbeInfo* info, gpointer user_data) {
    auto& sink = *static_cast<IsolatedSink*>(user_data);
    if (sink.failed.load()) return GST_PAD_PROBE_DROP;
    GstFlowReturn flow = GST_FLOW_OK;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        flow = gst_pad_chain(sink.sink_pad.get(), GST_PAD_PROBE_INFO_BUFFER(info));
    } else {
        flow = gst_pad_chain_list(sink.sink_pad.get(), GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    }
    GST_PAD_PROBE_INFO_DATA(info) = nullptr;
    if (flow != GST_FLOW_OK && flow != GST_FLOW_FLUSHING && flow != GST_FLOW_EOS && !sink.failed.exchange(true)) {
        logging::error(kLogTarget, "Output {} stopped streaming: {}; the other outputs go on", sink.id,
                       gst_flow_get_name(flow));
    }
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = flow == GST_FLOW_FLUSHING ? flow : GST_FLOW_OK;
    return GST_PAD_PROBE_HANDLED;
}

// A file starts its own time line at zero: the pipeline runs on the
// shared clock's base time, so its running time is the clock's (hours since
// boot), and a file added mid-recording would otherwise begin with a gap
// of everything before it. One offset for both kinds keeps them in sync; it
// puts zero at the picture's first frame, the key frame every picture up to
// the next one is decoded from (a zero after it would put that frame before
// the file's start, where the muxer drops it, and those pictures would
// decode to the decoder's grey). The times are those of decoding: of
// reordered pictures the key frame is decoded before it is shown.
//
// The file's muxer lays each track out from that track's own first frame:
// a kind that begins after zero would be moved up to it, and the two kinds
// would be apart by that much for the whole file. So both begin at zero.
// The sound taken before the first picture (it reaches the output seconds
// before the picture, whose encoder holds frames in flight) has no picture
// to go with and stays out; a sound that begins later (on a busy machine the
// mix's source starts late) is preceded by coded silence from zero on, so
// that its first frame keeps its place. The first sound therefore waits on
// its way out of the output's queue (which holds seconds of it, the tee in
// front is not held up) until the picture's first frame is there too, or
// the picture ended without one. (A stream's muxer keeps both kinds on its
// one time line by itself.)
struct ZeroStart {
    std::mutex mutex;
    bool fixed = false;
    // In running time of the queue's segments, the one each kind leaves by
    // before its offset; none until fixed (or when nothing came).
    GstClockTime zero = GST_CLOCK_TIME_NONE;
    GstClockTime first_sound = GST_CLOCK_TIME_NONE;
    bool sound_begun = false;
    // The sound's way out of the queue, borrowed: the queue holds it as long
    // as the probes that hold this are on its pads.
    GstPad* sound = nullptr;
    gulong sound_hold = 0;
};

// Appends the `count` lowest bits of `value` to a bit stream of `used` bits,
// the highest first.
void put_bits(std::vector<std::uint8_t>& bytes, std::size_t& used, std::uint32_t value, int count) {
    for (int bit = count - 1; bit >= 0; --bit) {
        if (used % 8 == 0) bytes.push_back(0);
        if ((value >> bit) & 1u) bytes.back() |= static_cast<std::uint8_t>(0x80u >> (used % 8));
        ++used;
    }
}

// A raw AAC-LC frame of silence for one or two channels (the recording's
// layouts): each channel a long window with no scale factor band.
std::optional<std::vector<std::uint8_t>> silent_aac_frame(int channels) {
    if (channels != 1 && channels != 2) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::size_t used = 0;
    const auto silent_channel = [&] {
        put_bits(bytes, used, 100, 8);  // global_gain, which no band uses
        put_bits(bytes, used, 0, 1);    // ics_reserved_bit
        put_bits(bytes, used, 0, 2);    // window_sequence: one long window
        put_bits(bytes, used, 0, 1);    // window_shape
        put_bits(bytes, used, 0, 6);    // max_sfb
        put_bits(bytes, used, 0, 1);    // predictor_data_present
        put_bits(bytes, used, 0, 3);    // no pulse, TNS or gain control data
    };
    if (channels == 1) {
        put_bits(bytes, used, 0, 3);  // a single channel element
        put_bits(bytes, used, 0, 4);  // its instance tag
        silent_channel();
    } else {
        put_bits(bytes, used, 1, 3);  // a channel pair element
        put_bits(bytes, used, 0, 4);  // its instance tag
        put_bits(bytes, used, 0, 1);  // common_window
        silent_channel();
        silent_channel();
    }
    put_bits(bytes, used, 7, 3);  // the end of the frame
    return bytes;
}

// Silence in front of the first sound of a file, which begins `first`
// (running time) after the file's zero: AAC frames on the sound's own grid
// back from it, the first of them at zero (the muxer gives it what remains
// of the gap). Pushed out of `pad` ahead of that sound, from its probe.
void push_silence(GstPad* pad, GstClockTime zero, GstClockTime first) {
    auto caps = GstRef<GstCaps>::adopt(gst_pad_get_current_caps(pad));
    const GstStructure* format = caps ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    int rate = 0, channels = 0;
    if (!format || !gst_structure_get_int(format, "rate", &rate) || rate <= 0 ||
        !gst_structure_get_int(format, "channels", &channels)) {
        logging::warn(kLogTarget, "The sound's format is unknown: it begins at the file's start");
        return;
    }
    const auto frame = silent_aac_frame(channels);
    if (!frame) {
        logging::warn(kLogTarget, "No silence for {} channels: the sound begins at the file's start", channels);
        return;
    }
    GstEvent* sticky = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!sticky) return;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(sticky, &segment);
    const GstClockTime period = gst_util_uint64_scale_int(1024, GST_SECOND, rate);
    // No more than the queue holds of one kind while the other is awaited.
    const GstClockTime gap = std::min<GstClockTime>(first - zero, kOutputQueueNs);
    const GstClockTime count = (gap + period - 1) / period;
    const auto position = [&](GstClockTime running) {
        return gst_segment_position_from_running_time(segment, GST_FORMAT_TIME, running);
    };
    for (GstClockTime i = 0; i < count; ++i) {
        const GstClockTime from = i == 0 ? first - gap : first - (count - i) * period;
        const GstClockTime to = first - (count - i - 1) * period;
        GstBuffer* silence = gst_buffer_new_memdup(frame->data(), frame->size());
        GST_BUFFER_PTS(silence) = position(from);
        GST_BUFFER_DTS(silence) = GST_BUFFER_PTS(silence);
        GST_BUFFER_DURATION(silence) = to - from;
        if (gst_pad_push(pad, silence) != GST_FLOW_OK) break;
    }
    gst_event_unref(sticky);
}

// A blocking probe on the sound's way out: the first sound waits (its time
// noted) until the zero is fixed; from then on everything passes.
GstPadProbeReturn hold_sound(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
    auto& zero = **static_cast<std::shared_ptr<ZeroStart>*>(user_data);
    std::lock_guard lock(zero.mutex);
    if (zero.fixed) return GST_PAD_PROBE_PASS;
    if (zero.first_sound == GST_CLOCK_TIME_NONE)
        zero.first_sound = running_time_of(pad, GST_PAD_PROBE_INFO_BUFFER(info));
    return GST_PAD_PROBE_OK;
}

// Behind the hold, once the zero is fixed: the sound before it stays out,
// and silence fills the file from zero up to the first sound after it.
GstPadProbeReturn begin_sound(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
    auto& zero = **static_cast<std::shared_ptr<ZeroStart>*>(user_data);
    GstClockTime at_zero = GST_CLOCK_TIME_NONE;
    {
        std::lock_guard lock(zero.mutex);
        // The silence pushed from here passes this probe again.
        if (zero.sound_begun) return GST_PAD_PROBE_OK;
        if (!zero.fixed) return GST_PAD_PROBE_OK;
        at_zero = zero.zero;
    }
    const GstClockTime first = running_time_of(pad, GST_PAD_PROBE_INFO_BUFFER(info));
    if (at_zero != GST_CLOCK_TIME_NONE && first != GST_CLOCK_TIME_NONE && first < at_zero) return GST_PAD_PROBE_DROP;
    {
        std::lock_guard lock(zero.mutex);
        zero.sound_begun = true;
    }
    // A gap of less than a millisecond is the muxer's rounding.
    if (at_zero != GST_CLOCK_TIME_NONE && first != GST_CLOCK_TIME_NONE && first - at_zero >= GST_MSECOND)
        push_silence(pad, at_zero, first);
    return GST_PAD_PROBE_REMOVE;
}

// On the picture's way out: its first frame (or its end) fixes the zero and
// lets the sound go.
GstPadProbeReturn fix_zero(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
    auto& zero = **static_cast<std::shared_ptr<ZeroStart>*>(user_data);
    GstClockTime first_picture = GST_CLOCK_TIME_NONE;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        first_picture = running_time_of(pad, GST_PAD_PROBE_INFO_BUFFER(info));
        if (first_picture == GST_CLOCK_TIME_NONE) return GST_PAD_PROBE_OK;
    } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) {
        return GST_PAD_PROBE_OK;
    }
    gulong hold = 0;
    {
        std::lock_guard lock(zero.mutex);
        zero.fixed = true;
        // A picture that ended without a frame leaves the sound's start.
        zero.zero = first_picture != GST_CLOCK_TIME_NONE ? first_picture : zero.first_sound;
        if (zero.zero != GST_CLOCK_TIME_NONE) {
            gst_pad_set_offset(pad, -static_cast<gint64>(zero.zero));
            gst_pad_set_offset(zero.sound, -static_cast<gint64>(zero.zero));
        }
        hold = std::exchange(zero.sound_hold, 0);
    }
    if (hold != 0) gst_pad_remove_probe(zero.sound, hold);
    return GST_PAD_PROBE_REMOVE;
}

// Fixes the zero of a file where the picture and the sound leave its queue
// (see ZeroStart).
void start_at_zero(GstPad* picture_exit, GstPad* sound_exit) {
    auto zero = std::make_shared<ZeroStart>();
    zero->sound = sound_exit;
    const auto data = [&] { return new std::shared_ptr<ZeroStart>(zero); };
    const auto release = [](gpointer p) { delete static_cast<std::shared_ptr<ZeroStart>*>(p); };
    std::lock_guard lock(zero->mutex);
    zero->sound_hold = gst_pad_add_probe(
        sound_exit, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER), hold_sound,
        data(), release);
    gst_pad_add_probe(sound_exit, GST_PAD_PROBE_TYPE_BUFFER, begin_sound, data(), release);
    gst_pad_add_probe(picture_exit,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      fix_zero, data(), release);
}

// The encoders' tees pass a query that must wait its turn behind the data
// (the allocation query, asked again whenever an output joins) to every
// output, and wait for the answer of each. A stream's muxer holds seconds of
// one kind while it waits for the other, so such a query would hold up the
// tee, and with it every other output, for as long: a stream that joins
// gets none of that kind meanwhile and does not start. Coded frames need
// nothing of an allocation, so the output's queue answers it as soon as it
// arrives. (The tee asks the peers of its pads directly, so it is answered
// at the queue, not at the tee's pad.)
GstPadProbeReturn answer_serialized_query(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (!GST_QUERY_IS_SERIALIZED(query)) return GST_PAD_PROBE_OK;
    return GST_PAD_PROBE_HANDLED;
}

}  // namespace

// Both kinds of an output end at one time: the encoders run apart (the
// picture seconds behind the sound on a busy machine), so at the moment an
// output is removed the sound has entered it up to a later time than the
// picture. Each kind goes on until its frames reach the latest time either
// has entered; the first frame at or past it is kept out, and the end of
// stream follows the last frame that went in, on the tee's own thread, so
// nothing overtakes it. The picture of an output that joins a running
// recording starts at a key frame: a player (and a server that records)
// can use nothing before it.
//
// An output ended short (`OutputBin::end_now`: its encoder is far behind
// and there is no time to wait for it) ends with what entered it: the kind
// that entered further, the sound as a rule, is cut where the other one's
// last frame ends, as it leaves the queue (what waits there for the other
// kind has not reached the muxer yet), so that both still end together.
struct StreamEnd {
    enum Kind : std::size_t { kVideo = 0, kAudio = 1 };
    std::mutex mutex;
    std::array<GstClockTime, 2> last{GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE};
    // Where the frames that entered end, shown: the latest presentation
    // time and its duration.
    std::array<GstClockTime, 2> shown_end{GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE};
    std::array<bool, 2> ended{false, false};
    bool picture_started = false;
    std::optional<GstClockTime> at;
    // Where an output ended short is cut as its frames leave the queue, and
    // the kinds cut there already (what follows a cut picture in decoding
    // order may need it).
    std::optional<GstClockTime> cut_at;
    std::array<bool, 2> cut_off{false, false};
    std::array<GstRef<GstPad>, 2> pads;
    // The queue's pads each kind enters by: their segments are the tees'
    // (a file's zero moves the time line only where the kinds leave).
    std::array<GstRef<GstPad>, 2> queue_entries;

    // Sets the time both end at; false when neither kind has entered.
    bool cut() {
        std::lock_guard lock(mutex);
        GstClockTime latest = GST_CLOCK_TIME_NONE;
        for (GstClockTime t : last)
            if (t != GST_CLOCK_TIME_NONE && (latest == GST_CLOCK_TIME_NONE || t > latest)) latest = t;
        if (latest == GST_CLOCK_TIME_NONE) return false;
        at = latest;
        return true;
    }
    // Both kinds end with what entered, the one that went further cut back
    // to where the other ends.
    void end_short() {
        {
            std::lock_guard lock(mutex);
            if (shown_end[kVideo] != GST_CLOCK_TIME_NONE && shown_end[kAudio] != GST_CLOCK_TIME_NONE)
                cut_at = std::min(shown_end[kVideo], shown_end[kAudio]);
        }
        end_rest();
    }
    // Ends the kinds that have not ended yet, from outside the tees' threads.
    void end_rest() {
        for (std::size_t kind : {kVideo, kAudio}) {
            {
                std::lock_guard lock(mutex);
                if (ended[kind]) continue;
                ended[kind] = true;
            }
            send_end(pads[kind].get());
        }
    }
    static void send_end(GstPad* tee_pad) {
        auto peer = GstRef<GstPad>::adopt(gst_pad_get_peer(tee_pad));
        if (peer) gst_pad_send_event(peer.get(), gst_event_new_eos());
    }
};

namespace {

struct EntryData {
    std::shared_ptr<StreamEnd> end;
    StreamEnd::Kind kind;
};

GstPadProbeReturn enter_until_end(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
    auto& entry = *static_cast<EntryData*>(user_data);
    StreamEnd& end = *entry.end;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstClockTime running = running_time_of(pad, buffer);
    {
        std::lock_guard lock(end.mutex);
        if (end.ended[entry.kind]) return GST_PAD_PROBE_DROP;
        if (entry.kind == StreamEnd::kVideo && !end.picture_started) {
            if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return GST_PAD_PROBE_DROP;
            end.picture_started = true;
        }
        if (!end.at || running == GST_CLOCK_TIME_NONE || running < *end.at) {
            if (running != GST_CLOCK_TIME_NONE) end.last[entry.kind] = running;
            if (const GstClockTime shown = inputs::shown_running_time_of(pad, buffer); shown != GST_CLOCK_TIME_NONE) {
                const GstClockTime until =
                    shown + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
                GstClockTime& known = end.shown_end[entry.kind];
                if (known == GST_CLOCK_TIME_NONE || until > known) known = until;
            }
            return GST_PAD_PROBE_OK;
        }
        end.ended[entry.kind] = true;
    }
    StreamEnd::send_end(pad);
    return GST_PAD_PROBE_DROP;
}

// Where a kind leaves the output's queue: of an output ended short, the
// frames shown at or after its cut, and all after the first of them, stay
// out of the muxer.
GstPadProbeReturn leave_until_cut(GstPad*, GstPadProbeInfo* info, gpointer user_data) {
    auto& exit = *static_cast<EntryData*>(user_data);
    StreamEnd& end = *exit.end;
    std::lock_guard lock(end.mutex);
    if (!end.cut_at) return GST_PAD_PROBE_OK;
    if (end.cut_off[exit.kind]) return GST_PAD_PROBE_DROP;
    const GstClockTime shown =
        inputs::shown_running_time_of(end.queue_entries[exit.kind].get(), GST_PAD_PROBE_INFO_BUFFER(info));
    if (shown == GST_CLOCK_TIME_NONE || shown < *end.cut_at) return GST_PAD_PROBE_OK;
    end.cut_off[exit.kind] = true;
    return GST_PAD_PROBE_DROP;
}

}  // namespace

OutputBin::OutputBin(std::string id, Output output, shared_lib::gst::pipeline::WeakGstreamerPipeline pipeline,
                     std::uint16_t debug_port)
    : output_(std::move(output)), pipeline_(std::move(pipeline)), id_(std::move(id)), debug_port_(debug_port) {
    const std::string name = "output_muxer::" + id_;
    bin_ = GstRef<GstElement>::borrow(gst_bin_new(name.c_str()));
    logging::debug(shared_lib::gst::kLogTarget, "Created bin: {}", name);
}

OutputBin::~OutputBin() {
    state_ = OutputState::Ended;
    gst_element_set_state(bin_.get(), GST_STATE_NULL);
    // A bin that never entered the pipeline has nothing to leave.
    if (GST_OBJECT_PARENT(bin_.get()) != nullptr) {
        if (auto removed = pipeline_.remove_bin(bin_.get()); !removed) {
            logging::error(kLogTarget, "Failed to remove output bin while dropping {}: {}", id_,
                           removed.error().display());
        }
    }
    logging::info(kLogTarget, "Output bin {} dropped", id_);
}

boost::asio::awaitable<AppResult<void>> OutputBin::activate(const inputs::audio::RecorderAudioInput& audio,
                                                            const inputs::video::RecorderVideoInput& video) {
    // The queue in front holds what waits for the other kind (the sound
    // while the picture is behind) and more, by time alone: counted in
    // buffers (five by default) it would be full with a tenth of a second of
    // sound, and the sound's tee would wait on it.
    const auto output_queue = [&] {
        return ElementSpec("multiqueue")
            .property("name", id_ + "::multi_queue")
            .property("max-size-buffers", std::uint32_t{0})
            .property("max-size-bytes", std::uint32_t{0})
            .property("max-size-time", std::uint64_t{kOutputQueueNs});
    };
    if (const auto* file = std::get_if<FileOutput>(&output_)) {
        if (file->duration_ms)
            co_return std::unexpected(
                create_recorder_error(ErrorCode::Error, "Invalid output type for create_file_bin", id_));
        // The muxer is made first. Plain fragments (moov first, then one moof
        // per 2 s): a file cut off by a crash still plays to its last whole
        // fragment, which a file whose first moov carries samples does not
        // in every player; the end of stream adds the index and duration.
        auto muxer = ElementSpec("mp4mux")
                         .property("name", "file_muxer::" + id_)
                         .property("fragment-duration", std::uint32_t{2000})
                         .property("min-upstream-latency", std::uint64_t{1'000'000'000});
        std::vector<ElementSpec> specs;
        specs.push_back(output_queue());
        specs.push_back(std::move(muxer));
        // Each fragment is written as the muxer hands it on (fdsink writes
        // each buffer at once): a still studio makes fragments of a few
        // kilobytes, which a buffered sink would hold back until the end.
        auto opened = open_recording_file(*file, id_);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        file_ = std::move(*opened);
        specs.push_back(ElementSpec("fdsink").property("name", id_ + "::file_sink").property("fd", file_->fd));
        auto built = co_await build(audio, video, std::move(specs));
        if (!built) co_return built;
        logging::info(kLogTarget, "File output activated: {}", file_location(*file));
        co_return built;
    }
    // The stream's muxer writes both kinds in time order (see
    // answer_not_live) and starts the stream's time line at zero itself, at
    // the earlier of the two first frames.
    const auto flv_muxer = [&](const std::string& name) {
        return ElementSpec("flvmux")
            .property("name", name)
            .property("streamable", true)
            .property("encoder", "Quillmoor Muxer")
            .property("metadatacreator", "Quillmoor");
    };
    if (const auto* rtmp = std::get_if<RtmpOutput>(&output_)) {
        if (state_ != OutputState::Inactive) {
            co_return std::unexpected(create_recorder_error(
                ErrorCode::Error, "Output is in " + std::string(to_string(state_)) + " state, must be ready", id_));
        }
        std::vector<ElementSpec> specs;
        specs.push_back(output_queue());
        specs.push_back(flv_muxer(id_ + "::flvmux"));
        specs.push_back(ElementSpec("rtmpsink")
                            .property("name", id_ + "::rtmp_sink")
                            .property("location", rtmp->url)
                            .property("sync", false));
        co_return co_await build(audio, video, std::move(specs));
    }
    std::vector<ElementSpec> specs;
    specs.push_back(output_queue());
    specs.push_back(flv_muxer(id_ + "::debug_muxer"));
    specs.push_back(ElementSpec("tcpserversink")
                        .property("name", id_ + "::debug_output")
                        .property_from_str("host", "127.0.0.1")
                        .property_from_str("port", std::to_string(debug_port_))
                        .property("sync", false));
    auto built = co_await build(audio, video, std::move(specs));
    if (built) logging::warn(kLogTarget, "Debug output activated, view at tcp://127.0.0.1:{}", debug_port_);
    co_return built;
}

boost::asio::awaitable<AppResult<void>> OutputBin::build(const inputs::audio::RecorderAudioInput& audio,
                                                         const inputs::video::RecorderVideoInput& video,
                                                         std::vector<ElementSpec> specs) {
    std::vector<GstRef<GstElement>> made;
    for (auto& spec : specs) {
        auto element = gst_element(std::move(spec));
        if (!element) co_return std::unexpected(std::move(element.error()));
        made.push_back(std::move(*element));
    }
    GstElement* queue = made[0].get();
    GstElement* muxer = made[1].get();
    GstElement* sink = made[2].get();
    if (auto ok = shared_lib::gst::add_to_bin(GST_BIN(bin_.get()), {queue, muxer, sink}); !ok)
        co_return std::unexpected(std::move(ok.error()));
    if (auto ok = pipeline_.add_bin(bin_.get()); !ok) co_return std::unexpected(std::move(ok.error()));
    if (std::holds_alternative<RtmpOutput>(output_)) {
        auto isolated = new IsolatedSink{GstRef<GstPad>::adopt(gst_element_get_static_pad(sink, "sink")), id_};
        auto muxer_src = GstRef<GstPad>::adopt(gst_element_get_static_pad(muxer, "src"));
        gst_pad_add_probe(muxer_src.get(),
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          isolate_sink, isolated, [](gpointer p) { delete static_cast<IsolatedSink*>(p); });
    }
    if (auto linked = co_await link_bin_to_source(video, audio, queue, muxer, sink); !linked) co_return linked;
    state_ = OutputState::Active;
    muxer_ = made[1];
    sink_ = made[2];
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> OutputBin::link_bin_to_source(const inputs::video::RecorderVideoInput& video,
                                                                      const inputs::audio::RecorderAudioInput& audio,
                                                                      GstElement* queue, GstElement* muxer,
                                                                      GstElement* sink) {
    if (auto linked = shared_lib::gst::link_elements({muxer, sink}); !linked) co_return linked;
    if (!gst_element_sync_state_with_parent(bin_.get()))
        co_return std::unexpected(create_recorder_error(ErrorCode::Error, "Failed to set output bin to playing", id_));
    logging::info(kLogTarget, "Output: {} state synced with recorder state", id_);

    auto* data = new PadAddedData{GstRef<GstElement>::borrow(muxer),
                                  stream_caps(video.tee(), video.settings().to_recording_caps()),
                                  stream_caps(audio.tee(), audio.settings().to_recording_caps()),
                                  OneShotWaiterSync<bool>(),
                                  OneShotWaiterSync<bool>(),
                                  !std::holds_alternative<FileOutput>(output_)};
    OneShotWaiterSync<bool> video_signal(data->video);
    OneShotWaiterSync<bool> audio_signal(data->audio);
    const gulong handler = g_signal_connect_data(
        queue, "pad-added", G_CALLBACK(on_pad_added), data,
        [](gpointer p, GClosure*) { delete static_cast<PadAddedData*>(p); }, GConnectFlags{});
    const auto disconnect = [&] { g_signal_handler_disconnect(queue, handler); };

    struct Branch {
        const shared_lib::gst::video::traits::RecorderBinExt* input;
        const char* entry;  // the queue's pad it enters by
        const char* exit;   // and the one it leaves by, for the muxer
    };
    const std::array<Branch, 2> branches{{{&video, "sink_0", "src_0"}, {&audio, "sink_1", "src_1"}}};
    // Both ways through the queue are made before anything enters it: a
    // file's zero is fixed where they leave it.
    std::array<GstRef<GstPad>, 2> entries;
    std::array<GstRef<GstPad>, 2> exits;
    for (StreamEnd::Kind kind : {StreamEnd::kVideo, StreamEnd::kAudio}) {
        auto entry = shared_lib::gst::request_pad_simple(queue, branches[kind].entry);
        if (!entry) {
            disconnect();
            co_return std::unexpected(std::move(entry.error()));
        }
        gst_pad_add_probe(entry->get(), GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, answer_serialized_query, nullptr, nullptr);
        entries[kind] = std::move(*entry);
        exits[kind] = GstRef<GstPad>::adopt(gst_element_get_static_pad(queue, branches[kind].exit));
        if (!exits[kind]) {
            disconnect();
            co_return std::unexpected(
                create_recorder_error(ErrorCode::Error, std::string("The queue has no ") + branches[kind].exit, id_));
        }
    }
    end_ = std::make_shared<StreamEnd>();
    end_->queue_entries = entries;
    // Before the zero's probes: a frame cut off never fixes the zero.
    for (StreamEnd::Kind kind : {StreamEnd::kVideo, StreamEnd::kAudio})
        gst_pad_add_probe(exits[kind].get(), GST_PAD_PROBE_TYPE_BUFFER, leave_until_cut, new EntryData{end_, kind},
                          [](gpointer p) { delete static_cast<EntryData*>(p); });
    if (std::holds_alternative<FileOutput>(output_))
        start_at_zero(exits[StreamEnd::kVideo].get(), exits[StreamEnd::kAudio].get());
    for (StreamEnd::Kind kind : {StreamEnd::kVideo, StreamEnd::kAudio}) {
        auto tee_pad = co_await branches[kind].input->request_source_pad(id_);
        if (!tee_pad) {
            disconnect();
            co_return std::unexpected(std::move(tee_pad.error()));
        }
        gst_pad_add_probe(tee_pad->get(), GST_PAD_PROBE_TYPE_BUFFER, enter_until_end, new EntryData{end_, kind},
                          [](gpointer p) { delete static_cast<EntryData*>(p); });
        end_->pads[kind] = *tee_pad;
        if (auto linked = shared_lib::gst::link_ghost_pads(tee_pad->get(), entries[kind].get()); !linked) {
            disconnect();
            co_return linked;
        }
        // A recording that runs is asked for a key frame to start the
        // picture with, instead of waiting up to the encoder's key frame
        // distance.
        if (kind == StreamEnd::kVideo)
            gst_pad_send_event(tee_pad->get(),
                               gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        pads_.push_back(std::move(*tee_pad));
    }

    const std::vector<std::pair<OneShotWaiterSync<bool>*, const char*>> signals{{&video_signal, "video"},
                                                                                {&audio_signal, "audio"}};
    for (auto [signal, kind] : signals) {
        auto linked = co_await signal->wait();
        if (!linked) {
            disconnect();
            co_return std::unexpected(std::move(linked.error()));
        }
        if (!*linked) {
            disconnect();
            co_return std::unexpected(create_recorder_error(
                ErrorCode::Error, std::string("Failed to link ") + kind + " input to output", id_));
        }
        logging::info(kLogTarget, "{} input linked to output {}", kind == std::string_view("video") ? "Video" : "Audio",
                      id_);
    }
    disconnect();
    co_return AppResult<void>{};
}

boost::asio::awaitable<bool> OutputBin::finish(std::chrono::milliseconds limit) {
    if (!sink_ || !end_) co_return false;
    auto [eos_tx, eos_rx] = shared_lib::async::oneshot_channel<bool>();
    struct Seen {
        std::mutex mutex;
        std::optional<shared_lib::async::OneShotSender<bool>> sender;
    };
    auto seen = new std::shared_ptr<Seen>(std::make_shared<Seen>());
    (*seen)->sender.emplace(std::move(eos_tx));
    auto sink_pad = GstRef<GstPad>::adopt(gst_element_get_static_pad(sink_.get(), "sink"));
    const gulong probe = gst_pad_add_probe(
        sink_pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer user_data) {
            if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
                auto& slot = **static_cast<std::shared_ptr<Seen>*>(user_data);
                std::lock_guard lock(slot.mutex);
                if (slot.sender) {
                    (void)std::move(*slot.sender).send(true);
                    slot.sender.reset();
                }
            }
            return GST_PAD_PROBE_OK;
        },
        seen, [](gpointer p) { delete static_cast<std::shared_ptr<Seen>*>(p); });
    // Both kinds end at one time on the tees' threads (see StreamEnd); a
    // kind that does not get there in time, or an output nothing entered
    // yet, is ended from here.
    if (!end_->cut()) end_->end_rest();
    auto got = co_await eos_rx.receive_until(std::chrono::steady_clock::now() + limit);
    if (!got) {
        // The encoder that is behind (the picture's, on a busy machine)
        // did not get there in time: both kinds end with what entered, the
        // one that went further cut back to the other's end, so that they
        // still end together.
        logging::warn(kLogTarget, "Output {} did not reach its end time; its streams end with what entered", id_);
        end_->end_short();
        got = co_await eos_rx.receive_until(std::chrono::steady_clock::now() + limit);
    }
    gst_pad_remove_probe(sink_pad.get(), probe);
    // The tee pads let go of this output.
    for (auto& tee_pad : pads_) {
        auto peer = GstRef<GstPad>::adopt(gst_pad_get_peer(tee_pad.get()));
        auto tee = GstRef<GstElement>::adopt(gst_pad_get_parent_element(tee_pad.get()));
        if (peer) gst_pad_unlink(tee_pad.get(), peer.get());
        if (tee) gst_element_release_request_pad(tee.get(), tee_pad.get());
    }
    pads_.clear();
    co_return got.has_value();
}

void OutputBin::end_now() {
    if (end_) end_->end_short();
}

}  // namespace recorder::recorder::outputs
