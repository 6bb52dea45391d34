// Window and headless presentation surfaces.

#include "gpu/objects.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gpu {

using detail::gpu_error;

namespace detail {

SurfaceState::~SurfaceState() {
    if (egl_surface == EGL_NO_SURFACE) return;
    if (!device) {
        eglDestroySurface(group->display, egl_surface);
        return;
    }
    // The core's draw surface belongs to the thread that owns the device. On
    // any other thread (or with no owner), the surface is handed to the core,
    // which lets it go on its owner's next entry: changing it from here would
    // race with that thread's make-current.
    auto& core = *device->core;
    bool owner_here = false;
    {
        std::lock_guard lock(core.owner_mutex);
        owner_here = core.owner == std::this_thread::get_id();
    }
    core.retire_surface(egl_surface);
    if (owner_here) core.drop_retired_surfaces();
}

}  // namespace detail

Surface Instance::create_headless_surface() const {
    auto state = std::make_shared<detail::SurfaceState>();
    state->group = state_->group;
    return detail::Access::make<Surface>(std::move(state));
}

AppResult<Surface> Instance::create_x11_surface(std::uint64_t window) const {
    if (state_->group->platform != Platform::X11) {
        return std::unexpected(gpu_error("A window surface needs an X11 GPU instance"));
    }
    if (window == 0) return std::unexpected(gpu_error("A window surface needs an X11 window"));
    auto state = std::make_shared<detail::SurfaceState>();
    state->group = state_->group;
    state->window = window;
    return detail::Access::make<Surface>(std::move(state));
}

SurfaceCapabilities Surface::get_capabilities(const Adapter& /*adapter*/) const {
    SurfaceCapabilities caps;
    caps.formats = {TextureFormat::Bgra8Unorm, TextureFormat::Rgba8Unorm};
    caps.present_modes =
        state_->window ? std::vector{PresentMode::Fifo, PresentMode::Immediate} : std::vector{PresentMode::Fifo};
    caps.alpha_modes = {CompositeAlphaMode::Opaque};
    caps.usages =
        TextureUsage::RenderAttachment | TextureUsage::CopySrc | TextureUsage::CopyDst | TextureUsage::TextureBinding;
    return caps;
}

AppResult<void> Surface::configure(const Device& device, const SurfaceConfiguration& c) {
    auto core = detail::enter(*detail::state_of(device));
    if (!core) return std::unexpected(core.error());
    auto& s = *state_;
    if ((*core)->group != s.group) return std::unexpected(gpu_error("The surface belongs to another GPU instance"));
    if (c.format != TextureFormat::Bgra8Unorm && c.format != TextureFormat::Rgba8Unorm) {
        return std::unexpected(gpu_error(fmt::format("A surface cannot be {}", to_string(c.format))));
    }
    if (!has(c.usage, TextureUsage::RenderAttachment)) {
        return std::unexpected(gpu_error("A surface's usage must include render attachment"));
    }
    if (s.device && s.device != detail::state_of(device)) {
        return std::unexpected(gpu_error("The surface is configured with another device"));
    }
    // A frame can also be copied in whole (a picture shown pixel for pixel).
    auto usage = c.usage | TextureUsage::RenderAttachment | TextureUsage::CopySrc | TextureUsage::CopyDst;
    auto current = device.create_texture(
        {.label = "surface texture", .size = {c.width, c.height, 1}, .format = c.format, .usage = usage});
    if (!current) return std::unexpected(current.error());
    // The two trade places at each present: the frame drawn becomes the
    // presented one, and the next is drawn into the other, so no frame is
    // copied on its way to being presented.
    auto presented = device.create_texture(
        {.label = "presented surface texture", .size = {c.width, c.height, 1}, .format = c.format, .usage = usage});
    if (!presented) return std::unexpected(presented.error());

    if (s.window && s.egl_surface == EGL_NO_SURFACE) {
        auto window = static_cast<unsigned long>(*s.window);  // an Xlib Window
        s.egl_surface = eglCreatePlatformWindowSurfaceEXT(s.group->display, s.group->config, &window, nullptr);
        if (s.egl_surface == EGL_NO_SURFACE) {
            return std::unexpected(gpu_error(fmt::format(
                "Failed to create an EGL surface on X11 window 0x{:x} (EGL error 0x{:x})", *s.window, eglGetError())));
        }
    }
    if (s.window) {
        (*core)->draw_surface = s.egl_surface;
        (*core)->make_current_unchecked();
        eglSwapInterval(s.group->display, c.present_mode == PresentMode::Fifo ? 1 : 0);
    }
    s.device = detail::state_of(device);
    s.configuration = c;
    s.current = std::move(*current);
    s.presented = std::move(*presented);
    return {};
}

std::optional<SurfaceConfiguration> Surface::configuration() const { return state_->configuration; }

AppResult<SurfaceTexture> Surface::get_current_texture() {
    if (!state_->configuration) return std::unexpected(gpu_error("Failed to acquire next swap chain texture"));
    return SurfaceTexture(state_->current, state_);
}

bool Surface::is_headless() const { return !state_->window.has_value(); }
std::uint64_t Surface::presented_frames() const { return state_->frames; }

AppResult<std::vector<std::byte>> Surface::read_presented_frame() const {
    if (!state_->device || state_->frames == 0) return std::unexpected(gpu_error("The surface has presented no frame"));
    return detail::Access::make<Device>(state_->device).read_texture(state_->presented);
}

AppResult<void> SurfaceTexture::present() {
    auto& s = *surface_;
    if (!s.device) return std::unexpected(gpu_error("The surface is not configured"));
    auto core = detail::enter(*s.device);
    if (!core) return std::unexpected(core.error());
    auto w = static_cast<GLsizei>(texture.width());
    auto h = static_cast<GLsizei>(texture.height());
    if (texture == s.current) {
        std::swap(s.current, s.presented);
    } else {
        // A frame taken before the last present (or configuration) is the
        // surface's no longer: it is copied.
        glCopyImageSubData(detail::gl_name(texture), GL_TEXTURE_2D, 0, 0, 0, 0, detail::gl_name(s.presented),
                           GL_TEXTURE_2D, 0, 0, 0, 0, std::min<GLsizei>(w, static_cast<GLsizei>(s.presented.width())),
                           std::min<GLsizei>(h, static_cast<GLsizei>(s.presented.height())), 1);
    }
    if (s.window) {
        auto& c = **core;
        if (c.draw_surface != s.egl_surface || eglGetCurrentSurface(EGL_DRAW) != s.egl_surface) {
            c.draw_surface = s.egl_surface;
            c.make_current_unchecked();
        }
        auto view = texture.create_view();
        GLuint source = c.framebuffer_for({{&view, GL_COLOR_ATTACHMENT0}});
        if (source == 0) return std::unexpected(gpu_error("The surface texture cannot be read for presenting"));
        // Blits obey the scissor test and the colour mask.
        c.state.enable(GL_SCISSOR_TEST, false);
        c.state.color_mask(0xF);
        // The window's row 0 is its bottom row; the texture's is its top.
        glBlitNamedFramebuffer(source, 0, 0, 0, w, h, 0, h, w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        if (eglSwapBuffers(s.group->display, s.egl_surface) != EGL_TRUE) {
            return std::unexpected(
                gpu_error(fmt::format("Failed to present to the window (EGL error 0x{:x})", eglGetError())));
        }
        // Presented means on the server: other clients (the compositor, a
        // screen capture) see the frame once this returns.
        detail::sync_x_display(s.group->x_display);
    } else {
        glFlush();
    }
    ++s.frames;
    return {};
}

}  // namespace shared_lib::gpu
