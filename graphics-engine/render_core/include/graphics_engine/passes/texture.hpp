#pragma once

// The textures the node shader samples: one `TextureResource` per drawable
// source and canvas (its picture, group-0 bind group and quad), and the two
// render-target wrappers the render core draws into, `RenderTextureResource`
// and the ping-pong pair `EffectsTextureResource`.
//
// A texture is a shared handle: a video texture is shared with the media
// bridge that writes its frames, and a duplicated resource with the canvas it
// was duplicated from. Dropping one holder's resource releases only that
// holder's handles; the picture lives while anyone still samples it.
//
// Threads: the graphics engine's loop thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graphics_engine/passes/glyphon_brush.hpp"
#include "graphics_engine/passes/node_shader.hpp"
#include "shared_lib/gst/video/bridge/video_texture_source.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace shared_lib::media_stream::events {
class MediaStreamEmitter;
}

namespace graphics_engine::passes::texture {

inline constexpr std::string_view kLogTarget = "graphics_engine::passes::texture";
// The single-precision epsilon: the depth extent of one plain quad.
inline constexpr float kQuadDepth = 1.1920929e-7f;

// The common sampler: clamped and linear, without anisotropic filtering,
// which llvmpipe applies even to texel-for-texel draws (smearing them) at
// twice the cost of a frame.
AppResult<gpu::Sampler> create_sampler(const gpu::Device& device);
AppResult<gpu::BindGroup> create_bind_group(std::string_view id, const gpu::TextureView& view,
                                            const gpu::Sampler& sampler, const gpu::Device& device,
                                            const gpu::BindGroupLayout& layout);
// "index_buffer_" + id: six indices per four vertices.
AppResult<gpu::Buffer> create_index_buffer(std::string_view id, const gpu::Device& device, std::size_t vertex_count);
// Refuses a side of 0 or above the device's largest 2-D texture (InvalidType).
AppResult<void> check_texture_size(std::string_view id, std::uint32_t width, std::uint32_t height,
                                   const gpu::Device& device);
// An rgba8unorm texture "texture_" + id holding `rgba` (4 × width × height bytes).
AppResult<gpu::Texture> create_texture_for_data(std::string_view id, std::span<const std::byte> rgba,
                                                std::uint32_t width, std::uint32_t height, const gpu::Device& device,
                                                const gpu::Queue& queue);

// |smallest z| + epsilon.
float depth_of(std::span<const Vertex> vertices);
// Smallest x and y, largest x and y of the positions (all 0 without any).
glm::vec4 bounds_of(std::span<const Vertex> vertices);

// How the renderer took a video source's frames in the frame being drawn:
// from its texture, or from its frames in memory alone (CpuFrameTap), for
// which its texture source uploads nothing.
enum class FramesRead { AsTexture, InMemory };

class TextureResource {
public:
    // A resource over an existing texture (a video bridge's or an image's),
    // with the plain quad of its size, or of the frames' `width` × `height`
    // when those are given (not 0): a preview's video texture holds each
    // frame scaled down, and is placed as the frame is.
    static AppResult<TextureResource> from_texture(std::string id, gpu::Texture texture, const gpu::Device& device,
                                                   const gpu::BindGroupLayout& layout, std::uint32_t width = 0,
                                                   std::uint32_t height = 0);
    // A solid w × h rectangle of (r, g, b); the quad carries the colour too.
    static AppResult<TextureResource> create_for_shape(std::string id, const gpu::Device& device,
                                                       const gpu::Queue& queue, const gpu::BindGroupLayout& layout,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::array<float, 3> color);
    // RGBA8 pixels of an image; opaque when every pixel's alpha is 255.
    static AppResult<TextureResource> create_from_pixels(std::string id, std::span<const std::byte> rgba,
                                                         std::uint32_t width, std::uint32_t height,
                                                         const gpu::Device& device, const gpu::Queue& queue,
                                                         const gpu::BindGroupLayout& layout);
    // A text source laid out by `brush` within the source's size, drawn with
    // one quad per glyph from the page of the brush's glyph atlas its section
    // uses, the page's texture shared with every text on it. A text drawn at
    // another size than the source's is logged, not refused.
    static AppResult<TextureResource> create_from_text_source(const shared_lib::studio::source::TextSource& source,
                                                              glyphon_brush::GlyphonBrush& brush,
                                                              const gpu::Device& device, const gpu::Queue& queue,
                                                              const gpu::BindGroupLayout& layout);
    // The text source's changed text, font or size laid out into this
    // resource: the glyphs new to the atlas page are written into the page's
    // texture in place, and the quads into the buffers when they fit, so a
    // text that changes every frame makes no texture or buffer each time.
    // Holders of a duplicate see the new glyphs at once and the new quads
    // once they are duplicated again.
    AppResult<void> update_from_text_source(const shared_lib::studio::source::TextSource& source,
                                            glyphon_brush::GlyphonBrush& brush, const gpu::Device& device,
                                            const gpu::Queue& queue, const gpu::BindGroupLayout& layout);
    // The shape and text kinds (text through `brush`); images are built from
    // their loaded pixels (`create_from_pixels`), video kinds through a video
    // texture (`from_texture`), and banners, comments, groups, layouts,
    // placeholders and scenes are not drawable ("<Kind> is not a drawable
    // source", InvalidType).
    static AppResult<TextureResource> create_from_source(const shared_lib::studio::source::Source& source,
                                                         const gpu::Device& device, const gpu::Queue& queue,
                                                         const gpu::BindGroupLayout& layout,
                                                         glyphon_brush::GlyphonBrush* brush = nullptr);

    // The texture a video bridge renders `source`'s frames into for one
    // canvas, requested from the source's texture source. Browser, devices,
    // file and screen sources only ("Unsupported source type for video
    // texture creation", InvalidType).
    //
    // On the main canvas, a texture of this participant's own capture, screen
    // or file track (not a page, a guest's track or the lower-third) is also
    // announced on `streams` as an outgoing texture stream to be published
    // under the source's stream id; a source without one is refused ("Cannot
    // create texture stream, Source stream ID not found", NotFound). Without
    // `streams`, or without a track in the answer, nothing is announced.
    static boost::asio::awaitable<AppResult<TextureResource>> create_from_video_source(
        const shared_lib::studio::source::Source& source, const shared_lib::utils::math::CanvasKey& canvas,
        shared_lib::gst::video::bridge::VideoTextureSource& video, gpu::Device device, gpu::BindGroupLayout layout,
        const shared_lib::media_stream::events::MediaStreamEmitter* streams = nullptr);

    // The virtual-background composite of a source: an empty w × h bgra8unorm
    // render target "texture_" + id (copy destination, texture binding,
    // render attachment) with the plain white quad, written only by the GPU.
    static AppResult<TextureResource> create_for_vb(std::string id, const gpu::Device& device,
                                                    const gpu::BindGroupLayout& layout, std::uint32_t width,
                                                    std::uint32_t height);

    // A resource of its own over the same texture.
    AppResult<TextureResource> duplicate(const gpu::Device& device, const gpu::BindGroupLayout& layout) const;
    // Replaces the quads; "Vertices must be a multiple of 4" otherwise. Equal
    // vertices rebuild nothing. With a queue they are written into the
    // buffers when those have room, and buffers made for them have room for
    // twice as many quads.
    AppResult<void> update_vertex_data(std::vector<Vertex> vertices, const gpu::Device& device,
                                       const gpu::Queue* queue = nullptr);
    // Group 0, vertex and index buffers; false (nothing bound) without vertices.
    bool bind(gpu::RenderPass& pass) const;
    // Binds the texture and `uniform` (group 1) and draws every quad with
    // the node pipeline the block needs; false (nothing drawn) without vertices.
    bool draw(NodePass& pass, const UniformResource& uniform) const;
    std::uint32_t index_count() const { return static_cast<std::uint32_t>(vertices_.size() / 4 * 6); }
    // Whether the resource draws quads over its whole texture (every kind
    // but text), whose texture coordinates a canvas's visible region may
    // narrow; a text's quads each show one glyph of an atlas page.
    bool has_plain_quad() const { return !atlas_; }
    // A text's atlas page on the GPU, which its quads sample; null otherwise.
    const std::shared_ptr<const glyphon_brush::AtlasTexture>& atlas() const { return atlas_; }
    // A new number at every change of the quads, never the number of
    // another resource's quads: equal numbers mean equal quads.
    std::uint64_t quads_version() const { return quads_version_; }

    const std::string& id() const { return id_; }
    const gpu::Texture& texture() const { return texture_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // Whether every texel is known to be opaque (a shape, an image without
    // transparency): then a draw of it at full opacity needs no blending.
    // A video texture's frames can carry alpha: never opaque.
    bool opaque() const { return opaque_; }
    float depth() const { return depth_; }
    // Smallest x and y, largest x and y of the quads, before any transform.
    const glm::vec4& bounds() const { return bounds_; }
    const std::vector<Vertex>& vertices() const { return vertices_; }
    // A video source's frames in memory, when its texture source keeps them.
    const std::shared_ptr<const shared_lib::gst::video::bridge::CpuFrameTap>& cpu_frames() const { return cpu_frames_; }
    void set_cpu_frames(std::shared_ptr<const shared_lib::gst::video::bridge::CpuFrameTap> frames) {
        cpu_frames_ = std::move(frames);
    }
    // Whether its video source shows the texture its frames (null: always).
    // The resource and its duplicates hold it: once the last of them is gone,
    // the texture is released, whatever the last frame that drew it showed.
    const std::shared_ptr<shared_lib::gst::video::bridge::TextureDemand>& demand() const {
        static const std::shared_ptr<shared_lib::gst::video::bridge::TextureDemand> none;
        return demand_ ? demand_->demand : none;
    }
    void set_demand(std::shared_ptr<shared_lib::gst::video::bridge::TextureDemand> demand) {
        demand_ = demand ? std::make_shared<DemandHold>(std::move(demand)) : nullptr;
    }
    // Drawn or read in the frame being drawn: its source keeps its frames coming.
    void mark_shown() const {
        if (demand_) demand_->demand->mark();
    }
    void mark_read(FramesRead read) const {
        if (!demand_) return;
        if (read == FramesRead::InMemory) {
            demand_->demand->mark_read_in_memory();
        } else {
            demand_->demand->mark();
        }
    }

private:
    static AppResult<TextureResource> build(std::string id, gpu::Texture texture, std::vector<Vertex> vertices,
                                            const gpu::Device& device, const gpu::BindGroupLayout& layout);
    // Draws `built` from now on: its atlas page's texture (brought up to
    // date) and, for a new build, its quads.
    AppResult<void> take_section(const glyphon_brush::BuiltSection& built, glyphon_brush::GlyphonBrush& brush,
                                 const gpu::Device& device, const gpu::Queue& queue,
                                 const gpu::BindGroupLayout& layout);
    std::string id_;
    std::vector<Vertex> vertices_;
    gpu::Texture texture_;
    gpu::BindGroup bind_group_;
    gpu::Buffer vertex_buffer_;
    gpu::Buffer index_buffer_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool opaque_ = false;
    float depth_ = kQuadDepth;
    glm::vec4 bounds_{0.0f};
    // A text's atlas page, whose bind group it draws with; null otherwise.
    std::shared_ptr<const glyphon_brush::AtlasTexture> atlas_;
    // The section build whose quads the buffers hold.
    std::optional<std::uint64_t> text_revision_;
    std::uint64_t quads_version_ = 0;
    std::shared_ptr<const shared_lib::gst::video::bridge::CpuFrameTap> cpu_frames_;
    struct DemandHold {
        explicit DemandHold(std::shared_ptr<shared_lib::gst::video::bridge::TextureDemand> held)
            : demand(std::move(held)) {}
        DemandHold(const DemandHold&) = delete;
        DemandHold& operator=(const DemandHold&) = delete;
        ~DemandHold() { demand->release(); }
        std::shared_ptr<shared_lib::gst::video::bridge::TextureDemand> demand;
    };
    std::shared_ptr<const DemandHold> demand_;
};

// A colour target that the node shader can also sample.
class RenderTextureResource {
public:
    static AppResult<RenderTextureResource> from_texture(std::string id, gpu::Texture texture,
                                                         const gpu::Device& device, const gpu::BindGroupLayout& layout);
    // A w × h target in `format` (texture binding, render attachment, copy source).
    static AppResult<RenderTextureResource> create(std::string id, std::uint32_t width, std::uint32_t height,
                                                   gpu::TextureFormat format, const gpu::Device& device,
                                                   const gpu::BindGroupLayout& layout);

    // "texture_render_pass_" + id: colour cleared to transparent black, depth to 1.0.
    gpu::RenderPass begin_render_pass(gpu::CommandEncoder& encoder, const gpu::TextureView& depth_view) const;
    // The same without a depth target, for passes whose draws need no depth
    // test (the blur's, the output's: see `DepthTarget`).
    gpu::RenderPass begin_render_pass(gpu::CommandEncoder& encoder) const;

    const std::string& id() const { return id_; }
    const gpu::Texture& texture() const { return texture_; }
    const gpu::TextureView& view() const { return view_; }
    const gpu::BindGroup& bind_group() const { return bind_group_; }

private:
    std::string id_;
    gpu::Texture texture_;
    gpu::TextureView view_;
    gpu::BindGroup bind_group_;
};

// Two targets id + "_ping" and id + "_pong"; `current` (0 when built) is the
// one holding the current picture. The targets cover `placed`, a rectangle
// of the output (its pixels map 1:1 to theirs); a pair made without a size
// has no targets until one is fitted to what it holds.
struct EffectsTextureResource {
    std::string id;
    std::array<RenderTextureResource, 2> textures;
    std::size_t current = 0;
    // Where the finished layer can hold anything but transparency (the
    // whole target until its first pre-render): the content's pixels and
    // as far as the blur spreads them, in pixels of the output.
    PixelRect region;
    PixelRect placed;
    // Two targets of a half or a quarter of the size (id + "_reduced_ping",
    // "_reduced_pong"), made for a wide blur, which runs on a reduced copy
    // of the layer there: they cover `reduced_placed` (output pixels, each
    // of their texels `reduction` × `reduction` of them), which may reach
    // past the output's edges as far as the blur spreads. The finished
    // layer is then `reduced[reduced_current]`, shown scaled back up.
    std::array<RenderTextureResource, 2> reduced;
    PixelRect reduced_placed;
    std::uint32_t reduction = 1;
    bool reduced_layer = false;
    std::size_t reduced_current = 0;
    // Output pixels per pixel of `placed` and `region`: above 1 for a layer
    // of a nested scene that a preview renders at the size it shows it.
    float scale = 1.0f;

    bool has_targets() const { return static_cast<bool>(textures[0].texture()); }
    // The finished layer of the last pre-render, and the output pixels it covers.
    const RenderTextureResource& layer() const {
        return reduced_layer ? reduced[reduced_current] : textures[1 - current];
    }
    const PixelRect& layer_placed() const { return reduced_layer ? reduced_placed : placed; }

    // Targets of w × h placed at the output's top-left corner.
    static AppResult<EffectsTextureResource> create(std::string id, std::uint32_t width, std::uint32_t height,
                                                    gpu::TextureFormat format, const gpu::Device& device,
                                                    const gpu::BindGroupLayout& layout);
};

}  // namespace graphics_engine::passes::texture
