#pragma once

// What the program and the page helper (`quillmoor-helper`) say to each other.
// One helper process renders one off-screen page. They talk over a UNIX
// sequenced-packet socket pair made by the program (no path in the file
// system, so nobody else can connect): one message per packet, commands from
// the program, notices from the helper. Frames travel in a shared-memory
// segment (a memfd, passed with the notice that announces it) of
// `kFrameSlots` equal slots, each holding one BGRA frame (rows top first,
// tightly packed); a frame notice names its slot and the program hands the
// slot back with `FrameDone` once it has copied it. Page audio travels inline:
// interleaved F32LE stereo at 48 kHz, `kAudioFramesPerBuffer` frames a packet.
//
// Everything here is plain data and blocking socket calls: it builds into the
// helper, which links nothing above the foundations.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared_lib/errors/app_error.hpp"

namespace shared_lib::browser::wire {

inline constexpr std::string_view kLogTarget = "shared_lib::browser::wire";

inline constexpr std::uint32_t kFrameSlots = 2;
inline constexpr std::uint32_t kAudioRate = 48000;
inline constexpr std::uint32_t kAudioChannels = 2;
inline constexpr std::uint32_t kAudioFramesPerBuffer = 1024;
// The least time between two paints of a page that is not shown.
inline constexpr std::uint32_t kHiddenFrameIntervalMs = 1000;
// A page side is clamped to 1 ... kMaxPageSide pixels.
inline constexpr std::uint32_t kMaxPageSide = 9999;
// Addresses and scripts longer than this are refused before they are sent;
// a packet never exceeds kMaxMessageBytes.
inline constexpr std::size_t kMaxUrlBytes = 16 * 1024;
inline constexpr std::size_t kMaxScriptBytes = 96 * 1024;
inline constexpr std::size_t kMaxMessageBytes = 128 * 1024;
// The helper's command-line switch naming its end of the socket pair.
inline constexpr std::string_view kSocketFdSwitch = "--socket-fd=";

// 0 → 1, above kMaxPageSide → kMaxPageSide.
std::uint32_t clamp_page_side(std::uint32_t side);

// Commands (program → helper).
struct Create {
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t framerate = 0;
    bool enable_audio = false;
    // File access and universal access from file pages: only for the
    // program's own local pages.
    bool local_files = false;
    // Whether the page is shown anywhere (see SetShown).
    bool shown = true;
    bool operator==(const Create&) const = default;
};
struct Load {
    std::string url;
    bool local_files = false;
    bool operator==(const Load&) const = default;
};
struct Resize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Resize&) const = default;
};
struct RunScript {
    std::string script;
    bool operator==(const RunScript&) const = default;
};
struct SetAudio {
    bool enabled = false;
    bool operator==(const SetAudio&) const = default;
};
struct Close {
    bool operator==(const Close&) const = default;
};
struct FrameDone {
    std::uint64_t sequence = 0;
    bool operator==(const FrameDone&) const = default;
};
// A page that nobody shows keeps running (its scripts, timers and sound)
// but paints at most kHiddenFrameIntervalMs apart; shown again, it paints at
// its full rate from its next frame on.
struct SetShown {
    bool shown = true;
    bool operator==(const SetShown&) const = default;
};
using Command = std::variant<Create, Load, Resize, RunScript, SetAudio, Close, FrameDone, SetShown>;

// Notices (helper → program).
struct Ready {
    bool operator==(const Ready&) const = default;
};
// A new frame segment of `bytes` bytes; its memfd travels with the packet.
// Later frames refer to it until the next one.
struct FrameSegment {
    std::uint64_t bytes = 0;
    bool operator==(const FrameSegment&) const = default;
};
struct Frame {
    std::uint64_t sequence = 0;
    std::uint32_t slot = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Frame&) const = default;
};
struct Audio {
    // kAudioFramesPerBuffer × kAudioChannels samples, left first.
    std::vector<float> samples;
    bool operator==(const Audio&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
using Notice = std::variant<Ready, FrameSegment, Frame, Audio, Failed>;

std::vector<std::byte> encode(const Command& command);
std::vector<std::byte> encode(const Notice& notice);
// A packet that is truncated, too long, of an unknown kind or with a field out
// of range is refused with a generic error naming what is wrong.
AppResult<Command> decode_command(std::span<const std::byte> packet);
AppResult<Notice> decode_notice(std::span<const std::byte> packet);

// The pixels of `frame` inside a mapped segment of `segment.size()` bytes:
// refused when the slot does not exist, a side is 0 or above kMaxPageSide, or
// the frame claims more bytes than its slot holds.
AppResult<std::span<const std::byte>> frame_pixels(std::span<const std::byte> segment, const Frame& frame);
// The size of one slot of a segment of `segment_bytes`.
std::uint64_t slot_bytes(std::uint64_t segment_bytes);

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Both ends of a new sequenced-packet socket pair, close-on-exec.
AppResult<std::pair<Fd, Fd>> socket_pair();

// Sends one packet, with `pass_fd` attached when it is not -1. Never raises
// SIGPIPE: a closed peer is an error.
AppResult<void> send_packet(int socket, std::span<const std::byte> packet, int pass_fd = -1);

struct Packet {
    std::vector<std::byte> bytes;
    Fd fd;  // the descriptor that came with it, if any
};
// Waits for one packet. nullopt when the peer closed its end. A packet longer
// than kMaxMessageBytes is an error.
AppResult<std::optional<Packet>> receive_packet(int socket);

}  // namespace shared_lib::browser::wire
