/*
 * Finds out the duration and the audio and video streams of a media URI with GStreamer's
 * asynchronous discoverer. probe_media_uri moves the whole run onto a thread of its own and waits
 * for it up to a deadline. There probe_on_this_thread refuses local paths that are not regular
 * files, then runs a private main loop until on_discovered has filled the Answer or a timer ends
 * the wait. MediaProbeData::from converts a finished record into maps of settings keyed by stream
 * id. GstFileUri carries the URI together with its kind, local or remote.
 */
#include "shared_lib/gst/utils/media_probe.hpp"

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <numeric>

#include "shared_lib/async/own_thread.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::utils {

using errors::ErrorCause;
using errors::application::create_generic_error;
using media_stream::audio::AudioSettings;
using media_stream::video::VideoSettings;
using media_types::AudioDataFormat;
using media_types::AudioMimeType;
using media_types::AudioStreamLayout;
using media_types::VideoColorFormat;
using media_types::VideoMimeType;

namespace {

std::string stream_id_of(GstDiscovererStreamInfo* stream) {
    const gchar* id = gst_discoverer_stream_info_get_stream_id(stream);
    return id ? id : "";
}

// Each structure of the caps, in order; the last that provides a value wins.
template <typename F>
void for_each_structure(GstDiscovererStreamInfo* stream, F&& visit) {
    // The getter hands over a reference, released after the loop. A stream without caps is not
    // visited at all, so the callers set their Unknown defaults beforehand.
    GstCaps* caps = gst_discoverer_stream_info_get_caps(stream);
    if (!caps) return;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) visit(gst_caps_get_structure(caps, i));
    gst_caps_unref(caps);
}

// Takes the numbers from the discoverer's record and the rest from the caps: format and layout
// from fields, the mimetype from the structure's name. A field that is absent leaves the value as
// it was, and a name that is not recognised does not overwrite an earlier mimetype.
AudioSettings audio_settings_of(GstDiscovererStreamInfo* stream) {
    auto* audio = GST_DISCOVERER_AUDIO_INFO(stream);
    AudioSettings s;
    s.sample_rate = gst_discoverer_audio_info_get_sample_rate(audio);
    s.channels = gst_discoverer_audio_info_get_channels(audio);
    s.bitrate = gst_discoverer_audio_info_get_bitrate(audio);
    s.format = AudioDataFormat::Unknown;
    s.layout = AudioStreamLayout::Unknown;
    s.mimetype = AudioMimeType::Unknown;
    for_each_structure(stream, [&](const GstStructure* st) {
        if (const gchar* f = gst_structure_get_string(st, "format"))
            s.format = media_types::audio_data_format_from_gst(f);
        if (const gchar* l = gst_structure_get_string(st, "layout"))
            s.layout = media_types::audio_stream_layout_from_gst(l);
        if (auto m = media_types::audio_mime_type_from_str(gst_structure_get_name(st))) s.mimetype = *m;
    });
    s.stream_id = stream_id_of(stream);
    return s;
}

// Case does not matter: BGRA and bgra both give Bgra. Any other format, such as NV12 or BGRx,
// reads as Unknown.
VideoColorFormat video_format_from(std::string text) {
    // The lambda takes an unsigned char because tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text == "rgba") return VideoColorFormat::Rgba;
    if (text == "bgra") return VideoColorFormat::Bgra;
    return VideoColorFormat::Unknown;
}

// A zero denominator is no valid rate: it reads as 0 (variable).
double framerate_of(guint numerator, guint denominator) {
    if (numerator == 0 || denominator == 0) return 0.0;
    // Neither operand is 0 here, so the divisor is at least 1. For example 50/2 reduces to 25/1
    // and gives 25.0, while 30000/1001 has no common divisor and gives about 29.97.
    const guint divisor = std::gcd(numerator, denominator);
    return static_cast<double>(numerator / divisor) / static_cast<double>(denominator / divisor);
}

VideoSettings video_settings_of(GstDiscovererStreamInfo* stream) {
    auto* video = GST_DISCOVERER_VIDEO_INFO(stream);
    VideoSettings s;
    s.width = gst_discoverer_video_info_get_width(video);
    s.height = gst_discoverer_video_info_get_height(video);
    s.bitrate = gst_discoverer_video_info_get_bitrate(video);
    s.framerate = framerate_of(gst_discoverer_video_info_get_framerate_num(video),
                               gst_discoverer_video_info_get_framerate_denom(video));
    s.format = VideoColorFormat::Unknown;
    s.mimetype = VideoMimeType::Unknown;
    for_each_structure(stream, [&](const GstStructure* st) {
        if (const gchar* f = gst_structure_get_string(st, "format")) s.format = video_format_from(f);
        if (auto m = media_types::video_mime_type_from_str(gst_structure_get_name(st))) s.mimetype = *m;
    });
    s.stream_id = stream_id_of(stream);
    return s;
}

// Takes over `streams` and frees the list with its items at the end. `convert` must set stream_id,
// which is dereferenced for the key. If two streams have the same id, the later one replaces the
// earlier.
template <typename Map, typename Convert>
void collect(GList* streams, Map& into, Convert convert) {
    for (GList* it = streams; it; it = it->next) {
        auto* stream = GST_DISCOVERER_STREAM_INFO(it->data);
        auto settings = convert(stream);
        std::string key = *settings.stream_id;
        into.insert_or_assign(std::move(key), std::move(settings));
    }
    gst_discoverer_stream_info_list_free(streams);
}

// The discovered handler and the prober meet here; the first emission empties
// the slot.
struct Answer {
    std::mutex mutex;
    bool taken = false;
    std::optional<GstDiscovererInfo*> info;  // null inside: the discoverer failed
    // Must be set before the discoverer starts: on_discovered quits this loop, and so does the
    // timer in probe_on_this_thread.
    GMainLoop* loop = nullptr;
};

// Runs on the probing thread, from inside its main loop, because the discoverer emits on the
// context that was the thread's default when it was started.
void on_discovered(GstDiscoverer*, GstDiscovererInfo* info, GError* error, gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    std::lock_guard lock(answer->mutex);
    if (answer->taken) {
        logging::error(kLogTarget, "Sender already taken");
    } else {
        answer->taken = true;
        // A missing decoder also comes with an error; its record says what is missing.
        const bool missing = info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_MISSING_PLUGINS;
        if (error && !missing) {
            logging::error(kLogTarget, "Failed to get media details: {}", error->message);
            answer->info = nullptr;
        } else {
            // The record belongs to the emitter and may go after this call, so a reference is
            // taken here; probe_on_this_thread releases it.
            answer->info = info ? GST_DISCOVERER_INFO(g_object_ref(info)) : nullptr;
        }
    }
    // Quits after a failure too; otherwise the prober would sit in the loop until its timer fired.
    g_main_loop_quit(answer->loop);
}

AppError failed(std::string_view message) { return create_generic_error(ErrorCode::Error, message); }

}  // namespace

MediaProbeData MediaProbeData::from(GstDiscovererInfo* info) {
    MediaProbeData data;
    const GstClockTime duration = gst_discoverer_info_get_duration(info);
    // From nanoseconds to whole milliseconds, rounded down: 1'500'900'000 becomes 1500. An unknown
    // duration, as a live stream may have, reads as 0.
    data.duration = GST_CLOCK_TIME_IS_VALID(duration) ? duration / 1'000'000 : 0;
    collect(gst_discoverer_info_get_audio_streams(info), data.audio_streams, audio_settings_of);
    collect(gst_discoverer_info_get_video_streams(info), data.video_streams, video_settings_of);
    return data;
}

debug::DebugForm MediaProbeData::debug_form() const {
    auto audio = debug::DebugForm::map();
    for (const auto& [id, s] : audio_streams) audio.entry(debug::DebugForm::str(id), s.debug_form());
    auto video = debug::DebugForm::map();
    for (const auto& [id, s] : video_streams) video.entry(debug::DebugForm::str(id), s.debug_form());
    auto f = debug::DebugForm::record("MediaProbeData");
    f.field("audio_streams", std::move(audio));
    f.field("video_streams", std::move(video));
    f.field("duration", debug::DebugForm::unsigned_integer(duration));
    return f;
}

// Sorts by the prefix alone; the text is neither checked nor escaped, unlike in new_local, where
// GStreamer builds the URI.
GstFileUri GstFileUri::from(std::string text) {
    const bool local = text.starts_with("file://");
    return GstFileUri(local ? Kind::Local : Kind::Remote, std::move(text));
}

// gst_filename_to_uri makes a relative path absolute and escapes it, a space becoming %20, so the
// text can differ from the path passed in. Its string is copied before it is freed.
AppResult<GstFileUri> GstFileUri::new_local(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = gst_filename_to_uri(path.c_str(), &error);
    if (!uri) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to build file URI", path.string(),
                                                    ErrorCause::named("GlibError", message)));
    }
    GstFileUri out(Kind::Local, uri);
    g_free(uri);
    return out;
}

// Fails for every input. A value of kind Remote can still come from `from`.
AppResult<GstFileUri> GstFileUri::new_remote(std::string_view text) {
    return std::unexpected(
        create_generic_error(ErrorCode::NotImplemented, "Remote URIs are not supported yet", std::string(text)));
}

debug::DebugForm GstFileUri::debug_form() const {
    auto f = debug::DebugForm::tuple(kind_ == Kind::Local ? "Local" : "Remote");
    f.item(debug::DebugForm::str(text_));
    return f;
}

namespace {

// The discoverer's whole run on the calling thread, which it blocks: its
// state change opens the file.
AppResult<MediaProbeData> probe_on_this_thread(const GstFileUri& uri, std::uint64_t limit_ms) {
    // Has to come before the discoverer opens anything: opening a FIFO can block until somebody
    // writes to it, which no timer on this thread could interrupt.
    if (auto regular = require_regular_file(uri); !regular) return std::unexpected(regular.error());
    gst_pb_utils_init();  // idempotent
    GMainContext* context = g_main_context_new();
    // Pushed before the discoverer is started, which picks up the thread's default context at that
    // point. Without it the signals would go to the global default context, which this loop does
    // not run.
    g_main_context_push_thread_default(context);
    Answer answer;
    answer.loop = g_main_loop_new(context, FALSE);

    // Stands for the cases that set nothing more below: an emission with an error, which leaves a
    // null record, and results other than OK and missing plugins.
    AppResult<MediaProbeData> result = std::unexpected(failed("Failed to get media details"));
    GError* error = nullptr;
    // The discoverer wants nanoseconds: a limit of 5000 ms becomes 5'000'000'000.
    GstDiscoverer* discoverer = gst_discoverer_new(limit_ms * GST_MSECOND, &error);
    if (!discoverer) {
        result = std::unexpected(failed(error ? error->message : "Failed to create discoverer"));
        g_clear_error(&error);
    } else {
        g_signal_connect(discoverer, "discovered", G_CALLBACK(on_discovered), &answer);
        // Bound the wait even if the discoverer never answers.
        GSource* timer = g_timeout_source_new(static_cast<guint>(limit_ms + 1000));
        // With a limit of 5000 ms this fires after 6000, so the discoverer's own timeout normally
        // answers first. G_SOURCE_REMOVE makes it fire once.
        g_source_set_callback(
            timer,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            answer.loop, nullptr);
        g_source_attach(timer, context);
        gst_discoverer_start(discoverer);  // on the thread-default context pushed above
        if (!gst_discoverer_discover_uri_async(discoverer, uri.text().c_str())) {
            result = std::unexpected(failed("Failed to set URI for probing media details"));
        } else {
            g_main_loop_run(answer.loop);
            std::lock_guard lock(answer.mutex);
            // No emission came, so it was the timer that ended the loop.
            if (!answer.taken) {
                result = std::unexpected(failed("Timeout while getting media details"));
            } else if (GstDiscovererInfo* info = *answer.info) {
                switch (gst_discoverer_info_get_result(info)) {
                    case GST_DISCOVERER_OK: {
                        MediaProbeData data = MediaProbeData::from(info);
                        logging::debug(kLogTarget, "Media probe data: {}", data.debug_form().compact());
                        result = std::move(data);
                        break;
                    }
                    case GST_DISCOVERER_MISSING_PLUGINS: {
                        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                        const GstStructure* misc = gst_discoverer_info_get_misc(info);
                        G_GNUC_END_IGNORE_DEPRECATIONS
                        gchar* text = misc ? gst_structure_to_string(misc) : g_strdup("None");
                        result = std::unexpected(
                            failed(std::string("Missing required plugins to get media details ") + text));
                        // gst_structure_to_string and g_strdup both allocate, so one g_free serves
                        // either.
                        g_free(text);
                        break;
                    }
                    default: break;
                }
                // Gives back the reference taken in on_discovered.
                g_object_unref(info);
            }
        }
        // The timer keeps a bare pointer to the loop, so it goes before the loop is released.
        // Destroying a source that has already fired does no harm.
        g_source_destroy(timer);
        g_source_unref(timer);
        gst_discoverer_stop(discoverer);
        g_object_unref(discoverer);
    }
    // A late emission can no longer reach `answer`: the discoverer is gone.
    g_main_loop_unref(answer.loop);
    // The push has to be undone on this same thread, before the context is released.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return result;
}

}  // namespace

// Lets through what it cannot judge: a remote URI, a URI that does not convert to a file name and
// a path on which stat fails. An existing path of another type gets InvalidType with its kind, for
// example "a folder". stat follows symbolic links, so a link to a regular file passes.
AppResult<void> require_regular_file(const GstFileUri& uri) {
    if (uri.kind() != GstFileUri::Kind::Local) return {};
    gchar* name = g_filename_from_uri(uri.text().c_str(), nullptr, nullptr);
    if (!name) return {};
    const std::string path = name;
    g_free(name);
    struct stat info {};
    // A path that cannot be looked at is the discoverer's to report.
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return {};
    const char* kind = S_ISDIR(info.st_mode)    ? "a folder"
                       : S_ISFIFO(info.st_mode) ? "a FIFO"
                       : S_ISCHR(info.st_mode)  ? "a character device"
                       : S_ISBLK(info.st_mode)  ? "a block device"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                                                : "not a file";
    return std::unexpected(create_generic_error(ErrorCode::InvalidType, fmt::format("Not a regular file: {}", kind),
                                                path, ErrorCause::named("FileType", kind)));
}

boost::asio::awaitable<AppResult<MediaProbeData>> probe_media_uri(GstFileUri uri,
                                                                  std::optional<std::uint64_t> timeout_ms) {
    // Without a timeout from the caller the discoverer gets 5 seconds and the deadline below falls
    // 6 seconds from now. The extra second lets the more precise error of the probe's thread
    // arrive first.
    const std::uint64_t limit_ms = timeout_ms.value_or(5000);
    // The wait covers the opening of the file too, which the discoverer's
    // own limit does not: a FIFO or a stalled mount holds only the probe's
    // thread, and the caller hears of it when the limit is up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms + 1000);
    // Named, not a temporary of the co_await: GCC destroys a temporary
    // closure's captures twice there.
    auto work = [uri = std::move(uri), limit_ms] { return probe_on_this_thread(uri, limit_ms); };
    // Two results are nested here. The outer one is empty when the deadline passed; the inner one
    // is the probe's own success or error. The closure owns its URI and limit, so a run that
    // outlasts the deadline does not refer to this coroutine's frame.
    auto probed = co_await async::on_own_thread(std::move(work), deadline);
    if (!probed) co_return std::unexpected(failed("Timeout while getting media details"));
    co_return std::move(*probed);
}

}  // namespace shared_lib::gst::utils
