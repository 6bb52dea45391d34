// EGL display, share group and per-thread GL contexts.

#include <algorithm>
#include <functional>

#include "gpu/objects.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gpu::detail {

namespace {

// Keeps GL contexts usable from one thread at a time and frees GL objects from whichever thread
// drops them. A thread claims a ContextCore, enters it before GL work and releases it so that
// another thread can claim it. Entering rejects other threads, restores the current context,
// deletes queued names and then drops stale binding caches. Contexts of one ShareGroup share its
// deletion queues and its generation counter, which links a release on one thread to the caches of
// another. Fences carry the order of GPU work between contexts. This weak pointer remembers the
// thread's core without keeping it alive.
thread_local std::weak_ptr<ContextCore> t_current;

// A hash, used only to tell threads apart in messages; ownership checks compare the real thread
// ids.
std::size_t thread_number(std::thread::id id) { return std::hash<std::thread::id>{}(id); }

void delete_name(PendingDelete::Kind kind, GLuint name) {
    switch (kind) {
        case PendingDelete::Kind::Buffer: glDeleteBuffers(1, &name); break;
        case PendingDelete::Kind::Texture: glDeleteTextures(1, &name); break;
        case PendingDelete::Kind::Sampler: glDeleteSamplers(1, &name); break;
        case PendingDelete::Kind::Query: glDeleteQueries(1, &name); break;
        case PendingDelete::Kind::Program: glDeleteProgram(name); break;
    }
}

}  // namespace

AppError gpu_error(std::string_view message) {
    return errors::application::create_graphics_error(ErrorCode::Error, message);
}

void clear_gl_errors() {
    // Bounded: a context that is lost keeps reporting an error.
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {}
}

// Goes through the group because the last owner may let go on a thread where no context of the
// group is current.
Fence::~Fence() { group->release_sync(sync); }

AppResult<std::shared_ptr<Fence>> place_fence(const std::shared_ptr<ShareGroup>& group) {
    GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (sync == nullptr)
        return std::unexpected(gpu_error(fmt::format("Failed to place a fence (GL error 0x{:x})", glGetError())));
    // A fence that is never flushed may never signal for another context.
    glFlush();
    auto fence = std::make_shared<Fence>();
    fence->group = group;
    fence->sync = sync;
    return fence;
}

// An already signalled fence and one that signals in time both count as success. The text in what
// completes "waiting for the GPU while ...", so pass a phrase such as "writing texture".
AppResult<void> wait_fence(const Fence& fence, std::chrono::nanoseconds timeout, std::string_view what) {
    const GLenum waited =
        glClientWaitSync(fence.sync, GL_SYNC_FLUSH_COMMANDS_BIT, static_cast<GLuint64>(timeout.count()));
    if (waited == GL_TIMEOUT_EXPIRED) {
        return std::unexpected(errors::application::create_graphics_error(
            ErrorCode::Timeout,
            fmt::format("Timed out after {} ms waiting for the GPU while {}",
                        std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(), what)));
    }
    if (waited == GL_WAIT_FAILED) {
        return std::unexpected(
            gpu_error(fmt::format("Failed to wait for the GPU while {} (GL error 0x{:x})", what, glGetError())));
    }
    return {};
}

void TextureState::new_content() {
    content = next_serial();
    // The observer runs with observer_mutex held, so a thread replacing it through
    // on_content_changed waits until the call returns. The content number is stored first, so the
    // observer already sees the new version.
    std::lock_guard lock(observer_mutex);
    if (observer) observer();
}

void TextureState::mark_written(std::shared_ptr<Fence> fence) {
    std::lock_guard lock(write_mutex);
    // Replacing the last reference to the old fence runs its destructor under write_mutex, and
    // that may lock the group's mutex. Code holding the group's mutex must therefore not take
    // write_mutex.
    last_write = std::move(fence);
}

std::shared_ptr<Fence> TextureState::pending_write() {
    std::lock_guard lock(write_mutex);
    return last_write;
}

AppResult<void> wait_for_writes(const Texture& texture) {
    auto& state = *state_of(texture);
    // The local reference keeps the fence alive while waiting without write_mutex, so a writer can
    // still store a newer fence. After a timeout the fence stays in place and the next read waits
    // again.
    auto fence = state.pending_write();
    if (!fence) return {};
    auto waited = wait_fence(*fence, std::chrono::seconds(1), fmt::format("writing texture \"{}\"", state.label));
    if (!waited) return waited;
    // Signalled for good: later reads need not wait (unless a newer write came).
    std::lock_guard lock(state.write_mutex);
    // If fence A was waited for and B was stored meanwhile, B differs from A and must stay, since
    // its write may still be running.
    if (state.last_write == fence) state.last_write.reset();
    return {};
}

void EncoderState::note_written(const Texture& texture) {
    const auto& state = state_of(texture);
    // Encoded commands run as they are encoded: the pixels are new now.
    state->new_content();
    // Two writes to one texture give it two new content numbers but a single entry here.
    if (std::find(written.begin(), written.end(), state) == written.end()) written.push_back(state);
}

std::shared_ptr<ContextCore> current_core() { return t_current.lock(); }
void set_current_core(const std::shared_ptr<ContextCore>& core) { t_current = core; }

std::uint64_t next_serial() {
    // One counter feeds both texture serials and content versions, so the two never share a number
    // by chance. The first value is 1.
    static std::atomic<std::uint64_t> serial{0};
    return ++serial;
}

ShareGroup::~ShareGroup() {
    if (root != EGL_NO_CONTEXT) eglDestroyContext(display, root);
    // The surfaceless display is one per process and may serve other
    // instances, so only a display of our own X connection is terminated.
    if (x_display != nullptr) {
        eglTerminate(display);
        close_x_display(x_display);
    }
}

AppResult<EGLContext> ShareGroup::create_context() const {
    const EGLint attributes[] = {
        EGL_CONTEXT_MAJOR_VERSION,           4,       EGL_CONTEXT_MINOR_VERSION, 5, EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    eglBindAPI(EGL_OPENGL_API);
    // With root still EGL_NO_CONTEXT the new context shares with nothing; later ones join root's
    // objects. The caller owns the result.
    EGLContext context = eglCreateContext(display, config != nullptr ? config : EGL_NO_CONFIG_KHR, root, attributes);
    if (context == EGL_NO_CONTEXT) {
        return std::unexpected(
            gpu_error(fmt::format("Failed to create an OpenGL 4.5 core context (EGL error 0x{:x})", eglGetError())));
    }
    return context;
}

void ShareGroup::release(PendingDelete::Kind kind, GLuint name) {
    if (name == 0) return;
    // GL may hand a deleted name out again. If buffer 7 is deleted and a new buffer becomes 7, a
    // cache that still says "7 is bound" would skip a needed bind. The new generation makes each
    // context forget its caches on its next enter.
    generation.fetch_add(1);
    auto core = current_core();
    if (core && core->group.get() == this && eglGetCurrentContext() == core->context) {
        delete_name(kind, name);
        return;
    }
    // No context of this group is current here, so the name waits until a thread enters one.
    std::lock_guard lock(mutex);
    pending.push_back({kind, name});
}

void ShareGroup::release_sync(GLsync sync) {
    if (sync == nullptr) return;
    auto core = current_core();
    if (core && core->group.get() == this && eglGetCurrentContext() == core->context) {
        glDeleteSync(sync);
        return;
    }
    std::lock_guard lock(mutex);
    pending_syncs.push_back(sync);
}

void ShareGroup::drain_pending() {
    std::vector<PendingDelete> now;
    std::vector<GLsync> syncs;
    {
        // Both lists are swapped out under the lock and deleted after it, so other threads can
        // queue names during the GL calls. A context of the group must be current.
        std::lock_guard lock(mutex);
        now.swap(pending);
        syncs.swap(pending_syncs);
    }
    for (const auto& p : now) delete_name(p.kind, p.name);
    for (auto sync : syncs) glDeleteSync(sync);
}

// Only queues, because the context may be current on another thread; the owner destroys the
// surface on its next enter or claim.
void ContextCore::retire_surface(EGLSurface surface) {
    std::lock_guard lock(retired_mutex);
    retired_surfaces.push_back(surface);
    has_retired = true;
}

void ContextCore::drop_retired_surfaces() {
    std::vector<EGLSurface> retired;
    {
        std::lock_guard lock(retired_mutex);
        retired.swap(retired_surfaces);
        has_retired = false;
    }
    for (auto surface : retired) {
        // The surface is detached before it is destroyed, and draw_surface is cleared so that no
        // later make-current uses a dead handle.
        if (draw_surface == surface) {
            draw_surface = EGL_NO_SURFACE;
            if (eglGetCurrentContext() == context) {
                eglMakeCurrent(group->display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
            }
        }
        eglDestroySurface(group->display, surface);
    }
}

ContextCore::~ContextCore() {
    auto me = std::this_thread::get_id();
    // Framebuffers and vertex arrays are not shared between contexts, so they can be deleted only
    // while this one is current. Otherwise they go with the context.
    if (owner == me && eglGetCurrentContext() == context) {
        for (auto& [key, fbo] : framebuffers) glDeleteFramebuffers(1, &fbo);
        if (vao != 0) glDeleteVertexArrays(1, &vao);
        eglMakeCurrent(group->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    // Nothing can be current with the context any more: the surfaces go now.
    for (auto surface : retired_surfaces) eglDestroySurface(group->display, surface);
    eglDestroyContext(group->display, context);
}

void ContextCore::make_current_unchecked() {
    // The bound API is per-thread EGL state and starts as OpenGL ES, so it is set again whenever a
    // context arrives on a thread.
    eglBindAPI(EGL_OPENGL_API);
    eglMakeCurrent(group->display, draw_surface, draw_surface, context);
    set_current_core(shared_from_this());
    // These settings belong to the context and survive a move between threads, so they are made
    // once.
    if (!initialised) {
        initialised = true;
        // Texture space with a top-left origin and depth 0..1, as the render
        // code is written for.
        glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
        glEnable(GL_FRAMEBUFFER_SRGB);
        // Rows are packed tightly: a row of 3 one-byte pixels takes 3 bytes, where GL's default
        // alignment of 4 would take 4.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Strip topologies restart at the largest index, as the render code expects.
        glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
        glCreateVertexArrays(1, &vao);
        state.bind_vertex_array(vao);
        seen_generation = group->generation.load();
    }
}

void ContextCore::sync_generation() {
    auto now = group->generation.load();
    if (now != seen_generation) {
        seen_generation = now;
        state.forget_buffers();
        state.forget_textures();
        element_buffer = 0;
    }
}

AppResult<void> ContextCore::enter() {
    auto me = std::this_thread::get_id();
    {
        std::lock_guard lock(owner_mutex);
        if (!owner) {
            return std::unexpected(gpu_error(fmt::format(
                "GPU device \"{}\" is not attached to any thread; attach it on the thread that uses it", label)));
        }
        if (*owner != me) {
            return std::unexpected(gpu_error(
                fmt::format("GPU device \"{}\" belongs to thread {} and cannot be used on thread {}; a GL context is "
                            "current on one thread only",
                            label, thread_number(*owner), thread_number(me))));
        }
    }
    // Comes before making current, so that a retired draw surface is not bound again.
    if (has_retired) drop_retired_surfaces();
    // Both are checked because other code on the thread can change the EGL context without
    // touching t_current.
    if (current_core().get() != this || eglGetCurrentContext() != context) make_current_unchecked();
    {
        // Never blocks on a busy queue; what is left waits for a later enter. The lock is dropped
        // before drain_pending, which takes the same mutex.
        std::unique_lock lock(group->mutex, std::try_to_lock);
        bool any = lock.owns_lock() && (!group->pending.empty() || !group->pending_syncs.empty());
        if (lock.owns_lock()) lock.unlock();
        if (any) group->drain_pending();
    }
    // Must follow the drain. A release raises the generation before it queues a name, so the names
    // just deleted are already counted here.
    sync_generation();
    return {};
}

AppResult<void> ContextCore::claim() {
    auto me = std::this_thread::get_id();
    {
        std::lock_guard lock(owner_mutex);
        if (owner && *owner != me) {
            return std::unexpected(gpu_error(fmt::format(
                "GPU device \"{}\" is attached to thread {}; detach it there before attaching it to thread {}", label,
                thread_number(*owner), thread_number(me))));
        }
        // Claiming again on the owning thread is allowed and simply makes the context current once
        // more.
        owner = me;
    }
    if (has_retired) drop_retired_surfaces();
    make_current_unchecked();
    return {};
}

AppResult<void> ContextCore::release() {
    if (auto entered = enter(); !entered) return entered;
    glFlush();
    eglMakeCurrent(group->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    // The thread keeps no EGL state once it lets go. GStreamer's streaming
    // threads borrow our contexts and end whenever their pool lets them go,
    // also while exit is unloading libEGL, which frees every thread's state
    // itself: a thread ending then would free its own a second time.
    eglReleaseThread();
    set_current_core(nullptr);
    std::lock_guard lock(owner_mutex);
    // Ownership ends last: until then another thread's claim fails, so it cannot try to bind a
    // context that is still current here.
    owner.reset();
    return {};
}

GLuint ContextCore::framebuffer_for(const std::vector<std::pair<const TextureView*, GLenum>>& attachments) {
    std::vector<std::uint64_t> key;
    for (const auto& [view, point] : attachments) {
        // The key uses the serial rather than the GL name, because names are reused after
        // deletion. Each attachment adds three numbers, so two attachments make a key of six, and
        // their order matters.
        key.push_back(state_of(view->texture())->serial);
        key.push_back(view->mip_level());
        key.push_back(point);
    }
    if (auto it = framebuffers.find(key); it != framebuffers.end()) return it->second;

    // Bounded: a framebuffer keeps its attachments' storage alive in GL.
    constexpr std::size_t kMaxFramebuffers = 32;
    // Eviction goes by age of creation, not by last use: the 33rd combination removes the first
    // one made, even if it was just used.
    if (framebuffer_order.size() >= kMaxFramebuffers) {
        auto oldest = framebuffers.find(framebuffer_order.front());
        glDeleteFramebuffers(1, &oldest->second);
        framebuffers.erase(oldest);
        framebuffer_order.erase(framebuffer_order.begin());
        state.forget_framebuffer();
    }
    GLuint fbo = 0;
    glCreateFramebuffers(1, &fbo);
    std::vector<GLenum> draw_buffers;
    for (const auto& [view, point] : attachments) {
        glNamedFramebufferTexture(fbo, point, gl_name(view->texture()), static_cast<GLint>(view->mip_level()));
        // Fragment output i writes to entry i of this list, so colour attachments keep the
        // caller's order and depth is left out.
        if (point != GL_DEPTH_ATTACHMENT) draw_buffers.push_back(point);
    }
    glNamedFramebufferDrawBuffers(fbo, static_cast<GLsizei>(draw_buffers.size()), draw_buffers.data());
    if (glCheckNamedFramebufferStatus(fbo, GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        glDeleteFramebuffers(1, &fbo);
        state.forget_framebuffer();
        // Zero means the combination is incomplete. It is not cached, so callers must check for it
        // before binding: name 0 is the default framebuffer.
        return 0;
    }
    framebuffers.emplace(key, fbo);
    // The map and the order list must change together, since eviction looks up the front key and
    // uses the result unchecked.
    framebuffer_order.push_back(key);
    return fbo;
}

AppResult<ContextCore*> enter(const DeviceState& device) {
    if (auto entered = device.core->enter(); !entered) return std::unexpected(entered.error());
    return device.core.get();
}

// Serves objects that know their group but not a device: whichever core of the group is current on
// this thread will do. The returned pointer is borrowed.
AppResult<ContextCore*> enter_group(const std::shared_ptr<ShareGroup>& group) {
    auto core = current_core();
    if (!core || core->group != group || eglGetCurrentContext() != core->context) {
        return std::unexpected(
            gpu_error(fmt::format("No GPU device of this object's share group is attached to thread {}",
                                  thread_number(std::this_thread::get_id()))));
    }
    if (auto entered = core->enter(); !entered) return std::unexpected(entered.error());
    return core.get();
}

}  // namespace shared_lib::gpu::detail
