#pragma once

// Where a live frame's time goes: each stage of the live media path notes
// when a frame passed it, keyed by the frame's own time, so that a
// benchmark can tell capture, upload, drawing, presentation, read-back,
// encoding, sending, reception and decoding apart.
//
// Off unless QUILLMOOR_LATENCY_TRACE names a file when the process first
// asks; off, a mark costs one relaxed atomic load. On, the marks of the
// last `kCapacity` frames are kept in memory and written to that file, one
// JSON record a line ({"stage":…,"track":…,"frame":…,"at":…}), when
// `dump` is called and when the process ends.
//
// `frame` is the frame's key: the clock time (ns) its buffer's timestamp
// stands for (GStreamer's clock is CLOCK_MONOTONIC, shared by every process
// of the machine), or a counter for stages that see no buffer (a rendered
// frame). `at` is CLOCK_MONOTONIC in ns when the stage saw it.
//
// Thread contract: `mark` and `dump` may be called from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace shared_lib::debug::latency_trace {

inline constexpr const char* kEnvironmentVariable = "QUILLMOOR_LATENCY_TRACE";
inline constexpr std::size_t kCapacity = 1 << 16;

enum class Stage : std::uint8_t {
    Queued,       // entered a texture source's chain (a camera's capture, a decoded picture)
    Uploaded,     // its texture holds it
    Rendered,     // the engine submitted a frame's drawing of its canvases (frame: the window surface's count)
    Drawn,        // a rendered frame read back and handed to the window (frame: the window's count)
    Presented,    // the window painted that rendered frame (frame: the same count)
    Shown,        // the X server holds that painted frame (frame: the same count)
    ReadBack,     // read back from its texture for publishing
    Encoded,      // left the encoder
    Sent,         // handed to the peer connection
    Transmitted,  // left the peer connection's transport for the network (an RTP packet)
    Received,     // left the peer connection, still encoded
    Decoded,      // left the decoder
};

std::string_view stage_name(Stage stage);

bool enabled();

// CLOCK_MONOTONIC in ns.
std::uint64_t now_ns();

void mark(Stage stage, std::string_view track, std::uint64_t frame, std::uint64_t at);
inline void mark(Stage stage, std::string_view track, std::uint64_t frame) {
    if (enabled()) mark(stage, track, frame, now_ns());
}

// Writes what is kept to the file; false when tracing is off or the file
// could not be written.
bool dump();

// The records kept, as `dump` writes them (for tests).
std::string records_text();

}  // namespace shared_lib::debug::latency_trace
