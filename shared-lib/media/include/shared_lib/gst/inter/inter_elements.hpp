#pragma once

// Our own "quillmoorintersink" and "quillmoorintersrc" elements: media crosses
// from one pipeline to others of the same process. GStreamer's inter plugin
// registers "intersink" and "intersrc"; ours carry the program's prefix so
// that both can be installed side by side.
//
// quillmoorintersink (bin over an "appsink"): properties "producer-name" (text,
// default "default") and "event-types" (array of GstEventType, default
// [eos]) and "sync" (its appsink's, default true: each buffer is handed on
// at its time on the clock; a live pipeline's latency counts no processing
// deadline of its own for it). From READY up it is the producer of its name; every buffer it
// receives goes, with its caps and segment, to every quillmoorintersrc of that name
// that is playing or on its way to play (a live source sends nothing before,
// so a paused one would only queue frames to drop), and every downstream
// event whose type is listed goes to all of them. Two running
// quillmoorintersinks of one name are refused (the second fails to leave NULL).
//
// quillmoorintersrc (bin over an "appsrc"): property "producer-name". A live source
// from READY up: it consumes whatever the producer of its name sends, waits
// (producing nothing) while no such producer exists, and takes up a producer
// that appears later. Timestamps are kept, so consumer and producer pipelines
// share one clock and base time when they play in sync. With "repeat-after"
// (ns, default 0: never), while playing, it sends its last buffer again
// (its time moved on by the time passed) each time nothing has come for
// that long, checked four times a period: a consumer that must keep a
// regular stream (an encoder feeding a live stream) holds the picture while
// the producer is away, instead of facing a hole it would fill late. It then
// reports a period and a quarter as its latency, how late what fills the
// time between two of its buffers may come. An end of stream sent to it
// (gst_element_send_event) follows the buffers it still holds.
// "max-buffers" (1 to 100, default 100) is how many buffers wait for a
// consumer that is held up (never more than half a second of them); the
// oldest give way. A live picture takes `kNewestOnly`: a consumer that
// stalls and resumes goes on from the producer's newest frame.
//
// Either element may change "producer-name" while running; it moves to the
// new name at once.
//
// Each buffer a quillmoorintersink hands over carries, as a reference
// timestamp of `kClockTimeCaps`, the clock time its running time stands for
// (its running time plus the producer's base time): a consumer on the same
// clock places it on its own running time by that, however late or bunched
// it arrives. A repeated buffer's clock time moves on with its time.

#include <gst/gst.h>

#include <optional>

namespace shared_lib::gst::inter {

inline constexpr const char* kLogTarget = "shared_lib::gst::inter";

// The static plugin and the factory names it registers.
inline constexpr const char* kPluginName = "quillmoorinter";
inline constexpr const char* kSinkFactory = "quillmoorintersink";
inline constexpr const char* kSrcFactory = "quillmoorintersrc";

// The "max-buffers" of a consumer of a live picture.
inline constexpr guint kNewestOnly = 1;

inline constexpr const char* kClockTimeCaps = "timestamp/x-quillmoor-clock";

// The clock time a buffer from a quillmoorintersink carries; none for a
// buffer without one.
std::optional<GstClockTime> clock_time_of(GstBuffer* buffer);

// Whether a quillmoorintersink (the running producer of its name) has a
// consumer that takes what it is given: one that plays or is on its way to.
// False for any other element.
bool has_takers(GstElement* sink);

// Registers both elements in a static plugin; idempotent and thread-safe.
// False when GStreamer refused the registration or when a plugin of the
// registry already provides one of the names (ours would silently replace
// its element for the whole process).
bool register_inter_elements();

}  // namespace shared_lib::gst::inter
