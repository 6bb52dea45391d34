// Buffers, textures, samplers, query sets, bind groups and their layouts.

#include <algorithm>
#include <cstring>

#include "gpu/objects.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gpu {

using detail::gpu_error;

namespace detail {

// Creates GPU resources, checks them against limits and usages, and frees them through their share
// group. Each creation method enters the device's context first, so it fails on a thread the
// device is not attached to. It then validates the descriptor, fills a shared state object and
// wraps that in a handle. The destructors here hand GL names to the group, which also cleans up
// when creation fails halfway. Bind groups are resolved against their layout once, at creation,
// into checked ranges, samplers and views. Mapping a buffer needs a current context of the same
// group, but not the creating device.
BufferState::~BufferState() { group->release(PendingDelete::Kind::Buffer, name); }
TextureState::~TextureState() { group->release(PendingDelete::Kind::Texture, name); }
SamplerState::~SamplerState() { group->release(PendingDelete::Kind::Sampler, name); }
ProgramState::~ProgramState() { group->release(PendingDelete::Kind::Program, name); }
// Each query is a GL name of its own, so a set of 8 makes 8 releases.
QuerySetState::~QuerySetState() {
    for (auto q : queries) group->release(PendingDelete::Kind::Query, q);
}

// Returns a pointer into entries, valid only while the layout lives and its entries stay
// unchanged; null means the binding is not declared.
const BindGroupLayoutEntry* BindGroupLayoutState::find(std::uint32_t binding) const {
    for (const auto& e : entries) {
        if (e.binding == binding) return &e;
    }
    return nullptr;
}

}  // namespace detail

namespace {

GLenum gl_address(AddressMode mode) {
    switch (mode) {
        case AddressMode::ClampToEdge: return GL_CLAMP_TO_EDGE;
        case AddressMode::Repeat: return GL_REPEAT;
        case AddressMode::MirrorRepeat: return GL_MIRRORED_REPEAT;
    }
    // Reached only by a value outside the enumeration; clamping is the fallback.
    return GL_CLAMP_TO_EDGE;
}

std::string_view kind_name(BindingKind kind) {
    switch (kind) {
        case BindingKind::UniformBuffer: return "uniform buffer";
        case BindingKind::StorageBuffer: return "storage buffer";
        case BindingKind::ReadOnlyStorageBuffer: return "read-only storage buffer";
        case BindingKind::Sampler: return "sampler";
        case BindingKind::Texture: return "sampled texture";
        case BindingKind::StorageTexture: return "storage texture";
    }
    return "binding";
}

bool is_buffer_kind(BindingKind kind) {
    return kind == BindingKind::UniformBuffer || kind == BindingKind::StorageBuffer ||
           kind == BindingKind::ReadOnlyStorageBuffer;
}

}  // namespace

// ---- handle accessors ----

const std::string& Buffer::label() const { return state_->label; }
// The size asked for, not the padded storage: a buffer created with 20 bytes reports 20 although
// 32 are allocated.
std::uint64_t Buffer::size() const { return state_->size; }
BufferUsage Buffer::usage() const { return state_->usage; }
// Empty while nothing is mapped. The span points into the GL mapping, so it must not be used after
// unmap.
std::span<std::byte> Buffer::mapped_range() const {
    return state_->mapped == nullptr ? std::span<std::byte>()
                                     : std::span<std::byte>(state_->mapped, state_->mapped_size);
}

// Only one mapping can exist at a time, and its direction must match the usage given at creation,
// because the storage flags were fixed then. The checks run before any GL call, so a refused map
// leaves the buffer as it was.
AppResult<std::span<std::byte>> Buffer::map(MapMode mode, std::uint64_t offset, std::optional<std::uint64_t> size) {
    auto core = detail::enter_group(state_->group);
    if (!core) return std::unexpected(core.error());
    auto needed = mode == MapMode::Read ? BufferUsage::MapRead : BufferUsage::MapWrite;
    if (!has(state_->usage, needed)) {
        return std::unexpected(gpu_error(fmt::format("Buffer \"{}\" lacks the {} usage", state_->label,
                                                     mode == MapMode::Read ? "map-read" : "map-write")));
    }
    if (state_->mapped != nullptr) {
        return std::unexpected(gpu_error(fmt::format("Buffer \"{}\" is already mapped", state_->label)));
    }
    // Without a size the mapping runs to the end: offset 40 in a 100-byte buffer gives 60 bytes.
    // Offset 120 is limited to 100, which gives 0 bytes, and the next check refuses that. An empty
    // buffer cannot be mapped for the same reason.
    auto length = size.value_or(state_->size - std::min(offset, state_->size));
    if (offset + length > state_->size || length == 0) {
        return std::unexpected(gpu_error(fmt::format("Map of {} bytes at {} is outside buffer \"{}\" of {} bytes",
                                                     length, offset, state_->label, state_->size)));
    }
    // Shader writes become visible to the mapping only after a barrier.
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT | GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT);
    void* p = glMapNamedBufferRange(state_->name, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(length),
                                    mode == MapMode::Read ? GL_MAP_READ_BIT : GL_MAP_WRITE_BIT);
    if (p == nullptr) {
        return std::unexpected(
            gpu_error(fmt::format("Failed to map buffer: \"{}\" (GL error 0x{:x})", state_->label, glGetError())));
    }
    state_->mapped = static_cast<std::byte*>(p);
    state_->mapped_offset = offset;
    state_->mapped_size = length;
    return std::span<std::byte>(state_->mapped, length);
}

AppResult<void> Buffer::unmap() {
    auto core = detail::enter_group(state_->group);
    if (!core) return std::unexpected(core.error());
    // Unmapping a buffer that is not mapped succeeds and does nothing, so callers need not track
    // the state.
    if (state_->mapped == nullptr) return {};
    glUnmapNamedBuffer(state_->name);
    state_->mapped = nullptr;
    state_->mapped_size = 0;
    return {};
}

const std::string& Texture::label() const { return state_->label; }
Extent3d Texture::size() const { return state_->descriptor.size; }
TextureFormat Texture::format() const { return state_->descriptor.format; }
TextureUsage Texture::usage() const { return state_->descriptor.usage; }
std::uint32_t Texture::mip_level_count() const { return state_->descriptor.mip_level_count; }
// Callers can keep this number and compare it later; a different value means the content was
// written or its storage swapped since.
std::uint64_t Texture::content_version() const { return state_->content.load(); }
void Texture::on_content_changed(std::function<void()> observer) const {
    // There is one observer per texture, so a new one replaces the old and an empty function
    // removes it. The lock keeps the replacement from happening during a call.
    std::lock_guard lock(state_->observer_mutex);
    state_->observer = std::move(observer);
}
TextureView Texture::create_view(const TextureViewDescriptor& descriptor) const {
    // A level past the end becomes the last one: with 4 levels, a request for 9 gives level 3. The
    // subtraction relies on create_texture refusing a level count of 0.
    return TextureView(*this, std::min(descriptor.base_mip_level, mip_level_count() - 1), descriptor.label);
}

// Exchanges the GL textures behind two handles without copying pixels. Serials, labels and
// descriptors stay with their handles, which is why size, format, usage and level count must be
// equal.
AppResult<void> swap_storage(const Texture& a, const Texture& b) {
    if (!a || !b) return std::unexpected(gpu_error("An empty texture handle"));
    auto& x = *detail::state_of(a);
    auto& y = *detail::state_of(b);
    const auto usage = x.descriptor.usage;
    // Cached framebuffers are keyed by serial, which a swap does not change, so one made for a
    // render attachment would still point at the old storage. Such textures are refused, and so
    // are storage textures.
    if (x.group != y.group || !(x.descriptor.size == y.descriptor.size) || x.descriptor.format != y.descriptor.format ||
        usage != y.descriptor.usage || x.descriptor.mip_level_count != y.descriptor.mip_level_count ||
        has(usage, TextureUsage::RenderAttachment) || has(usage, TextureUsage::StorageBinding)) {
        return std::unexpected(
            gpu_error(fmt::format("Textures \"{}\" and \"{}\" cannot swap storage", a.label(), b.label())));
    }
    // Must come before the locks below, which would otherwise lock the same mutex twice.
    if (&x == &y) return {};
    // With names 5 and 9, the exchange puts 9 into x and returns 5, which is then stored in y.
    y.name.store(x.name.exchange(y.name.load()));
    // Each handle now shows other pixels, so both get a new version and both observers run. This
    // happens before the write locks are taken, so observers are not called under them.
    x.new_content();
    y.new_content();
    // A pending write fence belongs to the storage it guards.
    std::scoped_lock lock(x.write_mutex, y.write_mutex);
    // Without this, a reader of one texture would wait for the other's write and could read its
    // own pixels too early.
    std::swap(x.last_write, y.last_write);
    return {};
}

Extent3d TextureView::size() const {
    // Each level halves the size, rounding down but not below 1: 1920x1080 at level 3 is 240x135,
    // and 5x1 at level 2 is 1x1.
    auto s = texture_.size();
    return {std::max(1U, s.width >> mip_level_), std::max(1U, s.height >> mip_level_), 1};
}

const std::string& Sampler::label() const { return state_->label; }
const std::string& QuerySet::label() const { return state_->label; }
std::uint32_t QuerySet::count() const { return static_cast<std::uint32_t>(state_->queries.size()); }
const std::string& BindGroupLayout::label() const { return state_->label; }
const std::vector<BindGroupLayoutEntry>& BindGroupLayout::entries() const { return state_->entries; }
const std::string& BindGroup::label() const { return state_->label; }
const std::string& PipelineLayout::label() const { return state_->label; }
const std::string& ShaderModule::label() const { return state_->label; }
const std::string& ShaderModule::source() const { return state_->source; }

// ---- creation ----

AppResult<Buffer> Device::create_buffer(const BufferDescriptor& descriptor) const {
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    if (descriptor.size > state_->limits.max_buffer_size) {
        return std::unexpected(
            gpu_error(fmt::format("Buffer \"{}\" of {} bytes exceeds maxBufferSize {}", descriptor.label,
                                  descriptor.size, state_->limits.max_buffer_size)));
    }
    // A mapping is either for reading or for writing, so a buffer picks one direction for its
    // whole life.
    if (has(descriptor.usage, BufferUsage::MapRead) && has(descriptor.usage, BufferUsage::MapWrite)) {
        return std::unexpected(
            gpu_error(fmt::format("Buffer \"{}\" cannot be both map-read and map-write", descriptor.label)));
    }
    auto state = std::make_shared<detail::BufferState>();
    state->group = (*core)->group;
    state->label = descriptor.label;
    state->size = descriptor.size;
    state->usage = descriptor.usage;
    // Rounded up so that a uniform block's std140 size (a multiple of 16)
    // always fits the buffer bound for it.
    state->storage_size = std::max<std::uint64_t>(16, (descriptor.size + 15) / 16 * 16);
    // The storage is immutable, so its allowed uses are fixed here. Without this flag,
    // glNamedBufferSubData in create_buffer_init would be refused.
    GLbitfield flags = GL_DYNAMIC_STORAGE_BIT;
    if (has(descriptor.usage, BufferUsage::MapRead)) flags |= GL_MAP_READ_BIT;
    // A buffer mapped at creation needs write access for that first mapping, even if its usage
    // does not include map-write.
    if (has(descriptor.usage, BufferUsage::MapWrite) || descriptor.mapped_at_creation) flags |= GL_MAP_WRITE_BIT;
    glCreateBuffers(1, &state->name);
    // The zeros cover the padding too, so a shader that reads past the requested size, but within
    // the storage, gets zeros.
    std::vector<std::byte> zeros(state->storage_size);
    glNamedBufferStorage(state->name, static_cast<GLsizeiptr>(state->storage_size), zeros.data(), flags);
    // Returning here drops the state, whose destructor releases the name made above.
    if (auto error = glGetError(); error != GL_NO_ERROR) {
        return std::unexpected(
            gpu_error(fmt::format("Failed to allocate GPU buffer \"{}\" of {} bytes (GL error 0x{:x})",
                                  descriptor.label, descriptor.size, error)));
    }
    // GL refuses a mapping of zero bytes, so an empty buffer starts unmapped. Otherwise the caller
    // fills mapped_range and must unmap before the GPU uses the buffer.
    if (descriptor.mapped_at_creation && descriptor.size > 0) {
        void* p = glMapNamedBufferRange(state->name, 0, static_cast<GLsizeiptr>(descriptor.size), GL_MAP_WRITE_BIT);
        state->mapped = static_cast<std::byte*>(p);
        state->mapped_size = descriptor.size;
    }
    return detail::Access::make<Buffer>(std::move(state));
}

AppResult<Buffer> Device::create_buffer_init(const BufferInitDescriptor& descriptor) const {
    auto buffer = create_buffer({descriptor.label, descriptor.contents.size(), descriptor.usage, false});
    if (!buffer) return buffer;
    if (!descriptor.contents.empty()) {
        // The context is still current from create_buffer. Contents of 20 bytes fill the start of
        // 32 bytes of storage, and the last 12 keep their zeros.
        glNamedBufferSubData(detail::gl_name(*buffer), 0, static_cast<GLsizeiptr>(descriptor.contents.size()),
                             descriptor.contents.data());
    }
    return buffer;
}

AppResult<Texture> Device::create_texture(const TextureDescriptor& descriptor) const {
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    const auto& d = descriptor;
    // Every refusal names the texture, its size and its format, so each check below only supplies
    // the reason.
    auto fail = [&](std::string_view why) {
        return std::unexpected(gpu_error(fmt::format("Cannot create texture \"{}\" ({}x{} {}): {}", d.label,
                                                     d.size.width, d.size.height, to_string(d.format), why)));
    };
    if (d.size.width == 0 || d.size.height == 0 || d.size.depth_or_array_layers == 0) return fail("a size of zero");
    if (d.size.width > state_->limits.max_texture_dimension_2d ||
        d.size.height > state_->limits.max_texture_dimension_2d) {
        return fail(fmt::format("larger than maxTextureDimension2D {}", state_->limits.max_texture_dimension_2d));
    }
    if (d.size.depth_or_array_layers != 1) return fail("array textures are not offered");
    if (d.sample_count != 1) return fail("multisampled textures are not offered");
    auto max_levels = 1U;
    // Counts the halvings down to one pixel: 1920x1080 goes 1920, 960, 480 and so on to 1 in ten
    // steps, so 11 levels are allowed. The longer side decides.
    for (auto s = std::max(d.size.width, d.size.height); s > 1; s >>= 1) ++max_levels;
    if (d.mip_level_count == 0 || d.mip_level_count > max_levels) return fail("invalid mip level count");
    if (d.usage == TextureUsage::None) return fail("no usage");
    const auto& info = detail::format_info(d.format);
    // An image_format of 0 marks a format that shaders cannot bind as a storage image.
    if (has(d.usage, TextureUsage::StorageBinding) && info.image_format == 0) return fail("not a storage format");
    for (auto f : d.view_formats) {
        if (f != d.format) return fail("views in another format are not offered");
    }
    auto state = std::make_shared<detail::TextureState>();
    state->group = (*core)->group;
    state->label = d.label;
    state->descriptor = d;
    // The serial identifies the texture for life, while content moves on with each write. They
    // start equal: a texture with serial 7 has version 7 until its first write.
    state->serial = detail::next_serial();
    state->content = state->serial;
    GLuint name = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &name);
    // Stored before the storage is allocated, so that a failure further down still releases the
    // name through the state.
    state->name = name;
    glTextureStorage2D(name, static_cast<GLsizei>(d.mip_level_count), info.internal_format,
                       static_cast<GLsizei>(d.size.width), static_cast<GLsizei>(d.size.height));
    glTextureParameteri(name, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(d.mip_level_count - 1));
    // These settings count only while no sampler object is bound, as a bound sampler overrides
    // them. GL's default minifying filter would blend between mip levels.
    glTextureParameteri(name, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTextureParameteri(name, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTextureParameteri(name, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTextureParameteri(name, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // New textures read as zeros, as the render code expects; GL leaves
    // storage undefined.
    for (std::uint32_t level = 0; level < d.mip_level_count; ++level) {
        // A null data pointer makes GL fill the level with zeros; each level needs its own call.
        glClearTexImage(name, static_cast<GLint>(level), info.transfer_format, info.transfer_type, nullptr);
    }
    if (auto error = glGetError(); error != GL_NO_ERROR) return fail(fmt::format("GL error 0x{:x}", error));
    return detail::Access::make<Texture>(std::move(state));
}

AppResult<Sampler> Device::create_sampler(const SamplerDescriptor& d) const {
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    auto state = std::make_shared<detail::SamplerState>();
    state->group = (*core)->group;
    state->label = d.label;
    glCreateSamplers(1, &state->name);
    auto s = state->name;
    glSamplerParameteri(s, GL_TEXTURE_WRAP_S, static_cast<GLint>(gl_address(d.address_mode_u)));
    glSamplerParameteri(s, GL_TEXTURE_WRAP_T, static_cast<GLint>(gl_address(d.address_mode_v)));
    glSamplerParameteri(s, GL_TEXTURE_WRAP_R, static_cast<GLint>(gl_address(d.address_mode_w)));
    glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, d.mag_filter == FilterMode::Linear ? GL_LINEAR : GL_NEAREST);
    GLint min = 0;
    // GL packs both choices into one value: a linear min filter with a nearest mipmap filter gives
    // GL_LINEAR_MIPMAP_NEAREST. The magnifying filter has no mipmap part.
    if (d.min_filter == FilterMode::Linear) {
        min = d.mipmap_filter == FilterMode::Linear ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST;
    } else {
        min = d.mipmap_filter == FilterMode::Linear ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST;
    }
    glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, min);
    glSamplerParameterf(s, GL_TEXTURE_MIN_LOD, d.lod_min_clamp);
    glSamplerParameterf(s, GL_TEXTURE_MAX_LOD, d.lod_max_clamp);
    // Anisotropic filtering is an extension in OpenGL 4.5, so without it the sampler is still
    // created and the setting is skipped.
    if (d.anisotropy_clamp > 1 && (epoxy_has_gl_extension("GL_ARB_texture_filter_anisotropic") ||
                                   epoxy_has_gl_extension("GL_EXT_texture_filter_anisotropic"))) {
        glSamplerParameterf(s, GL_TEXTURE_MAX_ANISOTROPY_EXT, static_cast<float>(d.anisotropy_clamp));
    }
    // With a compare function, sampling returns the result of a depth comparison instead of the
    // stored value, so the shader needs a shadow sampler type.
    if (d.compare) {
        glSamplerParameteri(s, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
        glSamplerParameteri(s, GL_TEXTURE_COMPARE_FUNC, static_cast<GLint>(detail::gl_compare(*d.compare)));
    }
    return detail::Access::make<Sampler>(std::move(state));
}

AppResult<QuerySet> Device::create_query_set(const QuerySetDescriptor& d) const {
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    if (d.type == QueryType::Timestamp && !has(state_->features, Features::TimestampQuery)) {
        return std::unexpected(
            gpu_error(fmt::format("Query set \"{}\": timestamp queries need the timestamp-query feature", d.label)));
    }
    if (d.count == 0 || d.count > 4096) {
        return std::unexpected(
            gpu_error(fmt::format("Query set \"{}\": count {} is not within 1..4096", d.label, d.count)));
    }
    auto state = std::make_shared<detail::QuerySetState>();
    state->group = (*core)->group;
    state->label = d.label;
    // GL writes count names into this array, so it must have its full size first. QuerySet::count
    // later reads the same size.
    state->queries.resize(d.count);
    glCreateQueries(GL_TIMESTAMP, static_cast<GLsizei>(d.count), state->queries.data());
    return detail::Access::make<QuerySet>(std::move(state));
}

AppResult<BindGroupLayout> Device::create_bind_group_layout(const BindGroupLayoutDescriptor& d) const {
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    auto state = std::make_shared<detail::BindGroupLayoutState>();
    state->label = d.label;
    state->entries = d.entries;
    // Sorting puts duplicates next to each other, so comparing neighbours is enough: bindings 2,
    // 0, 2 become 0, 2, 2 and the last is refused. It also makes entries() independent of the
    // order given.
    std::sort(state->entries.begin(), state->entries.end(),
              [](const auto& a, const auto& b) { return a.binding < b.binding; });
    int samplers = 0;
    for (std::size_t i = 0; i < state->entries.size(); ++i) {
        const auto& e = state->entries[i];
        auto fail = [&](std::string_view why) {
            return std::unexpected(
                gpu_error(fmt::format("Bind group layout \"{}\", binding {}: {}", d.label, e.binding, why)));
        };
        if (e.binding >= detail::kBindingsPerGroup) {
            return fail(fmt::format("bindings run from 0 to {}", detail::kBindingsPerGroup - 1));
        }
        if (i > 0 && state->entries[i - 1].binding == e.binding) return fail("given twice");
        // The counter rises only for sampler entries, as the right side is not evaluated for other
        // kinds. The second sampler makes it 2 and is refused.
        if (e.kind == BindingKind::Sampler && ++samplers > 1) {
            return fail("one sampler per group (it applies to the group's sampled textures)");
        }
        if (e.kind == BindingKind::StorageTexture && detail::format_info(e.format).image_format == 0) {
            return fail(fmt::format("{} is not a storage format", to_string(e.format)));
        }
    }
    return detail::Access::make<BindGroupLayout>(std::move(state));
}

// Matches each given resource to its layout entry and stores the outcome. Every given binding must
// be in the layout, none may come twice and none may be missing, so the result covers the layout
// exactly. Bindings stay in the order the caller gave them.
AppResult<BindGroup> Device::create_bind_group(const BindGroupDescriptor& d) const {
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    if (!d.layout) return std::unexpected(gpu_error(fmt::format("Bind group \"{}\" has no layout", d.label)));
    const auto& layout = *detail::state_of(d.layout);
    auto state = std::make_shared<detail::BindGroupState>();
    state->label = d.label;
    state->layout = detail::state_of(d.layout);
    for (const auto& entry : d.entries) {
        auto fail = [&](std::string_view why) {
            return std::unexpected(gpu_error(fmt::format("Bind group \"{}\" (layout \"{}\"), binding {}: {}", d.label,
                                                         layout.label, entry.binding, why)));
        };
        const auto* le = layout.find(entry.binding);
        if (le == nullptr) return fail("not in the layout");
        for (const auto& done : state->bindings) {
            if (done.entry.binding == entry.binding) return fail("given twice");
        }
        // Starts from the layout's entry, so kind and binding number come from the layout; the
        // branches below add the one resource that fits the kind.
        detail::ResolvedBinding r{.entry = *le};
        if (is_buffer_kind(le->kind)) {
            // get_if returns null when the caller gave another kind of resource, so a sampler in a
            // buffer slot ends in an error instead of an exception.
            const auto* b = std::get_if<BufferBinding>(&entry.resource);
            if (b == nullptr || !b->buffer) return fail(fmt::format("the layout asks for a {}", kind_name(le->kind)));
            // Read-only and writable storage bindings need the same storage usage; only the
            // uniform kind differs.
            auto usage = le->kind == BindingKind::UniformBuffer ? BufferUsage::Uniform : BufferUsage::Storage;
            if (!has(b->buffer.usage(), usage)) {
                return fail(fmt::format("buffer \"{}\" lacks the {} usage", b->buffer.label(),
                                        usage == BufferUsage::Uniform ? "uniform" : "storage"));
            }
            // Without a size the range runs to the buffer's end: offset 64 of 256 bytes gives 192.
            // An offset of 256 or more leaves 0 bytes and is refused.
            auto size = b->size.value_or(b->buffer.size() - std::min(b->offset, b->buffer.size()));
            if (b->offset + size > b->buffer.size() || size == 0) return fail("the range is outside the buffer");
            // The minimum is compared with the requested bytes, before padding is added: a whole
            // 20-byte buffer does not satisfy a minimum of 32, although its storage would.
            if (size < le->min_binding_size) return fail("the range is smaller than the minimum binding size");
            auto max = le->kind == BindingKind::UniformBuffer ? state_->limits.max_uniform_buffer_binding_size
                                                              : state_->limits.max_storage_buffer_binding_size;
            if (size > max) return fail(fmt::format("the range of {} bytes exceeds the binding limit {}", size, max));
            r.buffer = b->buffer;
            r.offset = b->offset;
            // Whole-buffer bindings cover the padded storage, so std140 blocks fit.
            r.size = b->size ? size : detail::state_of(b->buffer)->storage_size - b->offset;
        } else if (le->kind == BindingKind::Sampler) {
            const auto* s = std::get_if<Sampler>(&entry.resource);
            if (s == nullptr || !*s) return fail("the layout asks for a sampler");
            r.sampler = *s;
        } else {
            const auto* v = std::get_if<TextureView>(&entry.resource);
            if (v == nullptr || !*v) return fail(fmt::format("the layout asks for a {}", kind_name(le->kind)));
            auto usage = le->kind == BindingKind::Texture ? TextureUsage::TextureBinding : TextureUsage::StorageBinding;
            if (!has(v->texture().usage(), usage)) {
                return fail(fmt::format("texture \"{}\" lacks the {} usage", v->texture().label(),
                                        usage == TextureUsage::TextureBinding ? "texture-binding" : "storage-binding"));
            }
            // A derived layout skips the format comparison; for the others the view's texture must
            // have exactly the format that the layout names.
            if (le->kind == BindingKind::StorageTexture && !layout.derived && v->texture().format() != le->format) {
                return fail(fmt::format("texture \"{}\" is {}, the layout asks for {}", v->texture().label(),
                                        to_string(v->texture().format()), to_string(le->format)));
            }
            r.view = *v;
        }
        state->bindings.push_back(std::move(r));
    }
    // The loop above refused unknown and repeated bindings, so what can still be wrong is a gap.
    // The first one in binding order is reported with the kind it expects.
    for (const auto& le : layout.entries) {
        bool given = std::any_of(state->bindings.begin(), state->bindings.end(),
                                 [&](const auto& r) { return r.entry.binding == le.binding; });
        if (!given) {
            return std::unexpected(gpu_error(fmt::format("Bind group \"{}\" (layout \"{}\") misses binding {} ({})",
                                                         d.label, layout.label, le.binding, kind_name(le.kind))));
        }
    }
    return detail::Access::make<BindGroup>(std::move(state));
}

// Makes no GL object: the layouts are kept in the order given, so a layout's position is its group
// index. Only the number of groups is checked.
AppResult<PipelineLayout> Device::create_pipeline_layout(const PipelineLayoutDescriptor& d) const {
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    if (d.bind_group_layouts.size() > state_->limits.max_bind_groups) {
        return std::unexpected(
            gpu_error(fmt::format("Pipeline layout \"{}\" has {} groups; maxBindGroups is {}", d.label,
                                  d.bind_group_layouts.size(), state_->limits.max_bind_groups)));
    }
    auto state = std::make_shared<detail::PipelineLayoutState>();
    state->label = d.label;
    state->groups = d.bind_group_layouts;
    return detail::Access::make<PipelineLayout>(std::move(state));
}

// Only stores the text. Nothing is compiled here, so a syntax error in the GLSL does not show up
// in this result; only empty text is refused.
AppResult<ShaderModule> Device::create_shader_module(const ShaderModuleDescriptor& d) const {
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    if (d.glsl.empty()) return std::unexpected(gpu_error(fmt::format("Shader module \"{}\" has no text", d.label)));
    auto state = std::make_shared<detail::ShaderModuleState>();
    state->label = d.label;
    state->source = d.glsl;
    return detail::Access::make<ShaderModule>(std::move(state));
}

}  // namespace shared_lib::gpu
