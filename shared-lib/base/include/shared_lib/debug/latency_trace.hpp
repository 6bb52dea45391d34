#pragma once

// Where a live frame's time goes: each stage of the live media path notes
// when a frame passed it, keyed by the frame's own time, so that a
// benchmark can tell capture, upload, drawing, presentation, read-back,
// encoding, sending, reception and decoding apart.
//
// Off unless QUILLMOOR_LATENCY_TRACE names a file when the process first
// asks; off, a mark costs one relaxed atomic load. On, the last
// `kCapacity` marks are kept in memory and written to that file, one
// JSON record a line ({"stage":…,"track":…,"frame":…,"at":…}, and
// "ssrc":…,"rtp":… for an RTP packet), when `dump` is called and when the
// process ends.
//
// `frame` is the frame's key inside one process: the clock time (ns) its
// buffer's timestamp stands for (GStreamer's clock is CLOCK_MONOTONIC), or
// a counter for stages that see no buffer (a rendered frame). Across
// processes a frame is known by its RTP packets' stream (ssrc) and
// timestamp, which every hop from the payloader to the depayloader keeps:
// a stage that sees RTP packets notes them beside the frame's key (0 where
// the packet carries no time of its own, as it leaves or reaches the
// network). `at` is CLOCK_MONOTONIC in ns when the stage saw it, one clock
// for every process of the machine.
//
// Thread contract: `mark` and `dump` may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shared_lib::debug::latency_trace {

inline constexpr const char* kEnvironmentVariable = "QUILLMOOR_LATENCY_TRACE";
// Records, not frames: a frame leaves several (a stage each, a packet each
// on the wire); this many hold a quarter of an hour of a camera's frames.
inline constexpr std::size_t kCapacity = 1 << 18;

enum class Stage : std::uint8_t {
    Queued,    // entered a texture source's chain (a camera's capture, a decoded picture)
    Uploaded,  // its texture holds it
    Rendered,  // the engine submitted a frame's drawing of its canvases (frame: the window surface's count)
    // A rendered frame read back and handed to the window (track "window",
    // frame: the window's count); or a frame the renderer drew that showed
    // a texture's frame (track: its source, frame: that frame's key).
    Drawn,
    Presented,    // the window painted that rendered frame (frame: the same count)
    Shown,        // the X server holds that painted frame (frame: the same count)
    ReadBack,     // read back from its texture for publishing
    Encoded,      // left the encoder
    Sent,         // handed to the peer connection
    Transmitted,  // left the peer connection's transport for the network (an RTP packet)
    Received,     // left the peer connection, still encoded
    Decoded,      // left the decoder
    Arrived,      // reached the peer connection's transport from the network (an RTP packet)
    Buffered,     // left the peer connection's jitter buffer (an RTP packet)
    Depayloaded,  // left the RTP depayloader, a whole encoded frame
    Rendering,    // the renderer began a frame that draws something new (track "render", frame: 0)
};

// An RTP packet's stream and timestamp: a frame's key on the wire.
struct RtpKey {
    std::uint32_t ssrc = 0;
    std::uint32_t timestamp = 0;
};

std::string_view stage_name(Stage stage);

bool enabled();

// CLOCK_MONOTONIC in ns.
std::uint64_t now_ns();

void mark(Stage stage, std::string_view track, std::uint64_t frame, std::uint64_t at,
          std::optional<RtpKey> rtp = std::nullopt);
inline void mark(Stage stage, std::string_view track, std::uint64_t frame) {
    if (enabled()) mark(stage, track, frame, now_ns());
}

// Writes what is kept to the file; false when tracing is off or the file
// could not be written.
bool dump();

// The records kept, as `dump` writes them (for tests).
std::string records_text();

}  // namespace shared_lib::debug::latency_trace
