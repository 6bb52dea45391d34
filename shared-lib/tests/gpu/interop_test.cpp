// What the layer does for GL users outside it (GStreamer's GL elements): the
// copy of a texture of theirs into ours, the read of ours into a CPU span,
// the fence a submit places on written textures, the storage swap of a
// double buffer, and the checks of queue writes and submits.

#include <epoxy/gl.h>

#include <functional>
#include <thread>

#include "gpu_fixture.hpp"
#include "solid_draw.hpp"

namespace shared_lib::gpu::testing {
namespace {

// A texture that belongs to a GL user outside the layer: made with GL on the
// device's current context, as GStreamer makes the textures of its GL memory.
class ForeignTexture {
public:
    // One colour throughout: both halves get the same value, so the constructor below does all of
    // the GL work.
    ForeignTexture(GLenum target, std::uint32_t width, std::uint32_t height, Pixel rgba)
        : ForeignTexture(target, width, height, rgba, rgba) {}
    // The left half of the columns `left`, the others `right`.
    ForeignTexture(GLenum target, std::uint32_t width, std::uint32_t height, Pixel left, Pixel right)
        : target_(target) {
        // glCreateTextures makes a texture object of this target at once, so the calls below reach
        // it by name and leave the context's texture bindings as they were.
        glCreateTextures(target, 1, &name_);
        // A single level, which is also the most a rectangle texture can have.
        glTextureStorage2D(name_, 1, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
        std::vector<Pixel> texels(static_cast<std::size_t>(width) * height, left);
        // `i % width` is the texel's column. With width 16, index 23 is row 1, column 7 and stays
        // `left`; index 24 is column 8 and becomes `right`.
        for (std::size_t i = 0; i < texels.size(); ++i)
            if (i % width >= width / 2) texels[i] = right;
        glTextureSubImage2D(name_, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA,
                            GL_UNSIGNED_BYTE, texels.data());
    }
    // Frees the name on whatever context is current, so an object has to go out of scope while the
    // context it was made on, or one sharing with it, is current.
    ~ForeignTexture() { glDeleteTextures(1, &name_); }
    // The object owns its GL name; a copy would delete the same name a second time.
    ForeignTexture(const ForeignTexture&) = delete;
    ForeignTexture& operator=(const ForeignTexture&) = delete;

    // Describes the texture without giving it away: the result carries the bare name and is of use
    // only while this object lives. The size comes from the caller and is not checked against the
    // storage, which lets a test claim a width of 0 for a real texture.
    ExternalTexture handed_over(std::uint32_t width, std::uint32_t height) const {
        return {.gl_name = name_,
                .target = target_ == GL_TEXTURE_RECTANGLE ? ExternalTextureTarget::Rectangle
                                                          : ExternalTextureTarget::Texture2d,
                .width = width,
                .height = height};
    }

private:
    // Kept after construction only so that handed_over() can name the matching external target.
    GLenum target_;
    GLuint name_ = 0;
};

using InteropTest = GpuTest;

// A destination of the frame's size gets it texel for texel, a smaller one
// the whole frame scaled down (a preview's texture), never a corner of it.
TEST_F(InteropTest, ExternalTextureIsCopiedIntoEveryDestinationWholeAtItsSize) {
    // The colour channels differ from one another within each colour, so a swapped channel shows
    // up as well as a swapped half.
    constexpr Pixel kLeft{10, 20, 30, 255};
    constexpr Pixel kRight{200, 100, 50, 255};
    // Samplers address a 2D texture by coordinates from 0 to 1 and a rectangle texture by texels,
    // so a copy that is right for one target can still be wrong for the other.
    for (GLenum target : {GL_TEXTURE_2D, GL_TEXTURE_RECTANGLE}) {
        SCOPED_TRACE(target == GL_TEXTURE_2D ? "2D" : "rectangle");
        ForeignTexture frame(target, 16, 8, kLeft, kRight);
        auto same = make_texture(TextureFormat::Rgba8Unorm, 16, 8);
        // A quarter of the frame in each direction: one texel here stands for 4 × 4 of the frame.
        // The colour border at column 8 falls exactly between columns 1 and 2, so scaling mixes no
        // colours. A copy of the top-left corner would give kLeft in all four columns.
        auto smaller = make_texture(TextureFormat::Rgba8Unorm, 4, 2);
        // BGRA storage is RGBA8 too: the bytes come back in B, G, R, A order.
        auto bgra = make_texture(TextureFormat::Bgra8Unorm, 16, 8);
        const Texture destinations[] = {same, smaller, bgra};
        // One call serves the three destinations, which differ in size and in channel order.
        auto copied = device_.copy_external_texture(frame.handed_over(16, 8), destinations);
        ASSERT_TRUE(copied) << copied.error().message();
        const auto full = read(same);
        // Columns 7 and 8 are the two sides of the colour border, so a shift by a single column
        // fails one of the two checks.
        EXPECT_EQ(pixel_at(full, 16, 7, 7), kLeft);
        EXPECT_EQ(pixel_at(full, 16, 8, 0), kRight);
        const auto scaled = read(smaller);
        for (std::uint32_t y = 0; y < 2; ++y) {
            EXPECT_EQ(pixel_at(scaled, 4, 0, y), kLeft) << "row " << y;
            EXPECT_EQ(pixel_at(scaled, 4, 1, y), kLeft) << "row " << y;
            EXPECT_EQ(pixel_at(scaled, 4, 2, y), kRight) << "row " << y;
            EXPECT_EQ(pixel_at(scaled, 4, 3, y), kRight) << "row " << y;
        }
        EXPECT_EQ(pixel_at(read(bgra), 16, 0, 0), (Pixel{30, 20, 10, 255}));
    }
}

// Two kinds of refusal are told apart by their message: a description that names no texture or has
// no area "cannot" be copied, while a well-formed one whose copy does not work out has "failed".
TEST_F(InteropTest, CopyThatCannotHappenIsTheCallersError) {
    ForeignTexture frame(GL_TEXTURE_2D, 4, 4, {1, 2, 3, 255});
    // A name whose texture is gone (its producer released it).
    GLuint released = 0;
    // Deleting does not change the variable, so `released` keeps a nonzero name. It therefore
    // tests something other than the "no name" case, which passes 0.
    glCreateTextures(GL_TEXTURE_2D, 1, &released);
    glDeleteTextures(1, &released);
    auto colour = make_texture(TextureFormat::Rgba8Unorm, 4, 4);
    auto depth =
        make_texture(TextureFormat::Depth32Float, 4, 4, TextureUsage::RenderAttachment | TextureUsage::TextureBinding);
    // `message_part` is looked for as a substring, so the rest of the wording may change freely.
    struct Case {
        std::string name;
        ExternalTexture source;
        Texture destination;
        std::string message_part;
    };
    const Case cases[] = {
        {"released texture", {.gl_name = released, .width = 4, .height = 4}, colour, "Failed to copy external texture"},
        {"colour into depth", frame.handed_over(4, 4), depth, "Failed to copy external texture"},
        {"no name", {.gl_name = 0, .width = 4, .height = 4}, colour, "Cannot copy external texture"},
        {"empty size", frame.handed_over(0, 4), colour, "Cannot copy external texture"},
    };
    for (const auto& c : cases) {
        // The copy takes a list of destinations, so the single one of this case is wrapped in an
        // array.
        const Texture destinations[] = {c.destination};
        auto copied = device_.copy_external_texture(c.source, destinations);
        ASSERT_FALSE(copied) << c.name;
        EXPECT_NE(copied.error().message().find(c.message_part), std::string::npos)
            << c.name << ": " << copied.error().message();
    }
    // A failed copy leaves no GL error behind for the next call.
    const Texture fine[] = {colour};
    EXPECT_TRUE(device_.copy_external_texture(frame.handed_over(4, 4), fine));
    EXPECT_EQ(pixel_at(read(colour), 4, 2, 2), (Pixel{1, 2, 3, 255}));
}

// The draw is submitted on the test's own device and read through a second device of the same
// share group on another thread. Nothing here waits in between, so the read itself has to see the
// finished draw.
TEST_F(InteropTest, ReadIntoASpanOnAnotherContextSeesTheSubmittedDraw) {
    auto target = make_texture(TextureFormat::Bgra8Unorm, 16, 8);
    ASSERT_TRUE(draw_solid(device_, target));  // submitted, not waited for
    auto reader = device_.create_shared_device("reader");
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->shares_group_with(device_));
    std::vector<std::byte> bytes(16 * 8 * 4);
    // Carries a failure out of the thread. An ASSERT inside the lambda would only return from the
    // lambda and let the test go on, so the check is made after the join.
    std::string error;
    std::thread([&] {
        if (auto attached = reader->attach(); !attached) {
            // A device that failed to attach is not detached; the thread ends here.
            error = attached.error().message();
            return;
        }
        auto read = reader->read_texture_into(target, bytes);
        if (!read) error = read.error().message();
        // Runs after a failed read too, so the reader does not stay attached to a thread that is
        // about to end.
        static_cast<void>(reader->detach());
    }).join();
    // The join above orders the thread's writes to `error` and `bytes` before these reads, so
    // neither needs a lock.
    ASSERT_EQ(error, "");
    // Opposite corners, first and last texel: the whole frame has to be there, not just its first
    // rows.
    EXPECT_EQ(pixel_at(bytes, 16, 0, 0), kSolidBgra);
    EXPECT_EQ(pixel_at(bytes, 16, 15, 7), kSolidBgra);

    // The span must be exactly one frame.
    std::vector<std::byte> short_span(16 * 8 * 4 - 1);
    // The frame takes 16 × 8 × 4 = 512 bytes and the span has 511. One byte too few must be
    // refused, not filled as far as it goes.
    auto refused = device_.read_texture_into(target, short_span);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("needs 512 bytes"), std::string::npos) << refused.error().message();
}

// Sharing comes from the instance, so a second instance yields a device of another group even on
// the same machine. An empty Device shares with nothing.
TEST_F(InteropTest, DevicesOfAnotherInstanceDoNotShareTheGroup) {
    auto other = Instance::create();
    ASSERT_TRUE(other);
    auto adapter = other->request_adapter();
    ASSERT_TRUE(adapter);
    auto stranger = adapter->request_device({.label = "stranger"});
    ASSERT_TRUE(stranger);
    EXPECT_FALSE(stranger->shares_group_with(device_));
    EXPECT_FALSE(device_.shares_group_with(Device()));
    // Nor can this device read the stranger's textures.
    auto foreign = stranger->create_texture(
        {.label = "foreign", .size = {2, 2, 1}, .format = TextureFormat::Bgra8Unorm, .usage = TextureUsage::CopySrc});
    ASSERT_TRUE(foreign);
    // Exactly the 2 × 2 × 4 bytes of the texture, so the size of the span cannot be the reason for
    // the refusal.
    std::vector<std::byte> bytes(16);
    auto read = device_.read_texture_into(*foreign, bytes);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("another share group"), std::string::npos) << read.error().message();
}

TEST_F(InteropTest, SwappedStorageShowsThroughTheHandleHandedOut) {
    // Leaves out RenderAttachment on purpose: the refusals at the end show that attachments cannot
    // be swapped.
    auto sampled = TextureUsage::TextureBinding | TextureUsage::CopyDst | TextureUsage::CopySrc;
    auto front = make_texture(TextureFormat::Rgba8Unorm, 2, 2, sampled);
    auto spare = make_texture(TextureFormat::Rgba8Unorm, 2, 2, sampled);
    std::array<Pixel, 4> green{};
    green.fill({0, 255, 0, 255});
    // Only `spare` is written. `front` stays untouched and is expected to read as zeros, which is
    // what `spare` must show after the swap.
    ASSERT_TRUE(queue_.write_texture({.texture = spare}, bytes_of(green), {}, {2, 2, 1}));
    // Copied before the swap and not passed to it, this handle stands for one a user already
    // holds. It must show the new storage without being handed out again.
    const auto handed_out = front;
    ASSERT_TRUE(swap_storage(front, spare));
    EXPECT_EQ(pixel_at(read(handed_out), 2, 1, 1), (Pixel{0, 255, 0, 255}));
    EXPECT_EQ(pixel_at(read(spare), 2, 1, 1), (Pixel{0, 0, 0, 0}));

    auto larger = make_texture(TextureFormat::Rgba8Unorm, 4, 4, sampled);
    auto attachment = make_texture(TextureFormat::Rgba8Unorm, 2, 2);
    auto other_attachment = make_texture(TextureFormat::Rgba8Unorm, 2, 2);
    // Three refusals: a different size, textures usable as attachments, and an empty handle.
    EXPECT_FALSE(swap_storage(front, larger));
    EXPECT_FALSE(swap_storage(attachment, other_attachment));  // cached framebuffers hold their storage
    EXPECT_FALSE(swap_storage(front, Texture()));
}

TEST_F(InteropTest, QueueWritesAndReadsThatGlRefusesOrThatLieOutsideAreErrors) {
    auto buffer = device_.create_buffer(
        {.label = "mapped", .size = 64, .usage = BufferUsage::MapWrite | BufferUsage::CopyDst | BufferUsage::CopySrc});
    ASSERT_TRUE(buffer);
    auto texture = make_texture(TextureFormat::Rgba8Unorm, 4, 4);
    // 64 bytes fill the buffer exactly and also one whole 4 × 4 RGBA8 level, so the offset, origin
    // or level chosen in a case is what puts it out of bounds.
    std::vector<std::byte> bytes(64);
    struct Case {
        std::string name;
        // Wrapping the call lets operations with different result types share one table; only
        // success or the error is passed on.
        std::function<AppResult<void>()> run;
        std::string message_part;
    };
    // The sums behind the refusals: 32 + 64 = 96 and 60 + 8 = 68 both exceed 64 bytes, and origin
    // 2 plus width 4 reaches column 6 of 4.
    const Case cases[] = {
        {"buffer write past the end", [&] { return queue_.write_buffer(*buffer, 32, bytes); }, "outside buffer"},
        {"texture write past the level",
         [&] {
             return queue_.write_texture({.texture = texture, .origin = {2, 0, 0}}, bytes, {}, {4, 4, 1});
         },
         "does not fit"},
        {"texture write to a missing level",
         [&] {
             return queue_.write_texture({.texture = texture, .mip_level = 1}, bytes, {}, {1, 1, 1});
         },
         "does not fit"},
        {"buffer read past the end",
         [&]() -> AppResult<void> {
             auto read = device_.read_buffer(*buffer, 60, 8);
             if (!read) return std::unexpected(read.error());
             return {};
         },
         "outside buffer"},
        {"buffer write while mapped (GL refuses)",
         [&]() -> AppResult<void> {
             // If mapping itself fails, its own error is returned and the message check below
             // reports it.
             auto mapped = buffer->map(MapMode::Write);
             if (!mapped) return std::unexpected(mapped.error());
             // These 16 bytes lie within the buffer, so the bounds check passes and the refusal
             // comes from GL: 0x502 is GL_INVALID_OPERATION, raised for writing to a mapped
             // buffer.
             auto written = queue_.write_buffer(*buffer, 0, std::span(bytes).first(16));
             // Unmapped before returning, since the write after the loop uses the same buffer and
             // would be refused as well.
             static_cast<void>(buffer->unmap());
             return written;
         },
         "GL error 0x502"},
    };
    for (const auto& c : cases) {
        auto result = c.run();
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().message().find(c.message_part), std::string::npos)
            << c.name << ": " << result.error().message();
    }
    // The same writes within bounds and unmapped go through.
    EXPECT_TRUE(queue_.write_buffer(*buffer, 48, std::span(bytes).first(16)));
    // Origin 2 plus size 2 ends exactly at the edge. The region needs 16 bytes and the span has
    // 64; a span longer than needed is accepted.
    EXPECT_TRUE(queue_.write_texture({.texture = texture, .origin = {2, 2, 0}}, bytes, {}, {2, 2, 1}));
}

TEST_F(InteropTest, SubmitTakesEachCommandBufferOnceAndOnlyOnItsOwnDevice) {
    auto encoder = device_.create_command_encoder("once");
    ASSERT_TRUE(encoder);
    auto commands = encoder->finish();
    ASSERT_TRUE(commands);
    // Taken before the move below, this second handle refers to the same recording. Submitting it
    // must fail, so "submitted" has to belong to the recording and not to the handle.
    auto copy = *commands;
    ASSERT_TRUE(queue_.submit({std::move(*commands)}));
    auto again = queue_.submit({copy});
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("already submitted"), std::string::npos) << again.error().message();

    // In the same share group as the test's device, so the refusal shows that sharing objects is
    // not enough for a submit.
    auto other = device_.create_shared_device("other");
    ASSERT_TRUE(other);
    auto foreign = device_.create_command_encoder("foreign");
    ASSERT_TRUE(foreign);
    auto foreign_commands = foreign->finish();
    ASSERT_TRUE(foreign_commands);
    ASSERT_TRUE(other->attach());
    // Passed without std::move, so `foreign_commands` is still there for the submit on its own
    // queue below.
    auto refused = other->queue().submit({*foreign_commands});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("was encoded on device \"test device\""), std::string::npos)
        << refused.error().message();
    // Refused before anything happened: it still goes to its own queue.
    EXPECT_TRUE(queue_.submit({std::move(*foreign_commands)}));
}

}  // namespace
}  // namespace shared_lib::gpu::testing
