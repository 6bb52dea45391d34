#include <optional>
#include <string>
#include <thread>

#include "gpu_fixture.hpp"
#include "shared_lib/gpu/surface.hpp"
#include "support/pinned_gl_driver.hpp"
#include "support/requirements.hpp"
#include "support/xvfb_server.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace shared_lib::gpu::testing {
namespace {

// Clears the top half of `texture` to `top` and the bottom half to `bottom`.
void paint_halves(Device& device, const Texture& texture, Color top, Color bottom) {
    auto encoder = device.create_command_encoder("halves");
    ASSERT_TRUE(encoder);
    auto half = device.create_texture({.label = "half",
                                       .size = {texture.width(), texture.height() / 2, 1},
                                       .format = texture.format(),
                                       .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    ASSERT_TRUE(half);
    for (auto [color, y] : {std::pair{top, 0U}, std::pair{bottom, texture.height() / 2}}) {
        encoder->begin_render_pass({.color_attachments = {RenderPassColorAttachment{.view = half->create_view(),
                                                                                    .ops = {.clear_value = color}}}});
        encoder->copy_texture_to_texture({.texture = *half}, {.texture = texture, .origin = {0, y, 0}},
                                         {texture.width(), texture.height() / 2, 1});
    }
    auto commands = encoder->finish();
    ASSERT_TRUE(commands) << commands.error().message();
    ASSERT_TRUE(device.queue().submit({std::move(*commands)}));
}

using HeadlessSurfaceTest = GpuTest;

TEST_F(HeadlessSurfaceTest, PresentedFrameReadsBack) {
    auto surface = instance_->create_headless_surface();
    EXPECT_TRUE(surface.is_headless());
    auto before = surface.get_current_texture();
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message(), "Failed to acquire next swap chain texture");

    auto caps = surface.get_capabilities(*adapter_);
    ASSERT_FALSE(caps.formats.empty());
    EXPECT_EQ(caps.formats[0], TextureFormat::Bgra8Unorm);
    ASSERT_FALSE(caps.present_modes.empty());
    ASSERT_FALSE(caps.alpha_modes.empty());
    ASSERT_TRUE(surface.configure(
        device_, {.usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc | TextureUsage::CopyDst,
                  .format = TextureFormat::Bgra8Unorm,
                  .width = 6,
                  .height = 4,
                  .present_mode = caps.present_modes[0],
                  .alpha_mode = caps.alpha_modes[0]}));
    auto frame = surface.get_current_texture();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->texture.size(), (Extent3d{6, 4, 1}));
    paint_halves(device_, frame->texture, {1, 0, 0, 1}, {0, 1, 0, 1});
    ASSERT_TRUE(frame->present());
    EXPECT_EQ(surface.presented_frames(), 1U);

    // The next frame drawn into the surface texture leaves the presented one alone.
    paint_halves(device_, surface.get_current_texture()->texture, {0, 0, 1, 1}, {0, 0, 1, 1});
    auto pixels = surface.read_presented_frame();
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixel_at(*pixels, 6, 0, 0), (Pixel{0, 0, 255, 255}));
    EXPECT_EQ(pixel_at(*pixels, 5, 3, 3), (Pixel{0, 255, 0, 255}));
}

TEST_F(HeadlessSurfaceTest, ConfigurationIsChecked) {
    auto surface = instance_->create_headless_surface();
    auto zero = surface.configure(device_, {.width = 0, .height = 0});
    ASSERT_FALSE(zero);
    EXPECT_NE(zero.error().message().find("a size of zero"), std::string::npos);
    auto depth = surface.configure(device_, {.format = TextureFormat::Depth32Float});
    ASSERT_FALSE(depth);
    EXPECT_EQ(depth.error().message(), "A surface cannot be depth32float");
    EXPECT_FALSE(instance_->create_x11_surface(42));  // a surfaceless instance has no windows
}

using test_support::XvfbServer;

// Configures the 16 × 16 surface, paints its halves and presents the frame.
void present_halves(Device& device, Surface& surface, Color top, Color bottom) {
    ASSERT_TRUE(surface.configure(
        device, {.usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc | TextureUsage::CopyDst,
                 .width = 16,
                 .height = 16}));
    auto frame = surface.get_current_texture();
    ASSERT_TRUE(frame);
    paint_halves(device, frame->texture, top, bottom);
    ASSERT_TRUE(frame->present());
    ASSERT_TRUE(device.queue().wait_idle());
}

// The RGB the X server shows at (x, y) of the window.
unsigned long shown(Display* display, Window window, int x, int y) {
    XSync(display, False);
    XImage* image = XGetImage(display, window, 0, 0, 16, 16, AllPlanes, ZPixmap);
    if (image == nullptr) return ~0UL;
    auto pixel = XGetPixel(image, x, y) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

TEST(WindowSurfaceTest, PresentsAFrameToAnX11Window) {
    setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
    // Servers started at the same moment by other tests can race for one
    // display number; the loser exits, and a new one is started.
    std::optional<XvfbServer> server;
    Display* x = nullptr;
    for (int attempt = 0; attempt < 5 && x == nullptr; ++attempt) {
        server.emplace();
        if (server->display().empty()) QUILLMOOR_MISSING(test_support::Component::X, "Xvfb could not be started");
        x = XOpenDisplay(server->display().c_str());
    }
    ASSERT_NE(x, nullptr) << "display " << server->display();
    Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 16, 16, 0, 0, 0);
    XMapWindow(x, window);
    XSync(x, False);
    {
        auto instance = Instance::create({.platform = Platform::X11, .x11_display = server->display()});
        ASSERT_TRUE(instance) << instance.error().message();
        // The instance terminates its display when it goes, which may unload
        // Mesa's driver before the leak check at exit.
        test_support::pin_loaded_gl_drivers();
        auto surface = instance->create_x11_surface(window);
        ASSERT_TRUE(surface);
        EXPECT_FALSE(surface->is_headless());
        auto adapter = instance->request_adapter({.compatible_surface = &*surface});
        ASSERT_TRUE(adapter);
        auto device = adapter->request_device({.label = "window device"});
        ASSERT_TRUE(device);
        present_halves(*device, *surface, {1, 0, 0, 1}, {0, 1, 0, 1});

        // What the X server shows: red on top, green below.
        EXPECT_EQ(shown(x, window, 3, 2), 0xFF0000UL);
        EXPECT_EQ(shown(x, window, 12, 13), 0x00FF00UL);

        auto pixels = surface->read_presented_frame();
        ASSERT_TRUE(pixels);
        EXPECT_EQ(pixel_at(*pixels, 16, 3, 2), (Pixel{0, 0, 255, 255}));

        // The surface's last handle goes on another thread: the window's EGL
        // surface is let go on the device's own thread, so a new surface can
        // take the window and present there.
        std::thread([gone = std::move(*surface)]() mutable { [[maybe_unused]] auto last = std::move(gone); }).join();
        auto again = instance->create_x11_surface(window);
        ASSERT_TRUE(again);
        present_halves(*device, *again, {0, 0, 1, 1}, {0, 0, 1, 1});
        EXPECT_EQ(shown(x, window, 3, 2), 0x0000FFUL);
    }
    XDestroyWindow(x, window);
    XCloseDisplay(x);
}

}  // namespace
}  // namespace shared_lib::gpu::testing
