/*
 * Exercises the packet format and the socket transport between the program and its page helper.
 * Commands and notices are encoded, decoded and compared, then damaged or out-of-range packets are
 * decoded to pin the exact refusal messages. Further tests cover finding a frame's pixels inside a
 * shared segment, passing a descriptor along with a packet over a socket pair, and clamping page
 * sides. Results are asserted before they are dereferenced, so a failed decode ends the test with
 * its message.
 */
#include "shared_lib/browser/wire.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

namespace wire = shared_lib::browser::wire;

// Fills one whole audio buffer with a rising ramp, so a lost, repeated or swapped sample shows up
// in the comparison. Steps of 0.25 from -3.0 are exact in binary (index 0 gives -3.0, index 12
// gives 0.0, index 13 gives 0.25), which makes comparing with == sound.
std::vector<float> audio_samples() {
    std::vector<float> samples(std::size_t{wire::kAudioFramesPerBuffer} * wire::kAudioChannels);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 0.25f - 3.0f;
    return samples;
}

TEST(PageWireTest, EveryCommandAndNoticeReadsBackAsWritten) {
    // The values sit where an encoding would slip: both ends of the page size range, a 64-bit
    // number with its top bit set that a narrower field would cut, and a script with a zero byte
    // before "tail", which survives only if the length is carried rather than a terminator.
    const std::vector<wire::Command> commands = {
        wire::Create{"https://example.com/overlay?token=t", 1920, 1080, 60, true, false},
        wire::Create{"https://example.com/hidden", 640, 360, 30, false, false, false},
        wire::Load{"file:///srv/lower%20third.html", true},
        wire::Resize{1, wire::kMaxPageSide},
        wire::RunScript{std::string("document.title = \"\\u00e9\";\n") + std::string(1, '\0') + "tail"},
        wire::SetAudio{true},
        wire::Close{},
        wire::FrameDone{0xfedcba9876543210ULL},
        wire::SetShown{false},
        wire::SetShown{true},
    };
    for (const auto& command : commands) {
        auto read = wire::decode_command(wire::encode(command));
        ASSERT_TRUE(read) << "kind " << command.index() << ": " << read.error().message();
        EXPECT_EQ(*read, command) << "kind " << command.index();
    }
    const std::vector<wire::Notice> notices = {
        wire::Ready{},
        wire::FrameSegment{2 * 1920 * 1080 * 4},
        wire::Frame{7, 1, 1920, 1080},
        wire::Audio{audio_samples()},
        wire::Failed{"Failed to create the page's view"},
    };
    for (const auto& notice : notices) {
        auto read = wire::decode_notice(wire::encode(notice));
        ASSERT_TRUE(read) << "kind " << notice.index() << ": " << read.error().message();
        EXPECT_EQ(*read, notice) << "kind " << notice.index();
    }
}

// Takes int because std::byte has no implicit conversion from integers, so each value needs the
// cast.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

TEST(PageWireTest, MalformedPacketsAreRefusedWithTheirReason) {
    auto create = wire::encode(wire::Command{wire::Create{"https://a.example/", 640, 480, 30, false, false}});
    auto truncated = create;
    truncated.pop_back();
    auto trailing = create;
    trailing.push_back(std::byte{0});
    auto bad_bool = create;
    // The packet ends in a boolean field, so changing its last byte to 2 damages that field alone
    // and leaves the length right.
    bad_bool.back() = std::byte{2};
    struct Case {
        std::string name;
        std::vector<std::byte> packet;
        std::string message;
    };
    // The encoder writes out-of-range values without complaint, so the limits are enforced on
    // decoding, with messages of their own apart from the "Malformed" ones. In the overlong string
    // case, ff ff 00 00 read as a little-endian length claims 65535 bytes, but only 'a' follows.
    const std::vector<Case> cases = {
        {"empty", {}, "Empty page command"},
        {"unknown kind", bytes({42}), "Unknown page command kind 42"},
        {"truncated", truncated, "Malformed page command of kind 0"},
        {"trailing bytes", trailing, "Malformed page command of kind 0"},
        {"boolean other than 0 or 1", bad_bool, "Malformed page command of kind 0"},
        {"string longer than the packet", bytes({1, 0xff, 0xff, 0, 0, 'a'}), "Malformed page command of kind 1"},
        {"zero width", wire::encode(wire::Command{wire::Resize{0, 10}}), "Page size out of range"},
        {"height above the limit", wire::encode(wire::Command{wire::Resize{10, wire::kMaxPageSide + 1}}),
         "Page size out of range"},
        {"address too long", wire::encode(wire::Command{wire::Load{std::string(wire::kMaxUrlBytes + 1, 'a'), false}}),
         "Page address too long"},
    };
    for (const auto& c : cases) {
        auto read = wire::decode_command(c.packet);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().message(), c.message) << c.name;
    }
    // Slots count from zero, so kFrameSlots itself is the first index past the end.
    auto slot = wire::decode_notice(wire::encode(wire::Notice{wire::Frame{1, wire::kFrameSlots, 10, 10}}));
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().message(), "Page frame header out of range");
}

TEST(PageWireTest, AFrameIsReadOnlyInsideItsSlot) {
    // The 800 bytes split into two slots of 400. A 10x10 frame at 4 bytes a pixel fills slot 0
    // exactly, and a 20x5 frame fills slot 1 from offset 400. An 11x10 frame needs 440 bytes and
    // is refused, and a 1x1 frame in slot 2 is refused for its slot, not its size.
    std::vector<std::byte> segment(2 * 100 * 4);  // two slots of 100 pixels
    auto first = wire::frame_pixels(segment, wire::Frame{1, 0, 10, 10});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data(), segment.data());
    EXPECT_EQ(first->size(), 400U);
    auto second = wire::frame_pixels(segment, wire::Frame{2, 1, 20, 5});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data(), segment.data() + 400);
    // More bytes than a slot holds: reading them would run into the next
    // slot, or past the segment.
    for (auto frame : {wire::Frame{3, 0, 11, 10}, wire::Frame{4, 1, 9999, 9999}, wire::Frame{5, 2, 1, 1}}) {
        auto refused = wire::frame_pixels(segment, frame);
        EXPECT_FALSE(refused) << frame.width << "x" << frame.height << " in slot " << frame.slot;
    }
    EXPECT_EQ(wire::frame_pixels(segment, wire::Frame{3, 0, 11, 10}).error().message(),
              "Page frame of 440 bytes does not fit its slot of 400 bytes");
}

TEST(PageWireTest, PacketsCarryADescriptorAndTheEndOfThePeerIsSeen) {
    auto pair = wire::socket_pair();
    ASSERT_TRUE(pair) << pair.error().message();
    auto& [program, helper] = *pair;
    wire::Fd memory(memfd_create("wire-test", MFD_CLOEXEC));
    ASSERT_TRUE(memory);
    ASSERT_EQ(ftruncate(memory.get(), 4096), 0);
    auto packet = wire::encode(wire::Notice{wire::FrameSegment{4096}});
    ASSERT_TRUE(wire::send_packet(helper.get(), packet, memory.get()));
    ASSERT_TRUE(wire::send_packet(helper.get(), wire::encode(wire::Notice{wire::Ready{}})));

    auto received = wire::receive_packet(program.get());
    // Two layers are checked: the outer one is false on an error, the inner one is empty when the
    // peer has closed.
    ASSERT_TRUE(received && *received);
    EXPECT_EQ((*received)->bytes, packet);
    ASSERT_TRUE((*received)->fd);
    EXPECT_EQ(lseek((*received)->fd.get(), 0, SEEK_END), 4096) << "the descriptor names the same memory";
    auto plain = wire::receive_packet(program.get());
    ASSERT_TRUE(plain && *plain);
    // The second packet was sent without a descriptor, so the one from the first must not turn up
    // here.
    EXPECT_FALSE((*plain)->fd);

    // Closing the helper's end is an orderly finish: receiving then succeeds with an empty value
    // instead of an error. Sending must fail by return value, because an unhandled SIGPIPE would
    // end the whole test process.
    helper.reset();
    auto end = wire::receive_packet(program.get());
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
    EXPECT_FALSE(wire::send_packet(program.get(), packet)) << "sending to a closed peer fails without SIGPIPE";
}

TEST(PageWireTest, PageSidesAreClampedToOneTo9999) {
    // The first element names std::pair and so fixes the list's type, which lets the others be
    // plain braces.
    for (auto [side, clamped] : {std::pair{0U, 1U}, {1U, 1U}, {1920U, 1920U}, {9999U, 9999U}, {20000U, 9999U}})
        EXPECT_EQ(wire::clamp_page_side(side), clamped) << side;
}

}  // namespace
