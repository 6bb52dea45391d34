/*
 * Draws runs of texts that share a glyph atlas page in one call, and caches results that stay the
 * same. In a frame, begin resets the state, add gathers texts, flush writes the changed buffers
 * and draws, and fill_layers ends the frame. Batches are matched between frames by their position
 * in the flush order; one that repeats unchanged is rendered into a layer and later drawn as a
 * single quad. Texts that need a node's own uniform are rendered alone into pictures by
 * prepare_picture and drawn by draw_picture. Layers and pictures share one memory budget.
 */
#include "graphics_engine/passes/text_batch.hpp"

#include <algorithm>
#include <bit>
#include <span>

#include <glm/gtc/matrix_transform.hpp>

#include "graphics_engine/passes/texture.hpp"
#include "passes/text_batch.glsl.hpp"

namespace graphics_engine::passes::text_batch {

namespace {

// Offsets follow the order of TextVertex's fields: a three-float position ends at byte 12, two
// floats of texture coordinates end at byte 20, and the slot index follows. A change to that
// struct has to be repeated here.
gpu::VertexBufferLayout text_vertex_layout() {
    return {.array_stride = sizeof(TextVertex),
            .step_mode = gpu::VertexStepMode::Vertex,
            .attributes = {{gpu::VertexFormat::Float32x3, 0, 0},
                           {gpu::VertexFormat::Float32x2, 12, 1},
                           {gpu::VertexFormat::Uint32, 20, 2}}};
}

// Room for twice what is asked, in powers of two, so that a growing text
// makes new buffers rarely.
std::size_t room_for(std::size_t count) { return std::bit_ceil(std::max<std::size_t>(count, 1)) * 2; }

// Stamps each vertex with the index of its text's entry in the slot buffer. This is how one draw
// call can give every text its own transform and alpha.
void append_quads(std::vector<TextVertex>& out, const texture::TextureResource& text, std::uint32_t slot) {
    for (const auto& v : text.vertices()) out.push_back({v.position, v.tex_coords, slot});
}

}  // namespace

// Builds four pipelines from one shader and one layout: glyphs onto the canvas, glyphs into a
// layer, a layer onto the canvas, and glyphs into a picture. The layout fixes the bind groups for
// all of them: 0 is the texture, 1 the slots, 2 the projection.
AppResult<TextPipeline> TextPipeline::create(const gpu::Device& device, const BindGroupLayouts& layouts,
                                             gpu::TextureFormat format) {
    TextPipeline p;
    p.device_ = device;
    auto slots = device.create_bind_group_layout(
        {.label = "text_slots_bind_group_layout",
         .entries = {gpu::BindGroupLayoutEntry::storage_buffer(0, gpu::ShaderStage::Vertex, true)}});
    if (!slots) return std::unexpected(slots.error());
    p.slots_layout_ = std::move(*slots);
    auto module =
        device.create_shader_module({.label = "Text Batch Shader Module", .glsl = std::string(glsl::kTextBatch)});
    if (!module) return std::unexpected(module.error());
    auto layout =
        device.create_pipeline_layout({.label = "Text Batch Pipeline Layout",
                                       .bind_group_layouts = {layouts.texture, p.slots_layout_, layouts.projection}});
    if (!layout) return std::unexpected(layout.error());
    // Every pipeline of the batches draws glyph quads, or a layer's quad, by
    // the same stages; they differ in target, depth and blending.
    const auto make = [&](std::string label, gpu::TextureFormat target, bool in_pass, gpu::BlendState blend) {
        // A pipeline's depth state has to agree with the pass it is used in. The layer and picture
        // passes have only a colour attachment, so their pipelines get none. In the node pass,
        // text neither tests nor writes depth, so the order of the draws decides what is on top.
        std::optional<gpu::DepthStencilState> depth;
        if (in_pass)
            depth = gpu::DepthStencilState{.depth_write_enabled = false, .depth_compare = gpu::CompareFunction::Always};
        return device.create_render_pipeline(
            {.label = std::move(label),
             .layout = *layout,
             .vertex = {.module = *module, .entry_point = "vs_text", .buffers = {text_vertex_layout()}},
             .depth_stencil = depth,
             .fragment = gpu::FragmentState{.module = *module,
                                            .entry_point = "fs_text",
                                            .targets = {gpu::ColorTargetState{.format = target, .blend = blend}}}});
    };
    auto pipeline = make("Text Batch Pipeline", format, true, gpu::BlendState::alpha_blending());
    if (!pipeline) return std::unexpected(pipeline.error());
    p.pipeline_ = std::move(*pipeline);
    // Glyphs blended over the layer's transparent black leave their colour
    // premultiplied by what covers it, and their coverage combined as the
    // canvas's alpha would combine it.
    auto fill = make("Text Layer Fill Pipeline", kLayerFormat, false, gpu::BlendState::alpha_blending());
    if (!fill) return std::unexpected(fill.error());
    p.layer_fill_ = std::move(*fill);
    // The layer's colour is already multiplied by coverage, so the source factor is One. White at
    // coverage 0.5 is stored as 0.5; over a canvas value of 0.2 it gives 0.5 + 0.2 * 0.5 = 0.6,
    // the same as drawing the glyph directly. Multiplying by alpha a second time would darken it
    // to 0.35.
    const gpu::BlendComponent premultiplied{gpu::BlendFactor::One, gpu::BlendFactor::OneMinusSrcAlpha,
                                            gpu::BlendOperation::Add};
    auto draw = make("Text Layer Pipeline", format, true, gpu::BlendState{premultiplied, premultiplied});
    if (!draw) return std::unexpected(draw.error());
    p.layer_draw_ = std::move(*draw);
    // A text's glyphs share its one colour: the brightest of the colours
    // met is that colour wherever a glyph covers, and the coverage combines
    // as blending over the canvas would combine it.
    const gpu::BlendComponent brightest{gpu::BlendFactor::One, gpu::BlendFactor::One, gpu::BlendOperation::Max};
    auto picture = make("Text Picture Fill Pipeline", kLayerFormat, false,
                        gpu::BlendState{brightest, gpu::BlendState::alpha_blending().alpha});
    if (!picture) return std::unexpected(picture.error());
    p.picture_fill_ = std::move(*picture);
    // A layer's texels lie on the canvas's pixels.
    auto sampler = device.create_sampler(
        {.label = "text_layer_sampler", .mag_filter = gpu::FilterMode::Linear, .min_filter = gpu::FilterMode::Linear});
    if (!sampler) return std::unexpected(sampler.error());
    p.layer_sampler_ = std::move(*sampler);
    p.layouts_ = layouts;
    return p;
}

// Any one of these settings is enough. They act on the text's rectangle as a whole, while a batch
// slot carries only a transform and an alpha and so has no way to apply them.
bool needs_picture(const DrawData& data) {
    return data.crop_mode != kUserCropMode || data.crop != glm::vec4(0.0f) || data.corner_radius != glm::vec4(0.0f) ||
           data.border_width != 0;
}

// Whether a text may be passed to TextBatches::add. The atlas is required because flush reads the
// page without checking it; the other conditions rule out what a slot cannot express.
bool batchable(const texture::TextureResource& text, const Uniforms& uniforms) {
    return text.atlas() && !needs_node_shader(uniforms) && uniforms.crop_mode[0] == kUserCropMode &&
           uniforms.crop == glm::vec4(0.0f);
}

// Starts a frame. The batches themselves stay, since their buffers and layers are what the new
// frame is compared with; only the position in them goes back to 0. With pipeline_ null,
// fill_layers fills nothing unless some flush of this frame has drawn.
void TextBatches::begin(std::uint32_t width, std::uint32_t height) {
    next_ = 0;
    canvas_ = {width, height};
    pipeline_ = nullptr;
    texts_.clear();
    slots_.clear();
    page_.reset();
}

// Queues a text; drawing waits for a flush. Only the text's address is kept, so it must stay alive
// and unchanged until then, while the transform and alpha are copied. The caller has to flush
// after the last text, and before drawing anything that must lie above the queued ones.
void TextBatches::add(NodePass& pass, const gpu::Queue& queue, const texture::TextureResource& text,
                      const Uniforms& uniforms) {
    // One draw call binds one atlas page, so a text from another page closes the current batch.
    // Texts on pages A, A, B, A make three batches, because their order is kept.
    if (!texts_.empty() && text.atlas() != page_) flush(pass, queue);
    page_ = text.atlas();
    texts_.push_back(&text);
    slots_.push_back({uniforms.transform, glm::vec4(uniforms.alpha, 0.0f, 0.0f, 0.0f)});
}

// Describes the batch in the order of texts_, with each text's place in the shared vertex buffer.
// Texts of 3, 5 and 2 quads get a first_quad of 0, 3 and 8.
std::vector<TextBatches::Member> TextBatches::members() const {
    std::vector<Member> members;
    members.reserve(texts_.size());
    std::size_t quads = 0;
    for (const auto* text : texts_) {
        const std::size_t n = text->vertices().size() / 4;
        members.push_back({text->id(), text->quads_version(), quads, n});
        quads += n;
    }
    return members;
}

// Brings the vertex buffer up to date at the least cost: nothing if no member changed, single
// ranges if only glyphs changed, otherwise the whole batch. The members must describe the current
// texts_, index for index.
AppResult<void> TextBatches::write_quads(Buffers& buffers, std::vector<Member> members, const TextPipeline& pipeline,
                                         const gpu::Queue& queue) {
    if (members == buffers.members) return {};
    std::size_t quads = 0;
    for (const auto& m : members) quads += m.quads;
    // The same texts, in the same order, with the same quad counts. Then every text keeps its
    // range in the buffer, and the slot indices already stamped into the vertices stay right.
    // Swapping two texts breaks this even if their glyphs are unchanged.
    const auto same_shape = [&] {
        if (members.size() != buffers.members.size()) return false;
        for (std::size_t i = 0; i < members.size(); ++i)
            if (members[i].id != buffers.members[i].id || members[i].quads != buffers.members[i].quads) return false;
        return true;
    };
    std::vector<TextVertex> vertices;
    if (same_shape()) {
        // Only the texts whose quads changed, each into its own range.
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].quads_version == buffers.members[i].quads_version) continue;
            vertices.clear();
            append_quads(vertices, *texts_[i], static_cast<std::uint32_t>(i));
            // Four vertices to a quad: a text whose first_quad is 3 starts at vertex 12. Its
            // length is unchanged, so the write cannot run into the next text's range.
            if (auto written = queue.write_buffer(buffers.vertices, members[i].first_quad * 4 * sizeof(TextVertex),
                                                  std::as_bytes(std::span(vertices)));
                !written)
                return written;
            ++counters_.texts_written;
            counters_.quads_written += members[i].quads;
        }
        // Stored only after all ranges are written. If one write fails, the old versions remain
        // and the changed texts are written again next time.
        buffers.members = std::move(members);
        return {};
    }
    vertices.reserve(quads * 4);
    for (std::size_t i = 0; i < texts_.size(); ++i) append_quads(vertices, *texts_[i], static_cast<std::uint32_t>(i));
    const auto bytes = std::as_bytes(std::span(vertices));
    if (!buffers.vertices || buffers.vertices.size() < bytes.size()) {
        // Five quads round up to 8 and are doubled to 16, which is room for 64 vertices. The batch
        // can then grow to 16 quads before new buffers are needed.
        const std::size_t room = room_for(quads);
        auto vb = pipeline.device().create_buffer({.label = "text_batch_vertex_buffer",
                                                   .size = room * 4 * sizeof(TextVertex),
                                                   .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst});
        if (!vb) return std::unexpected(vb.error());
        auto ib = texture::create_index_buffer("text_batch", pipeline.device(), room * 4);
        if (!ib) return std::unexpected(ib.error());
        // Replaced together, once both exist, so that the index buffer always covers as many quads
        // as the vertex buffer has room for.
        buffers.vertices = std::move(*vb);
        buffers.indices = std::move(*ib);
    }
    if (!bytes.empty())
        if (auto written = queue.write_buffer(buffers.vertices, 0, bytes); !written) return written;
    counters_.texts_written += members.size();
    counters_.quads_written += quads;
    buffers.members = std::move(members);
    return {};
}

// Uploads the transforms and alphas when any of them differs from the last upload. Being separate
// from the quads, a text that only moves or fades costs a slot write and no vertex write.
AppResult<void> TextBatches::write_slots(Buffers& buffers, const TextPipeline& pipeline, const gpu::Queue& queue) {
    if (slots_ == buffers.slot_values) return {};
    const auto bytes = std::as_bytes(std::span(slots_));
    if (!buffers.slots || buffers.slots.size() < bytes.size()) {
        auto made = pipeline.device().create_buffer({.label = "text_batch_slots",
                                                     .size = room_for(slots_.size()) * sizeof(Slot),
                                                     .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
        if (!made) return std::unexpected(made.error());
        // A bind group refers to one particular buffer, so a larger slot buffer needs a new group,
        // and the two are swapped in together.
        auto group =
            pipeline.device().create_bind_group({.label = "text_batch_slots_bind_group",
                                                 .layout = pipeline.slots_layout(),
                                                 .entries = {{.binding = 0, .resource = gpu::BufferBinding{*made}}}});
        if (!group) return std::unexpected(group.error());
        buffers.slots = std::move(*made);
        buffers.slots_group = std::move(*group);
    }
    if (auto written = queue.write_buffer(buffers.slots, 0, bytes); !written) return written;
    ++counters_.slot_writes;
    // A copy, because flush clears slots_ once the batch is done and the next frame still needs
    // these values to compare with.
    buffers.slot_values = slots_;
    return {};
}

// Draws the gathered texts as one batch and empties the lists. A run that stays the same draws
// glyphs in its first frame, draws them again in the second and is marked for a layer, which
// fill_layers then renders; from the third frame on, it is one quad. Any change brings the glyphs
// back.
void TextBatches::flush(NodePass& pass, const gpu::Queue& queue) {
    if (texts_.empty()) return;
    const auto* pipeline = pass.text_pipeline();
    // The nth flush of a frame uses the nth batch, so a run finds its own buffers again as long as
    // the runs before it stay the same in number.
    if (next_ == batches_.size()) batches_.emplace_back();
    auto& buffers = batches_[next_++];
    // Everything that decides the batch's pixels: glyphs, transforms, alphas, atlas page and
    // canvas size. Equal values mean that an earlier rendering can stand in for this one.
    Drawn drawn{members(), slots_, page_->page_id, canvas_};
    std::size_t quads = 0;
    for (const auto& m : drawn.members) quads += m.quads;
    buffers.fill = false;
    const bool from_layer = buffers.layer && buffers.layer->drawn == drawn;
    // A batch that cannot be written is left undrawn for the frame, as a
    // node whose resources are missing is.
    if (pipeline && quads > 0 && write_quads(buffers, drawn.members, *pipeline, queue) &&
        write_slots(buffers, *pipeline, queue)) {
        // Has to be set before draw_layer, which takes its pipeline from this member, and it is
        // what lets fill_layers run at the end of the frame.
        pipeline_ = pipeline;
        // Reported for each text in both cases, so the pass gets the same bounds whether glyphs or
        // a layer are drawn.
        for (std::size_t i = 0; i < texts_.size(); ++i) pass.note_drawn(slots_[i].transform, texts_[i]->bounds());
        if (from_layer && draw_layer(pass, buffers)) {
            ++counters_.layer_draws;
        } else {
            pass.pass.set_pipeline(pipeline->pipeline());
            // Only groups 0 and 1 are set here. The layout also has the projection at group 2,
            // which must already be bound on the pass.
            pass.pass.set_bind_group(0, page_->bind_group);
            pass.pass.set_bind_group(1, buffers.slots_group);
            pass.pass.set_vertex_buffer(0, buffers.vertices);
            pass.pass.set_index_buffer(buffers.indices, gpu::IndexFormat::Uint32);
            // Six indices, two triangles, for each quad of four vertices.
            pass.pass.draw_indexed(static_cast<std::uint32_t>(quads * 6));
            // Drawn as the frame before: worth a layer, from the next frame on.
            if (buffers.drawn == drawn && canvas_.x > 0 && canvas_.y > 0) {
                PixelRect rect;
                for (std::size_t i = 0; i < texts_.size(); ++i) {
                    const auto covered = covered_pixels(slots_[i].transform, texts_[i]->bounds());
                    // While nothing has been gathered, the text's rectangle replaces the empty one
                    // instead of being joined to it, so the empty rectangle's coordinates do not
                    // count.
                    rect = rect.empty() ? covered : rect.joined(covered);
                }
                // Only pixels on the canvas are worth keeping. A text covering 1900 to 2000 on a
                // canvas 1920 wide needs a layer 20 pixels wide, and a batch wholly outside leaves
                // an empty rectangle and gets no layer.
                buffers.fill_rect = rect.clipped(canvas_.x, canvas_.y);
                buffers.fill = !buffers.fill_rect.empty();
                buffers.fill_quads = quads;
                // page_ is reset at the end of this call, but the layer is filled only in
                // fill_layers, so the batch keeps the page until then.
                buffers.fill_page = page_;
            }
        }
        // The pipeline was set directly on the inner pass, so the NodePass has to be told that
        // what it last set is no longer in force.
        pass.pipeline_changed();
        ++counters_.draws;
    }
    // Replaced only now, since the test above needs the previous frame's value. If a layer is to
    // be filled, fill_layer copies this one into it as the description of its contents.
    buffers.drawn = std::move(drawn);
    texts_.clear();
    slots_.clear();
    page_.reset();
}

// Counts the texture as allocated, at 4 bytes a texel, not the part in use: a 300 by 40 run has a
// 320 by 64 texture and counts 81,920 bytes.
std::size_t TextBatches::Layer::bytes() const { return std::size_t{texture.width()} * texture.height() * 4; }

// The sum that is held against layer_budget_. It covers the textures of layers and pictures, not
// their vertex, index or projection buffers.
std::size_t TextBatches::layer_bytes() const {
    std::size_t held = 0;
    for (const auto& b : batches_)
        if (b.layer) held += b.layer->bytes();
    for (const auto& [id, picture] : pictures_)
        held += std::size_t{picture.texture.width()} * picture.texture.height() * 4;
    return held;
}

// The layer's quad is already in canvas pixels, with each text's transform and alpha rendered into
// it, so it is drawn with the identity slot. The batch's index buffer serves here too, its first
// six indices being those of one quad. Both buffers.layer and pipeline_ must be set.
AppResult<void> TextBatches::draw_layer(NodePass& pass, const Buffers& buffers) {
    const auto& layer = *buffers.layer;
    pass.pass.set_pipeline(pipeline_->layer_draw());
    pass.pass.set_bind_group(0, layer.texture_group);
    pass.pass.set_bind_group(1, identity_group_);
    pass.pass.set_vertex_buffer(0, layer.quad);
    pass.pass.set_index_buffer(buffers.indices, gpu::IndexFormat::Uint32);
    pass.pass.draw_indexed(6);
    return {};
}

// Made at the first need and then shared by all layers and pictures.
AppResult<void> TextBatches::make_identity_slot(const TextPipeline& p) {
    if (identity_slot_) return {};
    // Glyph quads lie a little behind 0 each: a depth halfway into the clip
    // volume keeps every one of them in it.
    Slot identity{};
    identity.transform[3][2] = 0.5f;
    auto slot = p.device().create_buffer_init({.label = "text_layer_slot",
                                               .contents = std::as_bytes(std::span(&identity, 1)),
                                               .usage = gpu::BufferUsage::Storage});
    if (!slot) return std::unexpected(slot.error());
    auto group = p.device().create_bind_group({.label = "text_layer_slot_bind_group",
                                               .layout = p.slots_layout(),
                                               .entries = {{.binding = 0, .resource = gpu::BufferBinding{*slot}}}});
    if (!group) return std::unexpected(group.error());
    // identity_slot_ is also the sign that both objects exist, so it is set only once the bind
    // group has been made. After a failure, the next call starts afresh.
    identity_slot_ = std::move(*slot);
    identity_group_ = std::move(*group);
    return {};
}

// Makes sure there is an up-to-date picture of the text for this frame. It records a render pass
// of its own, so it must be called while no other pass is open on the encoder, and ahead of the
// pass that draws the picture. If it gives up, nothing is reported; draw_picture then returns
// false.
void TextBatches::prepare_picture(const texture::TextureResource& text, std::uint32_t width, std::uint32_t height,
                                  const TextPipeline& pipeline, gpu::CommandEncoder& encoder) {
    if (!text.atlas() || width == 0 || height == 0) return;
    auto found = pictures_.find(text.id());
    if (found != pictures_.end() && found->second.quads_version == text.quads_version() &&
        found->second.texture.width() == width && found->second.texture.height() == height) {
        // Marks the picture as wanted in this frame. Without the mark draw_picture would refuse it
        // and fill_layers would drop it.
        found->second.used = frame_;
        return;
    }
    // The outdated picture goes before the budget is checked, so its bytes do not count against
    // its replacement.
    if (found != pictures_.end()) pictures_.erase(found);
    const std::size_t bytes = std::size_t{width} * height * 4;
    // Pictures no frame asks for any longer go first, the least recently
    // asked for first.
    while (layer_bytes() + bytes > layer_budget_) {
        auto oldest = pictures_.end();
        for (auto it = pictures_.begin(); it != pictures_.end(); ++it)
            if (it->second.used < frame_ && (oldest == pictures_.end() || it->second.used < oldest->second.used))
                oldest = it;
        // What remains is in use by this frame or belongs to layers, and neither is given up for a
        // new picture.
        if (oldest == pictures_.end()) return;
        pictures_.erase(oldest);
    }
    Picture picture;
    if (!fill_picture(picture, text, width, height, pipeline, encoder)) return;
    picture.used = frame_;
    pictures_.insert_or_assign(text.id(), std::move(picture));
    ++counters_.picture_fills;
}

// Renders the text's glyphs, in the text's own coordinates, into a texture of exactly the given
// size. The GPU objects are first made as locals, so a failure records no pass. The caller must
// have checked that the text has an atlas.
AppResult<void> TextBatches::fill_picture(Picture& picture, const texture::TextureResource& text, std::uint32_t width,
                                          std::uint32_t height, const TextPipeline& p, gpu::CommandEncoder& encoder) {
    const auto& device = p.device();
    if (auto made = make_identity_slot(p); !made) return made;
    auto texture =
        device.create_texture({.label = "text_picture_" + text.id(),
                               .size = {width, height, 1},
                               .format = TextPipeline::kLayerFormat,
                               .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment});
    if (!texture) return std::unexpected(texture.error());
    auto sampler = texture::create_sampler(device);
    if (!sampler) return std::unexpected(sampler.error());
    auto group = texture::create_bind_group("text_picture_" + text.id(), texture->create_view(), *sampler, device,
                                            p.layouts().texture);
    if (!group) return std::unexpected(group.error());
    std::vector<TextVertex> glyphs;
    // The identity buffer has a single entry, so every vertex uses slot 0. The node's transform is
    // left for draw_picture, which is why moving the node does not make the picture stale.
    append_quads(glyphs, text, 0);
    auto glyph_buffer = device.create_buffer_init({.label = "text_picture_glyphs",
                                                   .contents = std::as_bytes(std::span(glyphs)),
                                                   .usage = gpu::BufferUsage::Vertex});
    if (!glyph_buffer) return std::unexpected(glyph_buffer.error());
    auto glyph_indices = texture::create_index_buffer("text_picture_glyphs", device, glyphs.size());
    if (!glyph_indices) return std::unexpected(glyph_indices.error());
    const glm::mat4 projection = projection_matrix(width, height);
    auto projection_buffer = device.create_buffer_init({.label = "text_picture_projection",
                                                        .contents = std::as_bytes(std::span(&projection, 1)),
                                                        .usage = gpu::BufferUsage::Uniform});
    if (!projection_buffer) return std::unexpected(projection_buffer.error());
    auto projection_group =
        device.create_bind_group({.label = "text_picture_projection_bind_group",
                                  .layout = p.layouts().projection,
                                  .entries = {{.binding = 0, .resource = gpu::BufferBinding{*projection_buffer}}}});
    if (!projection_group) return std::unexpected(projection_group.error());
    // Covers the text's area from the origin to width and height. The node's uniform places it on
    // the canvas when it is drawn.
    const auto quad = quad_vertices(float(width), float(height));
    auto quad_buffer = device.create_buffer_init(
        {.label = "text_picture_quad", .contents = std::as_bytes(std::span(quad)), .usage = gpu::BufferUsage::Vertex});
    if (!quad_buffer) return std::unexpected(quad_buffer.error());
    auto quad_indices = texture::create_index_buffer("text_picture_quad", device, quad.size());
    if (!quad_indices) return std::unexpected(quad_indices.error());
    picture.texture = std::move(*texture);
    picture.texture_group = std::move(*group);
    // The pass below is only recorded here and runs once the encoder is submitted, so the picture
    // keeps the buffers it reads.
    picture.glyphs = std::move(*glyph_buffer);
    picture.glyph_indices = std::move(*glyph_indices);
    picture.projection = std::move(*projection_buffer);
    picture.projection_group = std::move(*projection_group);
    picture.quad = std::move(*quad_buffer);
    picture.quad_indices = std::move(*quad_indices);
    picture.quads_version = text.quads_version();
    auto pass = encoder.begin_render_pass(
        {.label = "text_picture_pass",
         .color_attachments = {gpu::RenderPassColorAttachment{
             .view = picture.texture.create_view(),
             .ops = {gpu::LoadOp::Clear, gpu::Color{0.0, 0.0, 0.0, 0.0}, gpu::StoreOp::Store}}}});
    // The pass runs even for a text without glyphs, because its clear is what makes the new
    // texture transparent.
    if (!glyphs.empty()) {
        pass.set_pipeline(p.picture_fill());
        pass.set_bind_group(0, text.atlas()->bind_group);
        pass.set_bind_group(1, identity_group_);
        pass.set_bind_group(2, picture.projection_group);
        pass.set_viewport(0.0f, 0.0f, float(width), float(height), 0.0f, 1.0f);
        pass.set_vertex_buffer(0, picture.glyphs);
        pass.set_index_buffer(picture.glyph_indices, gpu::IndexFormat::Uint32);
        // Twelve vertices are three quads and give 18 indices.
        pass.draw_indexed(static_cast<std::uint32_t>(glyphs.size() / 4 * 6));
    }
    pass.end();
    return {};
}

// Draws the text's picture with the node's own uniform in place of a batch slot. It returns false,
// having drawn nothing, unless prepare_picture has provided or confirmed a picture of the current
// glyphs in this same frame; the caller then has to handle the text some other way.
bool TextBatches::draw_picture(NodePass& pass, const texture::TextureResource& text,
                               const UniformResource& uniform) const {
    auto found = pictures_.find(text.id());
    if (found == pictures_.end() || found->second.quads_version != text.quads_version() || found->second.used != frame_)
        return false;
    const auto& picture = found->second;
    pass.pass.set_bind_group(0, picture.texture_group);
    pass.pass.set_bind_group(1, uniform.bind_group());
    pass.pass.set_vertex_buffer(0, picture.quad);
    pass.pass.set_index_buffer(picture.quad_indices, gpu::IndexFormat::Uint32);
    pass.use(uniform.uniforms);
    pass.note_drawn(uniform.uniforms.transform,
                    {0.0f, 0.0f, float(picture.texture.width()), float(picture.texture.height())});
    pass.pass.draw_indexed(6);
    return true;
}

// Ends the frame: renders the layers that flush marked, drops what was not used and advances the
// frame counter. Call it once a frame, after the last flush and with no render pass open on the
// encoder.
void TextBatches::fill_layers(gpu::CommandEncoder& encoder) {
    // Batches past this frame's last keep nothing: their runs are gone.
    for (std::size_t i = next_; i < batches_.size(); ++i) {
        batches_[i].layer.reset();
        batches_[i].drawn.reset();
        batches_[i].fill = false;
    }
    for (std::size_t i = 0; i < next_ && pipeline_; ++i) {
        auto& buffers = batches_[i];
        if (!buffers.fill) continue;
        buffers.fill = false;
        // A failure is not passed on. Without a layer the batch goes on drawing its glyphs, and it
        // is marked again if it repeats in the next frame.
        if (auto filled = fill_layer(buffers, encoder); !filled) buffers.layer.reset();
        buffers.fill_page.reset();
    }
    // A picture this frame did not ask for belongs to a text no longer shown
    // so: made again if it is.
    std::erase_if(pictures_, [&](const auto& entry) { return entry.second.used != frame_; });
    // Has to follow the sweep. The pictures that survive now count as one frame old, so
    // prepare_picture may evict them until the new frame asks for them.
    ++frame_;
}

// Renders the batch's glyphs into its layer, reusing the texture if it is large enough. It relies
// on the vertices, slots and page that flush left in the buffers. On an error the layer may be
// gone or half updated, and fill_layers resets it.
AppResult<void> TextBatches::fill_layer(Buffers& buffers, gpu::CommandEncoder& encoder) {
    const auto& p = *pipeline_;
    const auto& device = p.device();
    const auto& rect = buffers.fill_rect;
    const auto w = static_cast<std::uint32_t>(rect.width());
    const auto h = static_cast<std::uint32_t>(rect.height());
    // Sides rounded up to steps of 64, so that a run that grows a little
    // keeps its texture.
    const auto step = [](std::uint32_t v) { return (v + 63u) / 64u * 64u; };
    // A width of 1 or 64 gives 64, and 65 gives 128.
    const std::uint32_t tw = step(w);
    const std::uint32_t th = step(h);
    // Compared with the sides actually needed, not the rounded ones. A layer made for a width of
    // 300 is 320 wide, so it still serves at 310, while 330 needs a new one of 384. A run that
    // shrinks keeps its larger texture.
    const bool fits = buffers.layer && buffers.layer->texture.width() >= w && buffers.layer->texture.height() >= h;
    if (!fits) {
        // The batch's own layer is about to be dropped, so its bytes are taken off before the
        // check. Unlike prepare_picture, this evicts nothing: a layer that does not fit is
        // refused.
        const std::size_t others = layer_bytes() - (buffers.layer ? buffers.layer->bytes() : 0);
        buffers.layer.reset();
        if (others + std::size_t{tw} * th * 4 > layer_budget_)
            return std::unexpected(shared_lib::errors::application::create_graphics_error(shared_lib::ErrorCode::Error,
                                                                                          "Text layers are full"));
        Layer layer;
        auto texture =
            device.create_texture({.label = "text_layer",
                                   .size = {tw, th, 1},
                                   .format = TextPipeline::kLayerFormat,
                                   .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment});
        if (!texture) return std::unexpected(texture.error());
        auto group = texture::create_bind_group("text_layer", texture->create_view(), p.layer_sampler(), device,
                                                p.layouts().texture);
        if (!group) return std::unexpected(group.error());
        layer.texture = std::move(*texture);
        layer.texture_group = std::move(*group);
        auto projection = device.create_buffer({.label = "text_layer_projection",
                                                .size = sizeof(glm::mat4),
                                                .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
        if (!projection) return std::unexpected(projection.error());
        auto projection_group =
            device.create_bind_group({.label = "text_layer_projection_bind_group",
                                      .layout = p.layouts().projection,
                                      .entries = {{.binding = 0, .resource = gpu::BufferBinding{*projection}}}});
        if (!projection_group) return std::unexpected(projection_group.error());
        layer.projection = std::move(*projection);
        layer.projection_group = std::move(*projection_group);
        auto quad = device.create_buffer({.label = "text_layer_quad",
                                          .size = 4 * sizeof(TextVertex),
                                          .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst});
        if (!quad) return std::unexpected(quad.error());
        layer.quad = std::move(*quad);
        buffers.layer = std::move(layer);
    }
    if (auto made = make_identity_slot(p); !made) return made;
    auto& layer = *buffers.layer;
    const auto queue = device.queue();
    // The canvas's pixels of the rectangle onto the layer's, one to one.
    const glm::mat4 projection = projection_matrix(layer.texture.width(), layer.texture.height()) *
                                 glm::translate(glm::mat4(1.0f), glm::vec3(-float(rect.x0), -float(rect.y0), 0.0f));
    // A reused layer can be overwritten here without harm to this frame, since a batch is marked
    // for filling only when it has drawn its glyphs and not its layer.
    if (auto written = queue.write_buffer(layer.projection, 0, std::as_bytes(std::span(&projection, 1))); !written)
        return written;
    const float x0 = float(rect.x0), y0 = float(rect.y0), x1 = float(rect.x1), y1 = float(rect.y1);
    // The run fills only a corner of the rounded texture, and the quad must sample just that part.
    // For 300 by 40 pixels in a 320 by 64 texture, u is 0.9375 and v is 0.625.
    const float u = float(w) / float(layer.texture.width());
    const float v = float(h) / float(layer.texture.height());
    const std::array<TextVertex, 4> quad{
        TextVertex{{x0, y1, 0.0f}, {0.0f, v}, 0}, TextVertex{{x1, y1, 0.0f}, {u, v}, 0},
        TextVertex{{x0, y0, 0.0f}, {0.0f, 0.0f}, 0}, TextVertex{{x1, y0, 0.0f}, {u, 0.0f}, 0}};
    if (auto written = queue.write_buffer(layer.quad, 0, std::as_bytes(std::span(quad))); !written) return written;
    {
        // The clear wipes what an earlier run left in a reused texture, including the part outside
        // the new rectangle.
        auto pass = encoder.begin_render_pass(
            {.label = "text_layer_pass",
             .color_attachments = {gpu::RenderPassColorAttachment{
                 .view = layer.texture.create_view(),
                 .ops = {gpu::LoadOp::Clear, gpu::Color{0.0, 0.0, 0.0, 0.0}, gpu::StoreOp::Store}}}});
        pass.set_pipeline(p.layer_fill());
        pass.set_bind_group(0, buffers.fill_page->bind_group);
        pass.set_bind_group(1, buffers.slots_group);
        // This projection takes in the shift by the rectangle's corner, so the glyphs keep their
        // canvas transforms: with x0 at 100, canvas pixel 130 lands on layer pixel 30.
        pass.set_bind_group(2, layer.projection_group);
        pass.set_viewport(0.0f, 0.0f, float(layer.texture.width()), float(layer.texture.height()), 0.0f, 1.0f);
        pass.set_vertex_buffer(0, buffers.vertices);
        pass.set_index_buffer(buffers.indices, gpu::IndexFormat::Uint32);
        pass.draw_indexed(static_cast<std::uint32_t>(buffers.fill_quads * 6));
        pass.end();
    }
    layer.rect = rect;
    // Set last, as this is what flush compares to decide that the layer may stand in for the
    // glyphs. Until here a reused layer still carries the description of its former contents.
    layer.drawn = *buffers.drawn;
    ++counters_.layer_fills;
    return {};
}

}  // namespace graphics_engine::passes::text_batch
