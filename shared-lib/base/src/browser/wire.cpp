/*
 * Encodes the commands and notices exchanged about a browser page and moves them, with an optional
 * descriptor, over a packet socket. A message is one byte holding the variant's index, followed by
 * its fields. The fields() overloads name these once for both Writer and Reader, so the two
 * directions cannot drift apart. Decoding checks the shape first, then sizes, address lengths and
 * slots. Pixels do not travel in messages: they lie in a segment divided into slots, and a Frame
 * tells which slot to read.
 */
#include "shared_lib/browser/wire.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

namespace shared_lib::browser::wire {

using errors::ErrorCode;
using errors::application::create_generic_error;

namespace {

// Both ends run on the same machine from the same build: fields go in host
// byte order.
class Writer {
public:
    template <typename T>
    requires std::is_arithmetic_v<T>
    void put(T value) {
        const auto* bytes = reinterpret_cast<const std::byte*>(&value);
        out_.insert(out_.end(), bytes, bytes + sizeof value);
    }
    // Chosen over the template for a bool, so a flag takes exactly one byte.
    void put(bool value) { put(static_cast<std::uint8_t>(value)); }
    // A 32-bit byte count, then the text without a terminator: "abc" takes 4 + 3 = 7 bytes.
    void put(std::string_view text) {
        put(static_cast<std::uint32_t>(text.size()));
        const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
        out_.insert(out_.end(), bytes, bytes + text.size());
    }
    std::vector<std::byte> take() { return std::move(out_); }

private:
    std::vector<std::byte> out_;
};

// Consumes the packet from the front, checking before each read that enough bytes are left. A
// failed get() may already have consumed something, such as a string's length, so decoding must
// not go on after one.
class Reader {
public:
    explicit Reader(std::span<const std::byte> in) : in_(in) {}
    template <typename T>
    requires std::is_arithmetic_v<T>
    bool get(T& value) {
        if (in_.size() < sizeof value) return false;
        // Copied rather than cast, as fields are packed and may start at an unaligned offset.
        std::memcpy(&value, in_.data(), sizeof value);
        in_ = in_.subspan(sizeof value);
        return true;
    }
    bool get(bool& value) {
        std::uint8_t raw = 0;
        // A byte other than 0 or 1 is malformed, not true.
        if (!get(raw) || raw > 1) return false;
        value = raw == 1;
        return true;
    }
    bool get(std::string& text) {
        std::uint32_t size = 0;
        // The count is compared with what is left before the text is assigned, so a false count
        // cannot cause a huge allocation.
        if (!get(size) || in_.size() < size) return false;
        text.assign(reinterpret_cast<const char*>(in_.data()), size);
        in_ = in_.subspan(size);
        return true;
    }
    bool done() const { return in_.empty(); }

private:
    std::span<const std::byte> in_;
};

// The fields of every message, in wire order; one list serves both ways.
template <typename F>
void fields(Create& m, F&& f) {
    // The comma operator runs these calls left to right, which is what fixes the wire order.
    f(m.url), f(m.width), f(m.height), f(m.framerate), f(m.enable_audio), f(m.local_files), f(m.shown);
}
template <typename F>
void fields(Load& m, F&& f) {
    f(m.url), f(m.local_files);
}
template <typename F>
void fields(Resize& m, F&& f) {
    f(m.width), f(m.height);
}
template <typename F>
void fields(RunScript& m, F&& f) {
    f(m.script);
}
template <typename F>
void fields(SetAudio& m, F&& f) {
    f(m.enabled);
}
template <typename F>
void fields(SetShown& m, F&& f) {
    f(m.shown);
}
template <typename F>
void fields(Close&, F&&) {}
template <typename F>
void fields(FrameDone& m, F&& f) {
    f(m.sequence);
}
template <typename F>
void fields(Ready&, F&&) {}
template <typename F>
void fields(FrameSegment& m, F&& f) {
    f(m.bytes);
}
template <typename F>
void fields(Frame& m, F&& f) {
    f(m.sequence), f(m.slot), f(m.width), f(m.height);
}
template <typename F>
void fields(Failed& m, F&& f) {
    f(m.message);
}

// Resizing comes first because a decoder starts with an empty message and needs elements to read
// into.
template <typename F>
void fields(Audio& m, F&& f) {
    // Fixed length: the count is implied.
    m.samples.resize(std::size_t{kAudioFramesPerBuffer} * kAudioChannels);
    for (float& sample : m.samples) f(sample);
}

template <typename Variant>
std::vector<std::byte> encode_variant(const Variant& message) {
    Writer writer;
    // The index is the message kind, so reordering a variant's alternatives changes the format.
    writer.put(static_cast<std::uint8_t>(message.index()));
    std::visit(
        [&](const auto& m) {
            // Audio goes out at its fixed length, padded with silence or cut.
            auto copy = m;
            fields(copy, [&](auto& field) { writer.put(field); });
        },
        message);
    return writer.take();
}

// Turns the run-time index into a type by recursion: for index 2, I = 0 and I = 1 pass it on and I
// = 2 decodes. `out` is assigned only after the whole message has been read.
template <typename Variant, std::size_t I = 0>
bool decode_alternative(std::size_t index, Reader& reader, Variant& out) {
    if constexpr (I < std::variant_size_v<Variant>) {
        if (index != I) return decode_alternative<Variant, I + 1>(index, reader, out);
        std::variant_alternative_t<I, Variant> message{};
        bool ok = true;
        // After the first failure the && skips the remaining reads.
        fields(message, [&](auto& field) { ok = ok && reader.get(field); });
        // Bytes left over after the last field make the message malformed as well.
        if (!ok || !reader.done()) return false;
        out = std::move(message);
        return true;
    } else {
        return false;
    }
}

template <typename Variant>
AppResult<Variant> decode_variant(std::span<const std::byte> packet, std::string_view what) {
    if (packet.size() > kMaxMessageBytes)
        return std::unexpected(create_generic_error(ErrorCode::InvalidType, fmt::format("Page {} too long", what)));
    Reader reader(packet);
    std::uint8_t index = 0;
    if (!reader.get(index))
        return std::unexpected(create_generic_error(ErrorCode::InvalidType, fmt::format("Empty page {}", what)));
    if (index >= std::variant_size_v<Variant>)
        return std::unexpected(
            create_generic_error(ErrorCode::InvalidType, fmt::format("Unknown page {} kind {}", what, index)));
    Variant out;
    if (!decode_alternative(index, reader, out))
        return std::unexpected(
            create_generic_error(ErrorCode::InvalidType, fmt::format("Malformed page {} of kind {}", what, index)));
    return out;
}

bool side_in_range(std::uint32_t side) { return side >= 1 && side <= kMaxPageSide; }

// Reads errno, so nothing that may change it can come between the failed call and this one.
AppError system_error(std::string_view what) {
    return create_generic_error(ErrorCode::Error, fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

// Brings a side into the range decoding accepts; 0 becomes 1.
std::uint32_t clamp_page_side(std::uint32_t side) { return std::clamp<std::uint32_t>(side, 1, kMaxPageSide); }

std::vector<std::byte> encode(const Command& command) { return encode_variant(command); }
std::vector<std::byte> encode(const Notice& notice) { return encode_variant(notice); }

// Adds the limits that the field types cannot express; kinds without a size or an address pass as
// decoded.
AppResult<Command> decode_command(std::span<const std::byte> packet) {
    auto command = decode_variant<Command>(packet, "command");
    if (!command) return command;
    auto refuse = [](std::string_view message) -> AppResult<Command> {
        return std::unexpected(create_generic_error(ErrorCode::InvalidType, message));
    };
    if (auto* create = std::get_if<Create>(&*command)) {
        if (!side_in_range(create->width) || !side_in_range(create->height)) return refuse("Page size out of range");
        if (create->url.size() > kMaxUrlBytes) return refuse("Page address too long");
    } else if (auto* resize = std::get_if<Resize>(&*command)) {
        if (!side_in_range(resize->width) || !side_in_range(resize->height)) return refuse("Page size out of range");
    } else if (auto* load = std::get_if<Load>(&*command); load && load->url.size() > kMaxUrlBytes) {
        return refuse("Page address too long");
    }
    return command;
}

AppResult<Notice> decode_notice(std::span<const std::byte> packet) {
    auto notice = decode_variant<Notice>(packet, "notice");
    if (!notice) return notice;
    if (auto* frame = std::get_if<Frame>(&*notice);
        frame && (frame->slot >= kFrameSlots || !side_in_range(frame->width) || !side_in_range(frame->height)))
        return std::unexpected(create_generic_error(ErrorCode::InvalidType, "Page frame header out of range"));
    return notice;
}

// The division rounds down, so up to kFrameSlots - 1 bytes at the segment's end belong to no slot.
std::uint64_t slot_bytes(std::uint64_t segment_bytes) { return segment_bytes / kFrameSlots; }

// Returns a view into `segment`, not a copy, so it is valid only as long as that memory. The
// header is checked again because a Frame need not have come through decode_notice().
AppResult<std::span<const std::byte>> frame_pixels(std::span<const std::byte> segment, const Frame& frame) {
    if (frame.slot >= kFrameSlots || !side_in_range(frame.width) || !side_in_range(frame.height))
        return std::unexpected(create_generic_error(ErrorCode::InvalidType, "Page frame header out of range"));
    // Widened to 64 bits before multiplying, so the product cannot wrap at 32. With four bytes per
    // pixel, 800 x 600 gives 1,920,000 bytes; in slots of 2,000,000 bytes, slot 1 then yields that
    // many from offset 2,000,000.
    const std::uint64_t bytes = std::uint64_t{frame.width} * frame.height * 4;
    const std::uint64_t slot = slot_bytes(segment.size());
    if (bytes > slot)
        return std::unexpected(
            create_generic_error(ErrorCode::InvalidType,
                                 fmt::format("Page frame of {} bytes does not fit its slot of {} bytes", bytes, slot)));
    return segment.subspan(frame.slot * slot, bytes);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

// Takes ownership of `fd`, negative meaning none. It must not be the descriptor already held,
// which would be closed and then kept.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

AppResult<std::pair<Fd, Fd>> socket_pair() {
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so one send matches one receive and messages need
    // no length prefix.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return std::unexpected(system_error("Failed to create page socket"));
    return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// A negative `pass_fd` sends bytes alone. Otherwise the receiver gets a duplicate, and the caller
// still owns its descriptor.
AppResult<void> send_packet(int socket, std::span<const std::byte> packet, int pass_fd) {
    if (packet.size() > kMaxMessageBytes)
        return std::unexpected(create_generic_error(ErrorCode::InvalidType, "Page message too long"));
    iovec io{const_cast<std::byte*>(packet.data()), packet.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // Aligned because the CMSG macros use the buffer in place as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (pass_fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &pass_fd, sizeof(int));
    }
    ssize_t sent;
    do {
        // With MSG_NOSIGNAL a closed peer gives an EPIPE error instead of a SIGPIPE, which would
        // end the process by default.
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return std::unexpected(system_error("Failed to send page message"));
    return {};
}

// Gives nullopt when the other end has gone, which callers can tell apart from a real failure.
AppResult<std::optional<Packet>> receive_packet(int socket) {
    Packet packet;
    // One byte above the limit, so a packet that is too long shows in the received size.
    packet.bytes.resize(kMaxMessageBytes + 1);
    iovec io{packet.bytes.data(), packet.bytes.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do {
        // The flag makes a received descriptor close-on-exec as it arrives, leaving no gap for an
        // exec.
        received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == ECONNRESET) return std::nullopt;
        return std::unexpected(system_error("Failed to receive page message"));
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
            // Owned by the packet from here on, so the error return below closes it too.
            packet.fd.reset(fd);
        }
    }
    // Zero bytes normally mean the peer closed. An empty packet looks the same unless it carries a
    // descriptor; encoded messages have at least their kind byte.
    if (received == 0 && !packet.fd) return std::nullopt;
    if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || static_cast<std::size_t>(received) > kMaxMessageBytes)
        return std::unexpected(create_generic_error(ErrorCode::InvalidType, "Page message too long"));
    packet.bytes.resize(static_cast<std::size_t>(received));
    return packet;
}

}  // namespace shared_lib::browser::wire
