/*
 * Turns sources into textured quads on the GPU and draws them, and also makes the textures that
 * passes render into. Shapes, loaded pixels and video frames go through build, which makes the
 * sampler, bind group and exactly sized buffers in one go; text starts as an empty resource, takes
 * its texture from a shared atlas page in take_section and its quads from update_vertex_data.
 * After creation, update_vertex_data is the one place here that changes quads, and it keeps
 * buffers, depth, bounds and version number in step. draw then sets the uniforms at group 1, and
 * bind sets the texture at group 0 together with the buffers. Failures come back as AppResult
 * errors, mostly before a resource's members are touched.
 */
#include "graphics_engine/passes/texture.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"

namespace graphics_engine::passes::texture {

using shared_lib::ErrorCode;
using shared_lib::errors::application::create_graphics_error;
namespace source = shared_lib::studio::source;

namespace {

// Unique across resources: a resource made anew for a source never repeats
// the number of the one it replaces, so a holder of quads can tell them
// apart by their number.
std::uint64_t next_quads_version() {
    // Relaxed order is enough because the counter hands out distinct numbers and publishes no
    // other memory. Being a function-local static, it is shared by the resources of the whole
    // process and is initialised safely even if two threads arrive first together.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// An empty list gives a buffer of size zero instead of an error, which is harmless because bind
// refuses to use the buffers while there are no vertices. CopyDst is asked for so that
// update_vertex_data can later overwrite the contents through the queue.
AppResult<gpu::Buffer> create_vertex_buffer(std::string_view id, const gpu::Device& device,
                                            std::span<const Vertex> vertices) {
    const std::string label = "vertex_buffer_" + std::string(id);
    const auto usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst;
    if (vertices.empty()) return device.create_buffer({.label = label, .size = 0, .usage = usage});
    return device.create_buffer_init({.label = label, .contents = std::as_bytes(vertices), .usage = usage});
}

// The byte of a colour channel: truncated, saturated to 0..255, NaN to 0.
std::byte channel_byte(float c) {
    // Worked values: 0.5 becomes 127.5 and is cut to 127, 1.2 becomes 306 and saturates to 255,
    // -0.1 gives 0. Both range tests must come before the cast, since converting a float outside
    // the range of an uint8_t is undefined behaviour.
    const float v = c * 255.0f;
    // Written as a negated comparison so that NaN, for which v > 0 is false, takes this exit along
    // with zero and negative values.
    if (!(v > 0.0f)) return std::byte{0};
    if (v >= 255.0f) return std::byte{255};
    return static_cast<std::byte>(static_cast<std::uint8_t>(v));
}

// Whether the main canvas's texture of `source` is what this participant
// publishes: its own cameras, screens, windows and files. Pages are drawn
// here only, a guest's tracks are theirs to publish, and the lower-third is
// part of the programme.
bool is_outgoing(const shared_lib::utils::math::CanvasKey& canvas, const shared_lib::media_stream::MediaTrackKey& track,
                 const source::Source& source) {
    using Type = shared_lib::media_stream::MediaStreamSourceType;
    if (canvas.canvas_id != shared_lib::utils::math::kMainCanvasId || source.id() == "lower-third") return false;
    return track.source_type != Type::Browser && track.source_type != Type::InboundWebrtc &&
           track.source_type != Type::Internal;
}

// The section of a text source, laid out within the source's size.
AppResult<glyphon_brush::BuiltSection> build_text(const source::TextSource& s, glyphon_brush::GlyphonBrush& brush,
                                                  const gpu::Device& device) {
    // Clamps before the cast, so that a size above 2147483647 becomes that maximum and does not
    // turn into a negative bound.
    auto to_i32 = [](std::uint32_t v) {
        return static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
    };
    auto built = brush.build_section(s.id, s.text, s.font_size, s.font_color, s.font_query,
                                     text_renderer::Bounds{to_i32(s.width), to_i32(s.height)},
                                     device.limits().max_texture_dimension_2d);
    if (!built) return std::unexpected(built.error());
    // A size mismatch is logged and the section is still returned: the quads drawn are those of
    // the built section, not ones derived from the source's stated size.
    if (built->size != text_renderer::PixelSize{s.width, s.height})
        shared_lib::logging::error(
            "graphics_engine::assets", "Incorrect text source size: expected ({}, {}), actual ({}, {}), font {}",
            s.width, s.height, built->size.width, built->size.height, s.font_query.debug_form().compact());
    return built;
}

// Compares in order and exactly, with no tolerance, so the same quads listed in another order
// count as changed. update_vertex_data relies on it to skip the upload and keep the version number
// when nothing moved.
bool same_vertices(std::span<const Vertex> a, std::span<const Vertex> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Float comparison, so a NaN anywhere counts as a difference.
        if (a[i].position != b[i].position || a[i].tex_coords != b[i].tex_coords || a[i].color != b[i].color)
            return false;
    }
    return true;
}

}  // namespace

// Linear filtering smooths a texture drawn at a size other than its own. An anisotropy clamp of 1
// means anisotropic filtering is off.
AppResult<gpu::Sampler> create_sampler(const gpu::Device& device) {
    return device.create_sampler({.mag_filter = gpu::FilterMode::Linear,
                                  .min_filter = gpu::FilterMode::Linear,
                                  .mipmap_filter = gpu::FilterMode::Linear,
                                  .anisotropy_clamp = 1});
}

// The layout must declare the texture at binding 0 and the sampler at binding 1, matching the
// entries here. Both kinds of resource in this code build their groups through this function, so a
// change of order has to be made in the layout and the shaders too.
AppResult<gpu::BindGroup> create_bind_group(std::string_view id, const gpu::TextureView& view,
                                            const gpu::Sampler& sampler, const gpu::Device& device,
                                            const gpu::BindGroupLayout& layout) {
    return device.create_bind_group(
        {.label = "texture_bind_group_" + std::string(id),
         .layout = layout,
         .entries = {{.binding = 0, .resource = view}, {.binding = 1, .resource = sampler}}});
}

// Takes the number of vertices, not of quads or indices. The buffer has Index usage without
// CopyDst, so its contents are fixed at creation and a longer list of quads needs a new buffer.
AppResult<gpu::Buffer> create_index_buffer(std::string_view id, const gpu::Device& device, std::size_t vertex_count) {
    const auto indices = quad_indices(vertex_count);
    const std::string label = "index_buffer_" + std::string(id);
    if (indices.empty()) return device.create_buffer({.label = label, .size = 0, .usage = gpu::BufferUsage::Index});
    return device.create_buffer_init(
        {.label = label, .contents = std::as_bytes(std::span(indices)), .usage = gpu::BufferUsage::Index});
}

// Both ends of the range are allowed: with a limit of 8192, a width of 8192 passes while 0 and
// 8193 fail. The creators call it before allocating, so a bad size comes back as an error carrying
// the resource's id and never reaches the device.
AppResult<void> check_texture_size(std::string_view id, std::uint32_t width, std::uint32_t height,
                                   const gpu::Device& device) {
    const std::uint32_t limit = device.limits().max_texture_dimension_2d;
    if (width == 0 || height == 0 || width > limit || height > limit)
        return std::unexpected(create_graphics_error(ErrorCode::InvalidType,
                                                     "Texture size " + std::to_string(width) + "x" +
                                                         std::to_string(height) + " is outside 1.." +
                                                         std::to_string(limit),
                                                     std::string(id)));
    return {};
}

AppResult<gpu::Texture> create_texture_for_data(std::string_view id, std::span<const std::byte> rgba,
                                                std::uint32_t width, std::uint32_t height, const gpu::Device& device,
                                                const gpu::Queue& queue) {
    if (auto ok = check_texture_size(id, width, height, device); !ok) return std::unexpected(ok.error());
    // The width is widened to size_t first, so the product is not computed in 32 bits, where 65536
    // x 65536 would wrap to 0. A 2x3 image must come with exactly 24 bytes, four per pixel in R,
    // G, B, A order.
    if (rgba.size() != std::size_t{width} * height * 4)
        return std::unexpected(create_graphics_error(ErrorCode::InvalidType,
                                                     "Pixel data does not match the texture size", std::string(id)));
    auto texture = device.create_texture({.label = "texture_" + std::string(id),
                                          .size = {width, height, 1},
                                          .format = gpu::TextureFormat::Rgba8Unorm,
                                          .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
    if (!texture) return std::unexpected(texture.error());
    // Rows are tightly packed, with no padding between them: a 1920 pixel wide image has 7680
    // bytes per row. This agrees with the exact length check above, which leaves no space for
    // padding.
    auto written = queue.write_texture({.texture = *texture}, rgba,
                                       {.bytes_per_row = 4 * width, .rows_per_image = height}, {width, height, 1});
    if (!written) return std::unexpected(written.error());
    return texture;
}

// The search starts from 0, so positive z values have no effect and the result is never below
// kQuadDepth. Vertices at z 0, -2 and -5 give 5 + kQuadDepth, and an empty list gives kQuadDepth
// alone.
float depth_of(std::span<const Vertex> vertices) {
    float smallest = 0.0f;
    for (const auto& v : vertices) smallest = std::min(smallest, v.position.z);
    return std::fabs(smallest) + kQuadDepth;
}

// Packs the smallest x and y into the first two components and the largest into the last two; z is
// ignored. Starting from the first vertex and not from zero keeps a quad away from the origin
// tight: corners (10, 20) and (30, 50) give (10, 20, 30, 50). An empty list gives all zeros.
glm::vec4 bounds_of(std::span<const Vertex> vertices) {
    if (vertices.empty()) return glm::vec4(0.0f);
    glm::vec2 lo(vertices[0].position);
    glm::vec2 hi = lo;
    for (const auto& v : vertices) {
        lo = glm::min(lo, glm::vec2(v.position));
        hi = glm::max(hi, glm::vec2(v.position));
    }
    return {lo, hi};
}

// Makes each GPU object before filling the resource, so a failure returns an error and never a
// half-built resource. The buffers fit the vertices exactly, with no spare room. The opaque flag,
// atlas, demand and text revision are left at their defaults, and callers that need them set them
// afterwards.
AppResult<TextureResource> TextureResource::build(std::string id, gpu::Texture texture, std::vector<Vertex> vertices,
                                                  const gpu::Device& device, const gpu::BindGroupLayout& layout) {
    TextureResource r;
    auto sampler = create_sampler(device);
    if (!sampler) return std::unexpected(sampler.error());
    auto group = create_bind_group(id, texture.create_view(), *sampler, device, layout);
    if (!group) return std::unexpected(group.error());
    auto vb = create_vertex_buffer(id, device, vertices);
    if (!vb) return std::unexpected(vb.error());
    auto ib = create_index_buffer(id, device, vertices.size());
    if (!ib) return std::unexpected(ib.error());
    // Size, depth and bounds have to be read here, ahead of the moves below that empty the texture
    // and the vertices.
    r.width_ = texture.width();
    r.height_ = texture.height();
    r.depth_ = depth_of(vertices);
    r.bounds_ = bounds_of(vertices);
    r.id_ = std::move(id);
    r.vertices_ = std::move(vertices);
    r.texture_ = std::move(texture);
    r.bind_group_ = std::move(*group);
    r.vertex_buffer_ = std::move(*vb);
    r.index_buffer_ = std::move(*ib);
    return r;
}

// Wraps an existing texture in a single quad. The size given can differ from the texture's own,
// and then both the quad and the reported size follow the one given. A null texture is answered
// with NotFound before anything is read from it.
AppResult<TextureResource> TextureResource::from_texture(std::string id, gpu::Texture texture,
                                                         const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                         std::uint32_t width, std::uint32_t height) {
    if (!texture) return std::unexpected(create_graphics_error(ErrorCode::NotFound, "Texture not found", id));
    // The two sizes count as a pair: 1280 x 720 is used as given, but 1280 x 0 falls back to the
    // texture's own width and height, so the aspect ratio never mixes the two.
    const std::uint32_t w = width != 0 && height != 0 ? width : texture.width();
    const std::uint32_t h = width != 0 && height != 0 ? height : texture.height();
    const auto quad = quad_vertices(static_cast<float>(w), static_cast<float>(h));
    auto made = build(std::move(id), std::move(texture), {quad.begin(), quad.end()}, device, layout);
    // build has recorded the texture's own size, so it is replaced here to match the quad.
    if (made) {
        made->width_ = w;
        made->height_ = h;
    }
    return made;
}

// Allocates a texture without writing pixels to it. The usages allow it to be filled later either
// by a copy or by a render pass, and its channel order is BGRA, unlike the RGBA of the pixel
// uploads above.
AppResult<TextureResource> TextureResource::create_for_vb(std::string id, const gpu::Device& device,
                                                          const gpu::BindGroupLayout& layout, std::uint32_t width,
                                                          std::uint32_t height) {
    if (auto ok = check_texture_size(id, width, height, device); !ok) return std::unexpected(ok.error());
    auto texture = device.create_texture({.label = "texture_" + id,
                                          .size = {width, height, 1},
                                          .format = gpu::TextureFormat::Bgra8Unorm,
                                          .usage = gpu::TextureUsage::CopyDst | gpu::TextureUsage::TextureBinding |
                                                   gpu::TextureUsage::RenderAttachment});
    if (!texture) return std::unexpected(texture.error());
    return from_texture(std::move(id), std::move(*texture), device, layout);
}

// Fills a texture of the shape's full size with one colour. The size is checked here even though
// create_texture_for_data checks it again, because the pixel vector is allocated in between and
// its length must be bounded first.
AppResult<TextureResource> TextureResource::create_for_shape(std::string id, const gpu::Device& device,
                                                             const gpu::Queue& queue,
                                                             const gpu::BindGroupLayout& layout, std::uint32_t width,
                                                             std::uint32_t height, std::array<float, 3> color) {
    if (auto ok = check_texture_size(id, width, height, device); !ok) return std::unexpected(ok.error());
    const std::array<std::byte, 4> pixel{channel_byte(color[0]), channel_byte(color[1]), channel_byte(color[2]),
                                         std::byte{255}};
    std::vector<std::byte> pixels(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) std::memcpy(&pixels[i], pixel.data(), 4);
    auto texture = create_texture_for_data(id, pixels, width, height, device, queue);
    if (!texture) return std::unexpected(texture.error());
    // The vertices get the colour as the original floats, while the texture holds it cut to bytes,
    // so a value above 1 is saturated in the pixels but not in the vertices.
    const auto quad =
        quad_vertices(static_cast<float>(width), static_cast<float>(height), glm::vec3(color[0], color[1], color[2]));
    auto shape = build(std::move(id), std::move(*texture), {quad.begin(), quad.end()}, device, layout);
    // Holds because the alpha byte written to the pixels above is fixed at 255.
    if (shape) shape->opaque_ = true;
    return shape;
}

AppResult<TextureResource> TextureResource::create_from_pixels(std::string id, std::span<const std::byte> rgba,
                                                               std::uint32_t width, std::uint32_t height,
                                                               const gpu::Device& device, const gpu::Queue& queue,
                                                               const gpu::BindGroupLayout& layout) {
    auto texture = create_texture_for_data(id, rgba, width, height, device, queue);
    if (!texture) return std::unexpected(texture.error());
    auto image = from_texture(std::move(id), std::move(*texture), device, layout);
    if (!image) return image;
    // Alpha is every fourth byte, at offsets 3, 7, 11 and so on, and the scan stops at the first
    // that is not 255. One translucent pixel is therefore enough to make the image not opaque. The
    // length was checked during the upload, so no pixel is cut short.
    bool opaque = true;
    for (std::size_t i = 3; i < rgba.size() && opaque; i += 4) opaque = rgba[i] == std::byte{255};
    image->opaque_ = opaque;
    return image;
}

// Begins with an empty resource that has just an id, so that take_section finds neither an atlas
// nor a revision and loads both. No bind group of its own is made, since bind uses the atlas
// page's group. Text that yields no quads is still a valid resource: it gets no buffers and draw
// returns false for it.
AppResult<TextureResource> TextureResource::create_from_text_source(const source::TextSource& s,
                                                                    glyphon_brush::GlyphonBrush& brush,
                                                                    const gpu::Device& device, const gpu::Queue& queue,
                                                                    const gpu::BindGroupLayout& layout) {
    auto built = build_text(s, brush, device);
    if (!built) return std::unexpected(built.error());
    TextureResource resource;
    resource.id_ = s.id;
    if (auto taken = resource.take_section(*built, brush, device, queue, layout); !taken)
        return std::unexpected(taken.error());
    return resource;
}

// The section is built before the resource is touched, so if the build fails the resource keeps
// showing its previous text.
AppResult<void> TextureResource::update_from_text_source(const source::TextSource& s,
                                                         glyphon_brush::GlyphonBrush& brush, const gpu::Device& device,
                                                         const gpu::Queue& queue, const gpu::BindGroupLayout& layout) {
    auto built = build_text(s, brush, device);
    if (!built) return std::unexpected(built.error());
    return take_section(*built, brush, device, queue, layout);
}

AppResult<void> TextureResource::take_section(const glyphon_brush::BuiltSection& built,
                                              glyphon_brush::GlyphonBrush& brush, const gpu::Device& device,
                                              const gpu::Queue& queue, const gpu::BindGroupLayout& layout) {
    if (!built.atlas)
        return std::unexpected(create_graphics_error(ErrorCode::Error, "The text section has no atlas page", id_));
    // The page is asked for even when the text has not changed, and then compared with the one
    // held, so a page that was replaced is picked up before the revision test below can return
    // early.
    auto atlas = brush.atlas_texture(*built.atlas, device, queue, layout);
    if (!atlas) return std::unexpected(atlas.error());
    if (*atlas != atlas_) {
        atlas_ = std::move(*atlas);
        texture_ = atlas_->texture;
        width_ = built.sprite_size.width;
        height_ = built.sprite_size.height;
    }
    // The same build of the section: its quads are in the buffers already.
    if (text_revision_ && *text_revision_ == built.revision) return {};
    if (auto updated = update_vertex_data(built.vertices(), device, &queue); !updated) return updated;
    // Recorded after the upload has succeeded. Were it set earlier, a failed upload would look
    // finished and the next call with the same revision would skip it.
    text_revision_ = built.revision;
    return {};
}

// Builds the kinds that can be made from the source's description alone, text and shapes. Media
// sources need create_from_video_source, and images need create_from_pixels once their pixels are
// loaded, so both get an error here instead of an empty texture.
AppResult<TextureResource> TextureResource::create_from_source(const source::Source& s, const gpu::Device& device,
                                                               const gpu::Queue& queue,
                                                               const gpu::BindGroupLayout& layout,
                                                               glyphon_brush::GlyphonBrush* brush) {
    using source::SourceKind;
    if (s.media())
        return std::unexpected(
            create_graphics_error(ErrorCode::InvalidType, "Video sources are drawn from their video texture", s.id()));
    switch (s.kind()) {
        case SourceKind::Text:
            // The brush is made before any source is drawn.
            if (brush == nullptr)
                return std::unexpected(create_graphics_error(ErrorCode::Error, "Brush should be initialized", s.id()));
            // The case label guarantees the kind, which is why the pointer from as is dereferenced
            // without a test, here and for the shape below.
            return create_from_text_source(*s.as<source::TextSource>(), *brush, device, queue, layout);
        case SourceKind::Shape: {
            const auto& shape = *s.as<source::ShapeSource>();
            return create_for_shape(shape.id, device, queue, layout, shape.width, shape.height,
                                    {shape.color[0], shape.color[1], shape.color[2]});
        }
        case SourceKind::Image:
            return std::unexpected(
                create_graphics_error(ErrorCode::Unsupported,
                                      std::string(source::kSourceKindNames[static_cast<std::size_t>(s.kind())]) +
                                          " sources are built from their loaded pixels",
                                      s.id()));
        default:
            return std::unexpected(create_graphics_error(
                ErrorCode::InvalidType,
                std::string(source::kSourceKindNames[static_cast<std::size_t>(s.kind())]) + " is not a drawable source",
                s.id()));
    }
}

// The device and layout are taken by value so that they live in the coroutine across the await.
// The source, canvas, video and streams arguments are a reference or pointer, so the caller must
// keep them alive until the coroutine finishes. A null streams means the texture is made for
// drawing and nothing is published.
boost::asio::awaitable<AppResult<TextureResource>> TextureResource::create_from_video_source(
    const source::Source& s, const shared_lib::utils::math::CanvasKey& canvas,
    shared_lib::gst::video::bridge::VideoTextureSource& video, gpu::Device device, gpu::BindGroupLayout layout,
    const shared_lib::media_stream::events::MediaStreamEmitter* streams) {
    if (!s.media())
        co_return std::unexpected(create_graphics_error(ErrorCode::InvalidType,
                                                        "Unsupported source type for video texture creation", s.id()));
    // Named, not a braced temporary: GCC 12 ends such a temporary's life
    // before the awaited coroutine has copied it.
    shared_lib::gst::video::bridge::VideoTextureKey key{canvas, s.id(), 0};
    auto queue = device.queue();
    auto made = co_await video.create_video_texture(key, device, queue);
    if (!made) co_return std::unexpected(made.error());
    shared_lib::logging::debug(kLogTarget, "Created texture for video source {}: width={}, height={} on canvas {}",
                               s.id(), made->width, made->height, canvas.debug_form().compact());
    // The texture is passed on without being moved, because the event at the end still needs it.
    // The size comes from the video side, and from_texture falls back to the texture's own if
    // either number is zero.
    auto resource = from_texture(s.id(), made->texture, device, layout, made->width, made->height);
    if (resource) {
        resource->set_cpu_frames(made->frames);
        resource->set_demand(made->demand);
    }
    // One exit for three situations: building the resource failed, there is nobody to publish to
    // or no track to publish, or the source is not outgoing. In the first the result carries the
    // error, in the others the finished resource.
    if (!resource || !streams || !made->track || !is_outgoing(canvas, *made->track, s)) co_return resource;
    // Published to the others whether or not it is drawn here.
    if (made->demand) made->demand->pin();
    // An empty stream id names no stream the others could subscribe to.
    auto stream_id = s.stream_id();
    // A missing id fails the whole call, so the caller gets no resource to draw either, even
    // though the texture itself was made.
    if (!stream_id || stream_id->empty())
        co_return std::unexpected(create_graphics_error(
            ErrorCode::NotFound, "Cannot create texture stream, Source stream ID not found", s.id()));
    shared_lib::logging::debug(kLogTarget, "Creating texture stream for source {} on canvas {}", s.id(),
                               canvas.canvas_id);
    // Sent last, after the resource has been built, so a texture that could not be wrapped is
    // never announced. Track, stream id and texture are moved out of their holders, which must not
    // be used for them afterwards.
    streams->internal_send(shared_lib::media_stream::events::CreateTextureStream{.key = std::move(*made->track),
                                                                                 .stream_id = std::move(*stream_id),
                                                                                 .need_publishing = true,
                                                                                 .texture = std::move(made->texture),
                                                                                 .device = device,
                                                                                 .queue = device.queue(),
                                                                                 .frames = made->demand});
    co_return resource;
}

// Makes new buffers and a new bind group over the same texture, so changing the quads of one
// resource leaves the other's alone. The text revision is not carried over: the first text update
// of the copy skips the revision shortcut and is decided by comparing vertices.
AppResult<TextureResource> TextureResource::duplicate(const gpu::Device& device,
                                                      const gpu::BindGroupLayout& layout) const {
    auto copy = build(id_, texture_, vertices_, device, layout);
    // build took the size from the texture, which for text is the whole atlas page and for video
    // may differ from the size asked for, so the original's numbers are restored. The atlas must
    // come along too, or bind would stop using the page's group.
    if (copy) {
        copy->atlas_ = atlas_;
        copy->width_ = width_;
        copy->height_ = height_;
        copy->opaque_ = opaque_;
        copy->demand_ = demand_;
    }
    return copy;
}

// Takes one of three routes: write into the present buffers if they have room, make larger ones
// and write to those, or, without a queue, make new buffers with the data as initial contents. An
// error leaves the recorded vertices, depth, bounds and version as they were, so the same update
// can be tried again.
AppResult<void> TextureResource::update_vertex_data(std::vector<Vertex> vertices, const gpu::Device& device,
                                                    const gpu::Queue* queue) {
    // Four vertices make a quad, so any remainder means a broken list. An empty list passes and is
    // the way to clear the resource.
    if (vertices.size() % 4 != 0)
        return std::unexpected(create_graphics_error(ErrorCode::Error, "Vertices must be a multiple of 4", id_));
    // Leaves the version number unchanged as well, so a holder of these quads sees no reason to
    // fetch them again.
    if (same_vertices(vertices, vertices_)) return {};
    // A view into vertices, not a copy, so the list must not be moved until the writes below are
    // done.
    const auto bytes = std::as_bytes(std::span(vertices));
    // Six indices of four bytes for each quad: 8 vertices are 2 quads, 12 indices and 48 bytes.
    const std::uint64_t index_bytes = vertices.size() / 4 * 6 * sizeof(std::uint32_t);
    // Both buffers must have room, since they are kept or replaced as a pair.
    if (queue && vertex_buffer_ && vertex_buffer_.size() >= bytes.size() && index_buffer_.size() >= index_bytes) {
        // The index buffer's leading quads are the same for any count.
        if (!bytes.empty())
            if (auto written = queue->write_buffer(vertex_buffer_, 0, bytes); !written) return written;
    } else if (queue) {
        // Rounds the quads up to a power of two and doubles that, so text that grows a little at a
        // time seldom needs new buffers. Five quads round to 8, become 16, and give room for 64
        // vertices. The max with 1 gives an empty list room for 2 quads, or 8 vertices.
        const std::size_t room = std::bit_ceil(std::max<std::size_t>(vertices.size() / 4, 1)) * 2 * 4;
        auto vb = device.create_buffer({.label = "vertex_buffer_" + id_,
                                        .size = room * sizeof(Vertex),
                                        .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst});
        if (!vb) return std::unexpected(vb.error());
        if (!bytes.empty())
            if (auto written = queue->write_buffer(*vb, 0, bytes); !written) return written;
        // Filled for the whole room and not just for the present quads, because it cannot be
        // written later. This is what lets the first route add quads by writing vertices alone.
        auto ib = create_index_buffer(id_, device, room);
        if (!ib) return std::unexpected(ib.error());
        // Swapped after both have been made, so a failure in between leaves the old pair in place
        // and still matching.
        vertex_buffer_ = std::move(*vb);
        index_buffer_ = std::move(*ib);
    } else {
        // Without a queue nothing can be written into an existing buffer, so new ones are made
        // even if the old would have been large enough. They have no spare room.
        auto vb = create_vertex_buffer(id_, device, vertices);
        if (!vb) return std::unexpected(vb.error());
        auto ib = create_index_buffer(id_, device, vertices.size());
        if (!ib) return std::unexpected(ib.error());
        vertex_buffer_ = std::move(*vb);
        index_buffer_ = std::move(*ib);
    }
    // Depth and bounds are read before the vertices are moved into the member. The version is
    // taken last, so a new number always stands for quads that are already in the buffers.
    depth_ = depth_of(vertices);
    bounds_ = bounds_of(vertices);
    vertices_ = std::move(vertices);
    quads_version_ = next_quads_version();
    return {};
}

// Returns false without touching the pass when there are no quads, since the buffers may then be
// empty or never made. An atlas takes precedence over the resource's own group, because a text
// resource has no group of its own unless it is a duplicate.
bool TextureResource::bind(gpu::RenderPass& pass) const {
    if (vertices_.empty()) return false;
    pass.set_bind_group(0, atlas_ ? atlas_->bind_group : bind_group_);
    pass.set_vertex_buffer(0, vertex_buffer_);
    pass.set_index_buffer(index_buffer_, gpu::IndexFormat::Uint32);
    return true;
}

// False means that nothing was drawn, though the uniform group has by then been set on the pass. A
// later draw through this function sets that group again, so it does not carry over.
bool TextureResource::draw(NodePass& pass, const UniformResource& uniform) const {
    pass.pass.set_bind_group(1, uniform.bind_group());
    if (!bind(pass.pass)) return false;
    // The last argument is true for a resource with a plain quad and exactly four vertices. Text
    // of several glyphs has more than one quad and so passes false.
    pass.draw(uniform.uniforms, bounds_, index_count(), has_plain_quad() && vertices_.size() == 4);
    return true;
}

// Keeps the view as a member because it serves twice: the bind group samples through it and
// begin_render_pass uses it as the colour attachment. Unlike its namesake in TextureResource, it
// makes no quads and expects a texture that exists.
AppResult<RenderTextureResource> RenderTextureResource::from_texture(std::string id, gpu::Texture texture,
                                                                     const gpu::Device& device,
                                                                     const gpu::BindGroupLayout& layout) {
    RenderTextureResource r;
    auto sampler = create_sampler(device);
    if (!sampler) return std::unexpected(sampler.error());
    r.view_ = texture.create_view();
    auto group = create_bind_group(id, r.view_, *sampler, device, layout);
    if (!group) return std::unexpected(group.error());
    r.id_ = std::move(id);
    r.texture_ = std::move(texture);
    r.bind_group_ = std::move(*group);
    return r;
}

// The usages let the result be rendered into, sampled by a later pass and copied out. There is no
// CopyDst, so the contents come from render passes and not from uploads.
AppResult<RenderTextureResource> RenderTextureResource::create(std::string id, std::uint32_t width,
                                                               std::uint32_t height, gpu::TextureFormat format,
                                                               const gpu::Device& device,
                                                               const gpu::BindGroupLayout& layout) {
    if (auto ok = check_texture_size(id, width, height, device); !ok) return std::unexpected(ok.error());
    auto texture = device.create_texture({.label = id,
                                          .size = {width, height, 1},
                                          .format = format,
                                          .usage = gpu::TextureUsage::TextureBinding |
                                                   gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
    if (!texture) return std::unexpected(texture.error());
    return from_texture(std::move(id), std::move(*texture), device, layout);
}

// Clears the target at the start of the pass, so nothing from an earlier pass survives, and stores
// the result so that it can be sampled or copied later. The depth view must have the same
// dimensions as this texture.
gpu::RenderPass RenderTextureResource::begin_render_pass(gpu::CommandEncoder& encoder,
                                                         const gpu::TextureView& depth_view) const {
    return encoder.begin_render_pass(
        {.label = "texture_render_pass_" + id_,
         .color_attachments = {gpu::RenderPassColorAttachment{.view = view_,
                                                              .ops = {gpu::LoadOp::Clear, {}, gpu::StoreOp::Store}}},
         .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = depth_view}});
}

// For drawing without a depth test. The clear and store behaviour is the same, but pipelines used
// in this pass must be ones made without a depth attachment.
gpu::RenderPass RenderTextureResource::begin_render_pass(gpu::CommandEncoder& encoder) const {
    return encoder.begin_render_pass({.label = "texture_render_pass_" + id_,
                                      .color_attachments = {gpu::RenderPassColorAttachment{
                                          .view = view_, .ops = {gpu::LoadOp::Clear, {}, gpu::StoreOp::Store}}}});
}

// Makes two targets of equal size and format, so that an effect can read one while it writes the
// other; a texture cannot be sampled in the pass that renders into it. If the second fails, the
// first is released with its result on return.
AppResult<EffectsTextureResource> EffectsTextureResource::create(std::string id, std::uint32_t width,
                                                                 std::uint32_t height, gpu::TextureFormat format,
                                                                 const gpu::Device& device,
                                                                 const gpu::BindGroupLayout& layout) {
    auto ping = RenderTextureResource::create(id + "_ping", width, height, format, device, layout);
    if (!ping) return std::unexpected(ping.error());
    auto pong = RenderTextureResource::create(id + "_pong", width, height, format, device, layout);
    if (!pong) return std::unexpected(pong.error());
    // The id is moved here and not earlier because both suffixed names above are made from it.
    // Both areas start as the full target, {0, 0, 1920, 1080} for that size, and the casts follow
    // the size check done while creating the targets.
    EffectsTextureResource pair{std::move(id),
                                {std::move(*ping), std::move(*pong)},
                                0,
                                {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)},
                                {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)}};
    return pair;
}

}  // namespace graphics_engine::passes::texture
