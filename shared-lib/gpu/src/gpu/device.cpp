// Instance, adapter, device and queue.

#include <algorithm>
#include <mutex>

#include "gpu/objects.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gpu {

using detail::gpu_error;

namespace {

// Matches whole space-separated words, because one extension name can be the start of another.
// Looking for EGL_KHR_image in "EGL_KHR_image_base EGL_KHR_image", the hit at 0 is followed by '_'
// and is skipped; the hit at 19 has a space before it and ends at the string's size, 32, so it
// counts.
bool has_extension(const char* list, std::string_view name) {
    // eglQueryString gives null when it fails, for instance where client extensions are not
    // supported, and that reads as "extension absent".
    if (list == nullptr) return false;
    std::string_view all(list);
    std::size_t pos = 0;
    while ((pos = all.find(name, pos)) != std::string_view::npos) {
        bool starts = pos == 0 || all[pos - 1] == ' ';
        // The size comparison comes first so that a match at the very end never indexes past the
        // view.
        bool ends = pos + name.size() == all.size() || all[pos + name.size()] == ' ';
        if (starts && ends) return true;
        pos += name.size();
    }
    return false;
}

// The value starts at 0 because a failed GL query leaves it untouched, so a limit the driver does
// not know reads as 0. Needs a current context, as do the two getters below.
GLint get_int(GLenum name) {
    GLint v = 0;
    glGetIntegerv(name, &v);
    return v;
}
// For limits that GL keeps per axis; the index picks x, y or z as 0, 1 or 2.
GLint get_int(GLenum name, GLuint index) {
    GLint v = 0;
    glGetIntegeri_v(name, index, &v);
    return v;
}
// Block sizes may exceed what a 32-bit GLint holds, so they are queried in 64 bits.
GLint64 get_int64(GLenum name) {
    GLint64 v = 0;
    glGetInteger64v(name, &v);
    return v;
}

// Temporarily current probe context; the thread's previous context comes back after.
class ProbeContext {
public:
    // Keeps a reference to the group, which must therefore outlive the probe. The thread's current
    // core is taken here, before begin() changes the context, so that the destructor knows what to
    // restore.
    explicit ProbeContext(const detail::ShareGroup& group) : group_(group), previous_(detail::current_core()) {}
    AppResult<void> begin() {
        auto context = group_.create_context();
        if (!context) return std::unexpected(context.error());
        // Stored before the context is made current, so the destructor destroys it even when the
        // next step fails.
        context_ = *context;
        // Made current without a draw or read surface, since the probe only queries GL state and
        // draws nothing.
        if (eglMakeCurrent(group_.display, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) != EGL_TRUE) {
            return std::unexpected(
                gpu_error(fmt::format("Failed to make an OpenGL context current (EGL error 0x{:x})", eglGetError())));
        }
        return {};
    }
    ~ProbeContext() {
        // No context means begin() was not called or could not create one, so the thread's current
        // context was never changed and nothing needs restoring.
        if (context_ == EGL_NO_CONTEXT) return;
        // Released first, because EGL puts off destroying a context for as long as it is current
        // on a thread.
        eglMakeCurrent(group_.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(group_.display, context_);
        // The probe switches contexts through EGL directly, without going through
        // set_current_core(), so the recorded core is cleared before the previous one, if there
        // was one, is made current again.
        detail::set_current_core(nullptr);
        if (previous_) previous_->make_current_unchecked();
    }

private:
    const detail::ShareGroup& group_;
    std::shared_ptr<detail::ContextCore> previous_;
    EGLContext context_ = EGL_NO_CONTEXT;
};

// Treats each limit as a maximum: a request equal to the offer passes, so 4096 against 4096 is
// fine while 8192 against 4096 becomes an error naming both numbers. Both arguments must have the
// same type for T to be deduced.
template <typename T>
AppResult<void> check_limit(std::string_view name, T requested, T offered) {
    if (requested <= offered) return {};
    return std::unexpected(gpu_error(
        fmt::format("Failed to create device: limit {} of {} exceeds the adapter's {}", name, requested, offered)));
}

// Builds the state shared by request_device() and create_shared_device(): a new context from the
// adapter's share group, wrapped in a core that the device holds. It does not claim the core for
// any thread; that is left to the caller. Features and limits are stored as passed, so callers
// check them first.
AppResult<std::shared_ptr<detail::DeviceState>> make_device(const std::shared_ptr<detail::AdapterState>& adapter,
                                                            std::string label, Features features,
                                                            const Limits& limits) {
    auto context = adapter->group->create_context();
    if (!context) return std::unexpected(context.error());
    auto core = std::make_shared<detail::ContextCore>();
    core->group = adapter->group;
    core->context = *context;
    // The core gets a copy of the label, which must happen before the device state moves the
    // string away below.
    core->label = label;
    auto device = std::make_shared<detail::DeviceState>();
    device->core = std::move(core);
    device->adapter = adapter;
    device->label = std::move(label);
    device->features = features;
    device->limits = limits;
    return device;
}

}  // namespace

// ---- Instance ----

AppResult<Instance> Instance::create(const InstanceDescriptor& descriptor) {
    // The share group is filled in step by step: platform, display, config and last the root
    // context. Devices made from this instance's adapters all point back to this one group.
    auto group = std::make_shared<detail::ShareGroup>();
    group->platform = descriptor.platform;
    // Client extensions belong to EGL itself rather than to a display, so they can be asked for
    // before one exists. They decide whether the platform display calls below may be used.
    const char* client_extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!has_extension(client_extensions, "EGL_EXT_platform_base")) {
        return std::unexpected(gpu_error("EGL lacks EGL_EXT_platform_base; no GPU instance can be made"));
    }
    if (descriptor.platform == Platform::Surfaceless) {
        if (!has_extension(client_extensions, "EGL_MESA_platform_surfaceless")) {
            return std::unexpected(gpu_error("EGL lacks EGL_MESA_platform_surfaceless; no headless GPU instance"));
        }
        group->display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    } else {
        // An empty display name is passed on as null, which makes Xlib fall back to the DISPLAY
        // environment variable; the error text below names it the same way.
        const char* name = descriptor.x11_display.empty() ? nullptr : descriptor.x11_display.c_str();
        group->x_display = detail::open_x_display(name);
        if (group->x_display == nullptr) {
            return std::unexpected(
                gpu_error(fmt::format("Failed to open X display \"{}\"", name != nullptr ? name : "$DISPLAY")));
        }
        group->display = eglGetPlatformDisplayEXT(EGL_PLATFORM_X11_KHR, group->x_display, nullptr);
    }
    if (group->display == EGL_NO_DISPLAY) {
        return std::unexpected(
            gpu_error(fmt::format("Failed to get an EGL display (EGL error 0x{:x})", eglGetError())));
    }
    EGLint major = 0;
    EGLint minor = 0;
    // Until this succeeds the display has no usable configs, extension string or contexts, so
    // everything that queries the display comes after it.
    if (eglInitialize(group->display, &major, &minor) != EGL_TRUE) {
        return std::unexpected(gpu_error(fmt::format("Failed to initialise EGL (EGL error 0x{:x})", eglGetError())));
    }
    // EGL's default API is OpenGL ES. Desktop OpenGL has to be bound before the root context is
    // created below, or the context would be of the wrong kind. The binding is per thread.
    if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
        return std::unexpected(gpu_error("EGL cannot bind the OpenGL API"));
    }
    if (descriptor.platform == Platform::X11) {
        // Asks for a config that can back a window and render desktop OpenGL with at least 8 bits
        // each of red, green and blue. Alpha and depth are not requested.
        const EGLint attributes[] = {EGL_SURFACE_TYPE,
                                     EGL_WINDOW_BIT,
                                     EGL_RENDERABLE_TYPE,
                                     EGL_OPENGL_BIT,
                                     EGL_RED_SIZE,
                                     8,
                                     EGL_GREEN_SIZE,
                                     8,
                                     EGL_BLUE_SIZE,
                                     8,
                                     EGL_NONE};
        EGLint count = 0;
        // eglChooseConfig also returns EGL_TRUE when nothing matches, so the count has to be
        // tested as well. At most one config is taken, the first in EGL's sort order.
        if (eglChooseConfig(group->display, attributes, &group->config, 1, &count) != EGL_TRUE || count == 0) {
            return std::unexpected(gpu_error("No EGL configuration renders OpenGL into X11 windows"));
        }
    } else if (!has_extension(eglQueryString(group->display, EGL_EXTENSIONS), "EGL_KHR_no_config_context")) {
        // The surfaceless path chooses no config, so its contexts have to be created without one,
        // which takes this display extension.
        return std::unexpected(gpu_error("EGL lacks EGL_KHR_no_config_context; no headless GPU instance"));
    }
    // Created last because create_context() takes no arguments and has only the group's own fields
    // to go by, so display and config must be set by now.
    auto root = group->create_context();
    if (!root) return std::unexpected(root.error());
    group->root = *root;
    logging::debug(kLogTarget, "EGL {}.{} display ready ({})", major, minor,
                   descriptor.platform == Platform::X11 ? "x11" : "surfaceless");
    auto state = std::make_shared<detail::InstanceState>();
    state->group = std::move(group);
    return Instance(std::move(state));
}

Platform Instance::platform() const { return state_->group->platform; }

// The second handle is null because an instance stands for no single context;
// Device::native_handles() fills in both.
NativeHandles Instance::native_handles() const { return {state_->group->display, nullptr}; }

AppResult<Adapter> Instance::request_adapter(const RequestAdapterOptions& options) const {
    const auto& group = state_->group;
    // A null surface means the caller has no preference. Otherwise the test is simply that the
    // surface was made from this same instance's share group.
    if (options.compatible_surface != nullptr && detail::state_of(*options.compatible_surface)->group != group) {
        return std::unexpected(
            gpu_error("Failed to find an appropriate adapter: the surface belongs to another instance"));
    }
    // GL strings and limits can only be read with a context current, and the calling thread may
    // have none or another device's. The probe lives until this function returns, so the queries
    // below all run on it, and the early return on failure cleans up through its destructor as
    // well.
    ProbeContext probe(*group);
    if (auto begun = probe.begin(); !begun) return std::unexpected(begun.error());

    auto adapter = std::make_shared<detail::AdapterState>();
    adapter->group = group;
    // glGetString returns null on an error, which becomes an empty string here, as building a
    // std::string from null is undefined.
    auto text = [](GLenum name) {
        const auto* s = glGetString(name);
        return s != nullptr ? std::string(reinterpret_cast<const char*>(s)) : std::string();
    };
    adapter->info = {text(GL_RENDERER), text(GL_VERSION), text(GL_VENDOR)};
    // Set on the share group rather than the adapter, so it applies to all devices of the
    // instance. llvmpipe is Mesa's software rasteriser, recognised by its renderer string.
    group->copies_wait_for_draws = adapter->info.name.find("llvmpipe") != std::string::npos;

    GLint timestamp_bits = 0;
    // A counter width of 0 bits is GL's way of saying that it has no usable timestamp counter, so
    // the feature is then left out.
    glGetQueryiv(GL_TIMESTAMP, GL_QUERY_COUNTER_BITS, &timestamp_bits);
    Features features = Features::Bgra8UnormStorage;
    if (timestamp_bits > 0) features = features | Features::TimestampQuery;
    if (epoxy_has_gl_extension("GL_AMD_gpu_shader_half_float")) features = features | Features::ShaderF16;
    adapter->features = features;

    // Groups × bindings must fit every GL binding space.
    auto spaces = std::min({get_int(GL_MAX_UNIFORM_BUFFER_BINDINGS), get_int(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS),
                            get_int(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS), get_int(GL_MAX_IMAGE_UNITS)});
    Limits& l = adapter->limits;
    l.max_texture_dimension_2d = static_cast<std::uint32_t>(get_int(GL_MAX_TEXTURE_SIZE));
    l.max_bindings_per_bind_group = detail::kBindingsPerGroup;
    // Each group takes up a fixed run of kBindingsPerGroup slots, so the smallest binding space
    // sets how many groups fit. Were that constant 16 and the smallest space 36, the division
    // would give 2 groups, with 4 slots left over. kMaxGroups caps the result.
    l.max_bind_groups =
        std::min<std::uint32_t>(detail::kMaxGroups, static_cast<std::uint32_t>(spaces) / detail::kBindingsPerGroup);
    l.max_sampled_textures_per_shader_stage = static_cast<std::uint32_t>(get_int(GL_MAX_TEXTURE_IMAGE_UNITS));
    // The per-stage storage buffer, storage texture and uniform buffer limits are taken from the
    // fragment stage.
    l.max_storage_buffers_per_shader_stage = static_cast<std::uint32_t>(get_int(GL_MAX_FRAGMENT_SHADER_STORAGE_BLOCKS));
    l.max_storage_textures_per_shader_stage = static_cast<std::uint32_t>(get_int(GL_MAX_FRAGMENT_IMAGE_UNIFORMS));
    l.max_uniform_buffers_per_shader_stage = static_cast<std::uint32_t>(get_int(GL_MAX_FRAGMENT_UNIFORM_BLOCKS));
    l.max_uniform_buffer_binding_size = static_cast<std::uint64_t>(get_int64(GL_MAX_UNIFORM_BLOCK_SIZE));
    l.max_storage_buffer_binding_size = static_cast<std::uint64_t>(get_int64(GL_MAX_SHADER_STORAGE_BLOCK_SIZE));
    // GL has no buffer size limit to query; this is the layer's own bound.
    l.max_buffer_size = std::uint64_t{1} << 30;
    // Capped at 16 even where the driver offers more binding points.
    l.max_vertex_buffers =
        std::min<std::uint32_t>(16, static_cast<std::uint32_t>(get_int(GL_MAX_VERTEX_ATTRIB_BINDINGS)));
    l.max_vertex_attributes = static_cast<std::uint32_t>(get_int(GL_MAX_VERTEX_ATTRIBS));
    l.max_compute_invocations_per_workgroup =
        static_cast<std::uint32_t>(get_int(GL_MAX_COMPUTE_WORK_GROUP_INVOCATIONS));
    l.max_compute_workgroup_size_x = static_cast<std::uint32_t>(get_int(GL_MAX_COMPUTE_WORK_GROUP_SIZE, 0));
    l.max_compute_workgroup_size_y = static_cast<std::uint32_t>(get_int(GL_MAX_COMPUTE_WORK_GROUP_SIZE, 1));
    l.max_compute_workgroup_size_z = static_cast<std::uint32_t>(get_int(GL_MAX_COMPUTE_WORK_GROUP_SIZE, 2));
    // GL reports a separate count for each axis, but there is a single limit here, so the smallest
    // of the three is used; a dispatch within it fits on any axis.
    l.max_compute_workgroups_per_dimension = static_cast<std::uint32_t>(
        std::min({get_int(GL_MAX_COMPUTE_WORK_GROUP_COUNT, 0), get_int(GL_MAX_COMPUTE_WORK_GROUP_COUNT, 1),
                  get_int(GL_MAX_COMPUTE_WORK_GROUP_COUNT, 2)}));
    logging::debug(kLogTarget, "adapter {} ({})", adapter->info.name, adapter->info.driver);
    return detail::Access::make<Adapter>(std::move(adapter));
}

// ---- Adapter ----

const AdapterInfo& Adapter::get_info() const { return state_->info; }
Features Adapter::features() const { return state_->features; }
const Limits& Adapter::limits() const { return state_->limits; }

AppResult<Device> Adapter::request_device(const DeviceDescriptor& descriptor) const {
    // Bits that are asked for but not offered. Required 0b101 against offered 0b001 leaves 0b100,
    // and that mask goes into the error message.
    auto missing =
        static_cast<std::uint32_t>(descriptor.required_features) & ~static_cast<std::uint32_t>(state_->features);
    if (missing != 0) {
        return std::unexpected(gpu_error(
            fmt::format("Failed to create device: features 0x{:x} are not supported by the adapter", missing)));
    }
    const Limits& r = descriptor.required_limits;
    const Limits& a = state_->limits;
    // The whole list of checks runs before the loop starts; the loop then reports the first
    // failure in list order, so a request over several limits names just one.
    for (auto check :
         {check_limit("maxTextureDimension2D", r.max_texture_dimension_2d, a.max_texture_dimension_2d),
          check_limit("maxBindGroups", r.max_bind_groups, a.max_bind_groups),
          check_limit("maxBindingsPerBindGroup", r.max_bindings_per_bind_group, a.max_bindings_per_bind_group),
          check_limit("maxUniformBufferBindingSize", r.max_uniform_buffer_binding_size,
                      a.max_uniform_buffer_binding_size),
          check_limit("maxStorageBufferBindingSize", r.max_storage_buffer_binding_size,
                      a.max_storage_buffer_binding_size),
          check_limit("maxBufferSize", r.max_buffer_size, a.max_buffer_size),
          check_limit("maxVertexBuffers", r.max_vertex_buffers, a.max_vertex_buffers),
          check_limit("maxVertexAttributes", r.max_vertex_attributes, a.max_vertex_attributes),
          check_limit("maxComputeInvocationsPerWorkgroup", r.max_compute_invocations_per_workgroup,
                      a.max_compute_invocations_per_workgroup),
          check_limit("maxComputeWorkgroupsPerDimension", r.max_compute_workgroups_per_dimension,
                      a.max_compute_workgroups_per_dimension)}) {
        if (!check) return std::unexpected(check.error());
    }
    // The device keeps the requested limits, not the adapter's larger ones, so Device::limits()
    // returns what was asked for.
    auto device = make_device(state_, descriptor.label, descriptor.required_features, r);
    if (!device) return std::unexpected(device.error());
    // Claimed straight away, so the caller gets a device whose core is already claimed. If that
    // fails, the new device is dropped and the error returned.
    if (auto claimed = (*device)->core->claim(); !claimed) return std::unexpected(claimed.error());
    return detail::Access::make<Device>(std::move(*device));
}

// ---- Device ----

const std::string& Device::label() const { return state_->label; }
Features Device::features() const { return state_->features; }
const Limits& Device::limits() const { return state_->limits; }
const AdapterInfo& Device::adapter_info() const { return state_->adapter->info; }

// Makes a sibling device with the same adapter, features and limits, and so in the same share
// group, but with its own context. Unlike request_device() it does not claim the core, so attach()
// has to be called for that.
AppResult<Device> Device::create_shared_device(const std::string& label) const {
    auto device = make_device(state_->adapter, label, state_->features, state_->limits);
    if (!device) return std::unexpected(device.error());
    return detail::Access::make<Device>(std::move(*device));
}

AppResult<void> Device::attach() const { return state_->core->claim(); }
AppResult<void> Device::detach() const { return state_->core->release(); }

std::optional<std::thread::id> Device::owner_thread() const {
    // The owner can be changed from another thread, so it is copied out under the mutex. The
    // result is a snapshot that may be out of date once the lock is gone.
    std::lock_guard lock(state_->core->owner_mutex);
    return state_->core->owner;
}

NativeHandles Device::native_handles() const { return {state_->core->group->display, state_->core->context}; }

namespace {

// One mip level of `texture` into `out`, which the caller sized to the level.
AppResult<void> read_level(const Texture& texture, std::uint32_t mip_level, std::span<std::byte> out) {
    // The texture may have been written from another context, so its pending writes are waited for
    // before any pixels are read.
    if (auto waited = detail::wait_for_writes(texture); !waited) return waited;
    const auto& info = detail::format_info(texture.format());
    // GL errors stay set until read. Clearing old ones first means that an error found after the
    // call belongs to this read.
    detail::clear_gl_errors();
    // With a pack buffer bound, GL would take the destination pointer as an offset into that
    // buffer instead of a memory address.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // Zero means rows are as long as the image is wide, which is the layout level_bytes() sizes
    // for.
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    // The span's size is passed along, so GL raises an error instead of writing past the end of
    // it.
    glGetTextureImage(detail::gl_name(texture), static_cast<GLint>(mip_level), info.transfer_format, info.transfer_type,
                      static_cast<GLsizei>(out.size()), out.data());
    if (auto error = glGetError(); error != GL_NO_ERROR) {
        return std::unexpected(
            gpu_error(fmt::format("Failed to read texture \"{}\" back (GL error 0x{:x})", texture.label(), error)));
    }
    return {};
}

// Dimensions halve at each level, rounding down, but never fall below 1. A 5x3 texture at level 1
// is 2x1, which takes 8 bytes at 4 bytes per texel; at level 3 it is 1x1.
std::size_t level_bytes(const Texture& texture, std::uint32_t mip_level) {
    auto width = std::max(1U, texture.width() >> mip_level);
    auto height = std::max(1U, texture.height() >> mip_level);
    return static_cast<std::size_t>(width) * height * detail::format_info(texture.format()).bytes;
}

// GL texture names mean something only within one share group; in another, the same number could
// be a different texture or none.
AppResult<void> check_same_group(const detail::DeviceState& device, const Texture& texture) {
    if (!texture) return std::unexpected(gpu_error("An empty texture handle"));
    if (detail::state_of(texture)->group != device.core->group) {
        return std::unexpected(gpu_error(fmt::format("Texture \"{}\" belongs to another share group than device \"{}\"",
                                                     texture.label(), device.label)));
    }
    return {};
}

}  // namespace

AppResult<std::vector<std::byte>> Device::read_texture(const Texture& texture, std::uint32_t mip_level) const {
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    // Checked before level_bytes(), which shifts by the level and expects one that exists. An
    // empty handle is caught first, as it has no level count to ask for.
    if (!texture || mip_level >= texture.mip_level_count())
        return std::unexpected(gpu_error("No such texture level to read"));
    if (auto same = check_same_group(*state_, texture); !same) return std::unexpected(same.error());
    std::vector<std::byte> pixels(level_bytes(texture, mip_level));
    if (auto read = read_level(texture, mip_level, pixels); !read) return std::unexpected(read.error());
    return pixels;
}

AppResult<void> Device::read_texture_into(const Texture& texture, std::span<std::byte> destination) const {
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    if (auto same = check_same_group(*state_, texture); !same) return same;
    // Reads level 0 and wants an exact size, neither smaller nor larger. A 640x480 r32float
    // texture needs 640 * 480 * 4 = 1228800 bytes.
    if (destination.size() != level_bytes(texture, 0)) {
        return std::unexpected(gpu_error(fmt::format(
            "Texture \"{}\" ({}x{} {}) needs {} bytes to read into, not {}", texture.label(), texture.width(),
            texture.height(), to_string(texture.format()), level_bytes(texture, 0), destination.size())));
    }
    return read_level(texture, 0, destination);
}

// False if either device handle is empty; otherwise compares the identity of the groups, not their
// contents.
bool Device::shares_group_with(const Device& other) const {
    return state_ && other.state_ && state_->core->group == other.state_->core->group;
}

AppResult<void> Device::copy_external_texture(const ExternalTexture& source,
                                              std::span<const Texture> destinations) const {
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    if (source.gl_name == 0 || source.width == 0 || source.height == 0) {
        return std::unexpected(gpu_error(
            fmt::format("Cannot copy external texture {} of {}x{}", source.gl_name, source.width, source.height)));
    }
    // All destinations are checked before the first copy, so one from a foreign group leaves the
    // others untouched.
    for (const auto& destination : destinations) {
        if (auto same = check_same_group(*state_, destination); !same) return same;
    }
    const GLenum source_target =
        source.target == ExternalTextureTarget::Rectangle ? GL_TEXTURE_RECTANGLE : GL_TEXTURE_2D;
    detail::clear_gl_errors();
    GLuint framebuffers[2] = {0, 0};
    GLenum failure = GL_NO_ERROR;
    for (const auto& destination : destinations) {
        // A smaller destination (a preview's) takes the whole frame scaled
        // down; any other the frame 1:1, clipped to its size. Never scaled
        // up: that would shade every pixel of a larger texture per frame.
        const bool smaller = destination.width() <= source.width && destination.height() <= source.height &&
                             (destination.width() < source.width || destination.height() < source.height);
        // The region read from the source. For a 1920x1080 source, a 960x540 destination counts as
        // smaller and reads all 1920x1080; a 1280x1440 one does not, and reads 1280x1080; a
        // 2560x1440 one reads 1920x1080 and keeps its remaining texels.
        const auto width = static_cast<GLsizei>(smaller ? source.width : std::min(source.width, destination.width()));
        const auto height =
            static_cast<GLsizei>(smaller ? source.height : std::min(source.height, destination.height()));
        // A texel copy where the formats allow it (both RGBA8, the usual
        // case): cheaper than a blit, which many drivers run as a draw.
        if (!smaller) {
            glCopyImageSubData(source.gl_name, source_target, 0, 0, 0, 0, detail::gl_name(destination), GL_TEXTURE_2D,
                               0, 0, 0, 0, width, height, 1);
            // Reading the error also clears it, so a refused copy falls through to the blit
            // without spoiling the blit's own check.
            if (glGetError() == GL_NO_ERROR) continue;
        }
        const auto to_width = smaller ? static_cast<GLsizei>(destination.width()) : width;
        const auto to_height = smaller ? static_cast<GLsizei>(destination.height()) : height;
        // Framebuffers are created on the first destination that needs a blit and then reused. The
        // source stays attached to the first; the second gets a new destination each time round.
        if (framebuffers[0] == 0) {
            glCreateFramebuffers(2, framebuffers);
            glNamedFramebufferTexture(framebuffers[0], GL_COLOR_ATTACHMENT0, source.gl_name, 0);
        }
        glNamedFramebufferTexture(framebuffers[1], GL_COLOR_ATTACHMENT0, detail::gl_name(destination), 0);
        if (glCheckNamedFramebufferStatus(framebuffers[0], GL_READ_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE ||
            glCheckNamedFramebufferStatus(framebuffers[1], GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            failure = GL_INVALID_FRAMEBUFFER_OPERATION;
            break;
        }
        // Linear filtering is for the scaled case; a 1:1 blit takes texels as they are.
        glBlitNamedFramebuffer(framebuffers[0], framebuffers[1], 0, 0, width, height, 0, 0, to_width, to_height,
                               GL_COLOR_BUFFER_BIT, smaller ? GL_LINEAR : GL_NEAREST);
        if (auto error = glGetError(); error != GL_NO_ERROR) {
            failure = error;
            break;
        }
    }
    // The error cases above break out of the loop rather than return, so that the framebuffers are
    // deleted on failure too.
    if (framebuffers[0] != 0) glDeleteFramebuffers(2, framebuffers);
    if (failure != GL_NO_ERROR) {
        return std::unexpected(gpu_error(fmt::format("Failed to copy external texture {} ({}x{}) (GL error 0x{:x})",
                                                     source.gl_name, source.width, source.height, failure)));
    }
    // After every copy, so that its signal means all destinations are complete.
    auto fence = detail::place_fence(state_->core->group);
    if (!fence) return std::unexpected(fence.error());
    // submit() records its fence on the textures, whereas here the fence is waited for before
    // returning, with a limit of one second.
    return detail::wait_fence(**fence, std::chrono::seconds(1), "copying an external texture");
}

AppResult<std::vector<std::byte>> Device::read_buffer(const Buffer& buffer, std::uint64_t offset,
                                                      std::optional<std::uint64_t> size) const {
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    if (!buffer) return std::unexpected(gpu_error("An empty buffer handle"));
    // Without a size, the read runs to the end of the buffer. The min keeps the unsigned
    // subtraction from wrapping: offset 300 in a 256-byte buffer gives length 0, and the range
    // check below then rejects it because 300 > 256.
    auto length = size.value_or(buffer.size() - std::min(offset, buffer.size()));
    if (offset + length > buffer.size()) {
        return std::unexpected(gpu_error(fmt::format("Read of {} bytes at {} is outside buffer \"{}\" of {} bytes",
                                                     length, offset, buffer.label(), buffer.size())));
    }
    if (buffer.mapped_range().data() != nullptr) {
        return std::unexpected(gpu_error(fmt::format("Buffer \"{}\" is mapped", buffer.label())));
    }
    std::vector<std::byte> bytes(length);
    // An empty read is still validated above but makes no GL call.
    if (length == 0) return bytes;
    detail::clear_gl_errors();
    // glGetNamedBufferSubData waits for the GPU's writes, like a mapped read.
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    glGetNamedBufferSubData(detail::gl_name(buffer), static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(length),
                            bytes.data());
    if (auto error = glGetError(); error != GL_NO_ERROR) {
        return std::unexpected(
            gpu_error(fmt::format("Failed to read buffer \"{}\" back (GL error 0x{:x})", buffer.label(), error)));
    }
    return bytes;
}

// ---- Queue ----

AppResult<void> Queue::write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) const {
    auto core = detail::enter(*device_);
    if (!core) return std::unexpected(core.error());
    if (!buffer) return std::unexpected(gpu_error("An empty buffer handle"));
    if (!has(buffer.usage(), BufferUsage::CopyDst)) {
        return std::unexpected(
            gpu_error(fmt::format("Buffer \"{}\" lacks the copy-destination usage", buffer.label())));
    }
    if (offset + data.size() > buffer.size()) {
        return std::unexpected(gpu_error(fmt::format("Write of {} bytes at {} is outside buffer \"{}\" of {} bytes",
                                                     data.size(), offset, buffer.label(), buffer.size())));
    }
    // Tested after the usage and range checks, so an empty write to a wrong buffer or offset is
    // still reported.
    if (data.empty()) return {};
    detail::clear_gl_errors();
    // GL copies the data before returning, so the caller may reuse or free it at once.
    glNamedBufferSubData(detail::gl_name(buffer), static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(data.size()),
                         data.data());
    if (auto error = glGetError(); error != GL_NO_ERROR) {
        return std::unexpected(gpu_error(fmt::format("Failed to write {} bytes into buffer \"{}\" (GL error 0x{:x})",
                                                     data.size(), buffer.label(), error)));
    }
    return {};
}

AppResult<void> Queue::write_texture(const ImageCopyTexture& destination, std::span<const std::byte> data,
                                     const ImageDataLayout& layout, Extent3d size) const {
    auto core = detail::enter(*device_);
    if (!core) return std::unexpected(core.error());
    const auto& texture = destination.texture;
    if (!texture) return std::unexpected(gpu_error("An empty texture handle"));
    if (!has(texture.usage(), TextureUsage::CopyDst)) {
        return std::unexpected(
            gpu_error(fmt::format("Texture \"{}\" lacks the copy-destination usage", texture.label())));
    }
    // Besides skipping useless work, this keeps size.height - 1 below from wrapping round at
    // height 0.
    if (size.width == 0 || size.height == 0) return {};
    const auto& info = detail::format_info(texture.format());
    // With no stride given, rows are taken to be tightly packed.
    auto row = layout.bytes_per_row.value_or(size.width * info.bytes);
    // The last row needs only its texels, not a full stride. For 3x2 texels of 4 bytes with a
    // stride of 16, that is 16 * 1 + 12 = 28 bytes, not 32.
    auto needed = layout.offset + static_cast<std::uint64_t>(row) * (size.height - 1) + size.width * info.bytes;
    auto level = texture.create_view({.base_mip_level = destination.mip_level}).size();
    // The stride must be a whole number of texels because GL takes the row length in texels, not
    // bytes.
    if (destination.mip_level >= texture.mip_level_count() || row % info.bytes != 0 || row < size.width * info.bytes ||
        needed > data.size() || destination.origin.x + size.width > level.width ||
        destination.origin.y + size.height > level.height) {
        return std::unexpected(gpu_error(fmt::format(
            "Texture write of {}x{} at ({}, {}) of level {} does not fit texture \"{}\" or its data", size.width,
            size.height, destination.origin.x, destination.origin.y, destination.mip_level, texture.label())));
    }
    detail::clear_gl_errors();
    // As with reads, a bound unpack buffer would turn the data pointer into an offset.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(row / info.bytes));
    glTextureSubImage2D(detail::gl_name(texture), static_cast<GLint>(destination.mip_level),
                        static_cast<GLint>(destination.origin.x), static_cast<GLint>(destination.origin.y),
                        static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height), info.transfer_format,
                        info.transfer_type, data.data() + layout.offset);
    // Fetched before the row length is reset, and the reset comes before the error return, so
    // later uploads on this context never inherit this stride.
    const GLenum error = glGetError();
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (error != GL_NO_ERROR) {
        return std::unexpected(
            gpu_error(fmt::format("Failed to write {}x{} texels into texture \"{}\" (GL error 0x{:x})", size.width,
                                  size.height, texture.label(), error)));
    }
    auto& written = device_->queue_written;
    const auto& state = detail::state_of(texture);
    // New pixels now for this device's own draws; other contexts wait for
    // the fence the next submit places.
    state->new_content();
    // The list holds weak pointers, so a pending write does not keep a texture alive. A texture
    // written several times between submits is listed once.
    if (std::none_of(written.begin(), written.end(), [&](const auto& w) { return w.lock() == state; })) {
        written.push_back(state);
    }
    return {};
}

// Replays no commands: it checks the buffers, marks them submitted, and puts a fence behind the GL
// work already issued so that textures written by it can be waited for.
AppResult<void> Queue::submit(std::vector<CommandBuffer> command_buffers) const {
    auto core = detail::enter(*device_);
    if (!core) return std::unexpected(core.error());
    // A separate pass before anything is marked, so a rejected buffer leaves the rest of the batch
    // unsubmitted.
    for (const auto& buffer : command_buffers) {
        const auto& state = detail::state_of(buffer);
        if (state->device != device_) {
            return std::unexpected(
                gpu_error(fmt::format("Command buffer \"{}\" was encoded on device \"{}\", not \"{}\"", state->label,
                                      state->device->label, device_->label)));
        }
        if (state->submitted) {
            return std::unexpected(gpu_error(fmt::format("Command buffer \"{}\" was already submitted", state->label)));
        }
    }
    // Earlier write_texture() calls count too, so a submit with no command buffers still places a
    // fence for them.
    bool writes = !device_->queue_written.empty();
    for (const auto& buffer : command_buffers) {
        detail::state_of(buffer)->submitted = true;
        writes = writes || !detail::state_of(buffer)->written.empty();
    }
    if (!writes) {
        // Nothing was written to a texture, so no one needs a fence; flushing is enough to get the
        // commands under way.
        glFlush();
        return {};
    }
    auto fence = detail::place_fence(device_->core->group);
    // On failure queue_written is left as it is, so the next submit covers those textures.
    if (!fence) return std::unexpected(fence.error());
    for (const auto& written : device_->queue_written) {
        // Textures destroyed since they were written are passed over. All the others share the one
        // fence, as it follows all of their writes.
        if (auto texture = written.lock()) texture->mark_written(*fence);
    }
    device_->queue_written.clear();
    for (const auto& buffer : command_buffers) {
        for (const auto& texture : detail::state_of(buffer)->written) texture->mark_written(*fence);
    }
    return {};
}

AppResult<void> Queue::wait_idle() const {
    auto core = detail::enter(*device_);
    if (!core) return std::unexpected(core.error());
    // Blocks the calling thread until the GPU has finished all commands issued so far on this
    // context.
    glFinish();
    return {};
}

}  // namespace shared_lib::gpu
