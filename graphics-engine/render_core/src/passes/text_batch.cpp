#include "graphics_engine/passes/text_batch.hpp"

#include <algorithm>
#include <bit>
#include <span>

#include "graphics_engine/passes/texture.hpp"
#include "passes/text_batch.glsl.hpp"

namespace graphics_engine::passes::text_batch {

namespace {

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

void append_quads(std::vector<TextVertex>& out, const texture::TextureResource& text, std::uint32_t slot) {
    for (const auto& v : text.vertices()) out.push_back({v.position, v.tex_coords, slot});
}

}  // namespace

AppResult<TextPipeline> TextPipeline::create(const gpu::Device& device, const BindGroupLayouts& layouts,
                                             gpu::TextureFormat format, DepthTarget depth) {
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
    auto pipeline = device.create_render_pipeline(
        {.label = "Text Batch Pipeline",
         .layout = *layout,
         .vertex = {.module = *module, .entry_point = "vs_text", .buffers = {text_vertex_layout()}},
         .depth_stencil = depth == DepthTarget::Tested
                              ? std::optional(gpu::DepthStencilState{.depth_write_enabled = false,
                                                                     .depth_compare = gpu::CompareFunction::Always})
                              : std::nullopt,
         .fragment = gpu::FragmentState{
             .module = *module,
             .entry_point = "fs_text",
             .targets = {gpu::ColorTargetState{.format = format, .blend = gpu::BlendState::alpha_blending()}}}});
    if (!pipeline) return std::unexpected(pipeline.error());
    p.pipeline_ = std::move(*pipeline);
    return p;
}

bool batchable(const texture::TextureResource& text, const Uniforms& uniforms) {
    return text.atlas() && !needs_node_shader(uniforms) && uniforms.crop_mode[0] == kUserCropMode &&
           uniforms.crop == glm::vec4(0.0f);
}

void TextBatches::begin() {
    next_ = 0;
    texts_.clear();
    slots_.clear();
    page_.reset();
}

void TextBatches::add(NodePass& pass, const gpu::Queue& queue, const texture::TextureResource& text,
                      const Uniforms& uniforms) {
    if (!texts_.empty() && text.atlas() != page_) flush(pass, queue);
    page_ = text.atlas();
    texts_.push_back(&text);
    slots_.push_back({uniforms.transform, glm::vec4(uniforms.alpha, 0.0f, 0.0f, 0.0f)});
}

AppResult<void> TextBatches::write_quads(Buffers& buffers, const TextPipeline& pipeline, const gpu::Queue& queue) {
    std::vector<Member> members;
    members.reserve(texts_.size());
    std::size_t quads = 0;
    for (const auto* text : texts_) {
        const std::size_t n = text->vertices().size() / 4;
        members.push_back({text->id(), text->quads_version(), quads, n});
        quads += n;
    }
    if (members == buffers.members) return {};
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
            if (auto written = queue.write_buffer(buffers.vertices, members[i].first_quad * 4 * sizeof(TextVertex),
                                                  std::as_bytes(std::span(vertices)));
                !written)
                return written;
            ++counters_.texts_written;
            counters_.quads_written += members[i].quads;
        }
        buffers.members = std::move(members);
        return {};
    }
    vertices.reserve(quads * 4);
    for (std::size_t i = 0; i < texts_.size(); ++i) append_quads(vertices, *texts_[i], static_cast<std::uint32_t>(i));
    const auto bytes = std::as_bytes(std::span(vertices));
    if (!buffers.vertices || buffers.vertices.size() < bytes.size()) {
        const std::size_t room = room_for(quads);
        auto vb = pipeline.device().create_buffer({.label = "text_batch_vertex_buffer",
                                                   .size = room * 4 * sizeof(TextVertex),
                                                   .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst});
        if (!vb) return std::unexpected(vb.error());
        auto ib = texture::create_index_buffer("text_batch", pipeline.device(), room * 4);
        if (!ib) return std::unexpected(ib.error());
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

AppResult<void> TextBatches::write_slots(Buffers& buffers, const TextPipeline& pipeline, const gpu::Queue& queue) {
    if (slots_ == buffers.slot_values) return {};
    const auto bytes = std::as_bytes(std::span(slots_));
    if (!buffers.slots || buffers.slots.size() < bytes.size()) {
        auto made = pipeline.device().create_buffer({.label = "text_batch_slots",
                                                     .size = room_for(slots_.size()) * sizeof(Slot),
                                                     .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
        if (!made) return std::unexpected(made.error());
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
    buffers.slot_values = slots_;
    return {};
}

void TextBatches::flush(NodePass& pass, const gpu::Queue& queue) {
    if (texts_.empty()) return;
    const auto* pipeline = pass.text_pipeline();
    if (next_ == batches_.size()) batches_.emplace_back();
    auto& buffers = batches_[next_++];
    std::size_t quads = 0;
    for (const auto* text : texts_) quads += text->vertices().size() / 4;
    // A batch that cannot be written is left undrawn for the frame, as a
    // node whose resources are missing is.
    if (pipeline && quads > 0 && write_quads(buffers, *pipeline, queue) && write_slots(buffers, *pipeline, queue)) {
        pass.pass.set_pipeline(pipeline->pipeline());
        pass.pipeline_changed();
        pass.pass.set_bind_group(0, page_->bind_group);
        pass.pass.set_bind_group(1, buffers.slots_group);
        pass.pass.set_vertex_buffer(0, buffers.vertices);
        pass.pass.set_index_buffer(buffers.indices, gpu::IndexFormat::Uint32);
        for (std::size_t i = 0; i < texts_.size(); ++i) pass.note_drawn(slots_[i].transform, texts_[i]->bounds());
        pass.pass.draw_indexed(static_cast<std::uint32_t>(quads * 6));
        ++counters_.draws;
    }
    texts_.clear();
    slots_.clear();
    page_.reset();
}

}  // namespace graphics_engine::passes::text_batch
