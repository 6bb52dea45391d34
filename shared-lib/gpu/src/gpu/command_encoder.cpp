// Command encoders, render passes and compute passes: commands run on the
// device's context as they are encoded.

#include <algorithm>

#include "gpu/objects.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gpu {

using detail::gpu_error;

namespace detail {

// Keeps the first error and ignores later ones, so the message that reaches the caller through
// finish names the original cause and not a failure that followed from it. The encoder's label
// goes in front of the message.
void EncoderState::fail(std::string_view message) {
    if (!error) error = gpu_error(fmt::format("Command encoder \"{}\": {}", label, message));
}

// The gate that commands pass through before touching GL. Once an error is stored it returns null,
// so the rest of a recording turns into no-ops and callers need not check each call. A failure to
// enter the device is stored as the encoder's error in the same way, and finish reports it.
ContextCore* EncoderState::usable() {
    if (error) return nullptr;
    auto core = enter(*device);
    if (!core) {
        error = core.error();
        return nullptr;
    }
    return *core;
}

// Makes the bindings of one group current in the context, at points computed by gl_binding from
// the group index and the binding number. The buffers, textures and images are bound at once,
// before the group has been compared with a pipeline layout; that comparison waits for
// groups_ready at the draw or dispatch.
void bind_group_to_context(ContextCore& core, std::uint32_t index, const BindGroupState& group) {
    core.sync_generation();
    GLuint sampler = 0;
    // The sampler is looked up in a pass of its own, because a texture may come earlier in the
    // list than the sampler that goes with it. If a group holds several samplers, the last one
    // wins and serves all its textures. With none, the name stays 0 and GL uses the sampling
    // parameters of the texture itself.
    for (const auto& b : group.bindings) {
        if (b.entry.kind == BindingKind::Sampler) sampler = detail::state_of(b.sampler)->name;
    }
    for (const auto& b : group.bindings) {
        GLuint point = gl_binding(index, b.entry.binding);
        switch (b.entry.kind) {
            case BindingKind::UniformBuffer:
                core.state.bind_buffer_range(GL_UNIFORM_BUFFER, point, detail::gl_name(b.buffer),
                                             static_cast<GLintptr>(b.offset), static_cast<GLsizeiptr>(b.size));
                break;
            case BindingKind::StorageBuffer:
            case BindingKind::ReadOnlyStorageBuffer:
                core.state.bind_buffer_range(GL_SHADER_STORAGE_BUFFER, point, detail::gl_name(b.buffer),
                                             static_cast<GLintptr>(b.offset), static_cast<GLsizeiptr>(b.size));
                break;
            // Nothing to bind here: GLSL's combined samplers take their sampler from the texture's
            // unit, so it is attached in the Texture case below.
            case BindingKind::Sampler: break;
            case BindingKind::Texture:
                core.state.bind_texture_unit(point, detail::gl_name(b.view.texture()));
                core.state.bind_sampler(point, sampler);
                break;
            case BindingKind::StorageTexture: {
                GLenum access = b.entry.access == StorageTextureAccess::ReadOnly    ? GL_READ_ONLY
                                : b.entry.access == StorageTextureAccess::WriteOnly ? GL_WRITE_ONLY
                                                                                    : GL_READ_WRITE;
                // Binds a single mip level, not layered. The access mode comes from the layout
                // entry, while the format comes from the texture itself and not from the entry.
                glBindImageTexture(point, detail::gl_name(b.view.texture()), static_cast<GLint>(b.view.mip_level()),
                                   GL_FALSE, 0, access, format_info(b.view.texture().format()).image_format);
                break;
            }
        }
    }
}

// Decides whether a group may be used with a pipeline whose layout is another object, by comparing
// the entries pairwise. This relies on both lists being in binding order, as entries() promises.
// Entries fit by binding number and kind, with some leeway for layouts derived from shaders.
AppResult<void> check_group_against_layout(const BindGroupState& group, const BindGroupLayout& layout,
                                           std::uint32_t index) {
    const auto& wanted = *detail::state_of(layout);
    // The usual case: the group was made from the very layout the pipeline uses, so comparing
    // addresses is enough.
    if (group.layout.get() == &wanted) return {};
    bool fits = group.layout->entries.size() == wanted.entries.size();
    // Different entry counts leave fits false from the start, so the loop does not run and the
    // shorter list is not indexed past its end.
    for (std::size_t i = 0; fits && i < wanted.entries.size(); ++i) {
        const auto& w = wanted.entries[i];
        const auto& g = group.layout->entries[i];
        bool storage = (w.kind == BindingKind::StorageBuffer || w.kind == BindingKind::ReadOnlyStorageBuffer) &&
                       (g.kind == BindingKind::StorageBuffer || g.kind == BindingKind::ReadOnlyStorageBuffer);
        // A derived layout accepts a read-only storage buffer where it lists a writable one, and
        // the reverse. A layout that was given explicitly needs the exact kind.
        fits = w.binding == g.binding && (w.kind == g.kind || (storage && wanted.derived));
        // Storage texture formats are compared just when both layouts were written by hand. If
        // either was derived, a difference in format does not refuse the group.
        if (fits && w.kind == BindingKind::StorageTexture && !wanted.derived && !group.layout->derived) {
            fits = w.format == g.format;
        }
    }
    if (fits) return {};
    return std::unexpected(
        gpu_error(fmt::format("bind group \"{}\" at index {} does not match the pipeline's layout \"{}\"", group.label,
                              index, wanted.label)));
}

}  // namespace detail

namespace {

// The return after the switch covers values outside the enumeration and keeps the function defined
// for them; the other mapping functions below end the same way.
GLenum gl_topology(PrimitiveTopology t) {
    switch (t) {
        case PrimitiveTopology::PointList: return GL_POINTS;
        case PrimitiveTopology::LineList: return GL_LINES;
        case PrimitiveTopology::LineStrip: return GL_LINE_STRIP;
        case PrimitiveTopology::TriangleList: return GL_TRIANGLES;
        case PrimitiveTopology::TriangleStrip: return GL_TRIANGLE_STRIP;
    }
    return GL_TRIANGLES;
}

// The colour variants serve for the alpha equation too: when GL gets a colour factor such as
// GL_SRC_COLOR for alpha, it uses that colour's alpha component.
GLenum gl_factor(BlendFactor f) {
    switch (f) {
        case BlendFactor::Zero: return GL_ZERO;
        case BlendFactor::One: return GL_ONE;
        case BlendFactor::Src: return GL_SRC_COLOR;
        case BlendFactor::OneMinusSrc: return GL_ONE_MINUS_SRC_COLOR;
        case BlendFactor::SrcAlpha: return GL_SRC_ALPHA;
        case BlendFactor::OneMinusSrcAlpha: return GL_ONE_MINUS_SRC_ALPHA;
        case BlendFactor::Dst: return GL_DST_COLOR;
        case BlendFactor::OneMinusDst: return GL_ONE_MINUS_DST_COLOR;
        case BlendFactor::DstAlpha: return GL_DST_ALPHA;
        case BlendFactor::OneMinusDstAlpha: return GL_ONE_MINUS_DST_ALPHA;
        case BlendFactor::Constant: return GL_CONSTANT_COLOR;
        case BlendFactor::OneMinusConstant: return GL_ONE_MINUS_CONSTANT_COLOR;
    }
    return GL_ONE;
}

GLenum gl_blend_op(BlendOperation op) {
    switch (op) {
        case BlendOperation::Add: return GL_FUNC_ADD;
        case BlendOperation::Subtract: return GL_FUNC_SUBTRACT;
        case BlendOperation::ReverseSubtract: return GL_FUNC_REVERSE_SUBTRACT;
        case BlendOperation::Min: return GL_MIN;
        case BlendOperation::Max: return GL_MAX;
    }
    return GL_FUNC_ADD;
}

// How GL reads one attribute: the number of components, their type, and whether they reach the
// shader as integers or as floats, optionally scaled to the unit range.
struct AttributeFormat {
    GLint size;
    GLenum type;
    bool integer;
    bool normalized;
};

// Unorm8x4 is the one normalized format: four bytes are divided by 255, so a byte of 51 arrives as
// 0.2 and 255 as 1.0. The Uint32 and Sint32 families are marked integer and keep their exact
// values.
AttributeFormat attribute_format(VertexFormat f) {
    switch (f) {
        case VertexFormat::Float32: return {1, GL_FLOAT, false, false};
        case VertexFormat::Float32x2: return {2, GL_FLOAT, false, false};
        case VertexFormat::Float32x3: return {3, GL_FLOAT, false, false};
        case VertexFormat::Float32x4: return {4, GL_FLOAT, false, false};
        case VertexFormat::Uint32: return {1, GL_UNSIGNED_INT, true, false};
        case VertexFormat::Uint32x2: return {2, GL_UNSIGNED_INT, true, false};
        case VertexFormat::Uint32x4: return {4, GL_UNSIGNED_INT, true, false};
        case VertexFormat::Sint32: return {1, GL_INT, true, false};
        case VertexFormat::Unorm8x4: return {4, GL_UNSIGNED_BYTE, false, true};
    }
    return {1, GL_FLOAT, false, false};
}

// Describes the pipeline's vertex layout in the context's one shared vertex array: formats, slots
// and step modes, but no buffers, which prepare_draw attaches later. The serial of the last
// pipeline described is remembered, so selecting the same pipeline again costs nothing. Code that
// changes this vertex array elsewhere must keep vao_pipeline and vao_attributes in step with it.
void configure_vertex_array(detail::ContextCore& core, const detail::RenderPipelineState& p) {
    if (core.vao_pipeline == p.serial) return;
    std::uint32_t enabled = 0;
    for (std::uint32_t slot = 0; slot < p.buffers.size(); ++slot) {
        const auto& b = p.buffers[slot];
        // A divisor of 1 advances the slot once per instance, 0 once per vertex. It is set for
        // each slot the pipeline uses, since the previous pipeline may have left another value
        // there.
        glVertexArrayBindingDivisor(core.vao, slot, b.step_mode == VertexStepMode::Instance ? 1 : 0);
        for (const auto& a : b.attributes) {
            auto f = attribute_format(a.format);
            if (f.integer) {
                glVertexArrayAttribIFormat(core.vao, a.shader_location, f.size, f.type, static_cast<GLuint>(a.offset));
            } else {
                glVertexArrayAttribFormat(core.vao, a.shader_location, f.size, f.type,
                                          f.normalized ? GL_TRUE : GL_FALSE, static_cast<GLuint>(a.offset));
            }
            glVertexArrayAttribBinding(core.vao, a.shader_location, slot);
            // Collects the used locations as a bit mask. Attributes at locations 0 and 2 give
            // binary 101, which is 5.
            enabled |= 1U << a.shader_location;
        }
    }
    // Switches just the locations that differ from the previous pipeline. Going from mask 3
    // (locations 0 and 1) to mask 5 (0 and 2) enables 2, disables 1 and leaves 0 alone. Without
    // the disabling step, a location left over from the earlier pipeline would still be fetched
    // from a buffer. The 32 steps match the width of the mask.
    for (std::uint32_t loc = 0; loc < 32; ++loc) {
        bool want = (enabled >> loc & 1U) != 0;
        bool have = (core.vao_attributes >> loc & 1U) != 0;
        if (want && !have) glEnableVertexArrayAttrib(core.vao, loc);
        if (!want && have) glDisableVertexArrayAttrib(core.vao, loc);
    }
    core.vao_attributes = enabled;
    core.vao_pipeline = p.serial;
}

// Brings the context's fixed-function state into line with the pipeline. Most of it goes through
// core.state, which caches values; both branches of each choice are written out because the
// context still holds whatever the previous pipeline set.
void apply_render_state(detail::ContextCore& core, const detail::RenderPipelineState& p) {
    auto& s = core.state;
    s.use_program(p.program->name);
    // Null when the pipeline has no colour targets or when target 0 is a gap. Blending is then off
    // and the colour mask is 0, so nothing is written to attachment 0.
    const auto* target0 = !p.targets.empty() && p.targets[0] ? &*p.targets[0] : nullptr;
    if (target0 != nullptr && target0->blend) {
        const auto& b = *target0->blend;
        s.enable(GL_BLEND, true);
        s.blend(gl_factor(b.color.src_factor), gl_factor(b.color.dst_factor), gl_factor(b.alpha.src_factor),
                gl_factor(b.alpha.dst_factor), gl_blend_op(b.color.operation), gl_blend_op(b.alpha.operation));
    } else {
        s.enable(GL_BLEND, false);
    }
    s.color_mask(target0 != nullptr ? static_cast<std::uint32_t>(target0->write_mask) : 0U);
    for (std::size_t i = 1; i < p.targets.size(); ++i) {
        // Further targets are rare; set without the cache and let the cache
        // reapply target 0's state on its next change.
        auto index = static_cast<GLuint>(i);
        const auto& t = p.targets[i];
        auto mask = t ? static_cast<std::uint32_t>(t->write_mask) : 0U;
        // The mask is unpacked in the bit order of ColorWrites: red is bit 0, alpha bit 3. Red
        // with alpha is 9 and gives 1, 0, 0, 1. A gap in the targets has mask 0 and writes
        // nothing.
        glColorMaski(index, mask & 1, (mask >> 1) & 1, (mask >> 2) & 1, (mask >> 3) & 1);
        if (t && t->blend) {
            glEnablei(GL_BLEND, index);
            glBlendFuncSeparatei(index, gl_factor(t->blend->color.src_factor), gl_factor(t->blend->color.dst_factor),
                                 gl_factor(t->blend->alpha.src_factor), gl_factor(t->blend->alpha.dst_factor));
            glBlendEquationSeparatei(index, gl_blend_op(t->blend->color.operation),
                                     gl_blend_op(t->blend->alpha.operation));
        } else {
            glDisablei(GL_BLEND, index);
        }
    }
    if (p.depth_stencil) {
        const auto& d = *p.depth_stencil;
        s.enable(GL_DEPTH_TEST, true);
        s.depth_func(detail::gl_compare(d.depth_compare));
        s.depth_mask(d.depth_write_enabled);
        // Polygon offset is switched on when either the constant or the slope part is non-zero, so
        // pipelines without a bias do not inherit one from an earlier pipeline.
        bool bias = d.bias_constant != 0 || d.bias_slope_scale != 0.0F;
        s.enable(GL_POLYGON_OFFSET_FILL, bias);
        // GL takes the slope factor first and the constant units second, the reverse of the order
        // of the fields in the descriptor.
        if (bias) s.polygon_offset(d.bias_slope_scale, static_cast<float>(d.bias_constant));
    } else {
        // With the depth test disabled GL does not write depth either, so the depth mask needs no
        // change here.
        s.enable(GL_DEPTH_TEST, false);
        s.enable(GL_POLYGON_OFFSET_FILL, false);
    }
    const auto& prim = p.primitive;
    s.enable(GL_CULL_FACE, prim.cull_mode != CullMode::None);
    if (prim.cull_mode != CullMode::None) s.cull(prim.cull_mode == CullMode::Front ? GL_FRONT : GL_BACK);
    s.front_face(prim.front_face == FrontFace::Ccw ? GL_CCW : GL_CW);
    s.polygon_mode(prim.polygon_mode == PolygonMode::Fill   ? GL_FILL
                   : prim.polygon_mode == PolygonMode::Line ? GL_LINE
                                                            : GL_POINT);
    // Depth clamping replaces clipping against the near and far planes, which is what unclipped
    // depth asks for.
    s.enable(GL_DEPTH_CLAMP, prim.unclipped_depth);
    configure_vertex_array(core, p);
}

// Queues a reading of the GPU clock that is taken once the commands issued before it have
// completed. It does no range check: callers check the index first.
void write_timestamp_now(const QuerySet& set, std::uint32_t index) {
    glQueryCounter(detail::state_of(set)->queries[index], GL_TIMESTAMP);
}

// Having no timestamps is fine, and so is leaving out either index. An empty query set handle
// counts as zero queries, so an index given with it is refused. With a count of 2, indexes 0 and 1
// pass.
bool timestamp_index_ok(const std::optional<PassTimestampWrites>& t) {
    if (!t) return true;
    auto count = t->query_set ? t->query_set.count() : 0;
    return (!t->beginning_of_pass_write_index || *t->beginning_of_pass_write_index < count) &&
           (!t->end_of_pass_write_index || *t->end_of_pass_write_index < count);
}

// Checks the bound groups against the pipeline's layouts once per change.
bool groups_ready(detail::EncoderState& e, const std::vector<BindGroupLayout>& layouts) {
    // The result is remembered until a group or pipeline is set or a new pass begins, so a run of
    // draws with unchanged bindings pays for the comparison once. Code that changes e.groups or
    // the pipeline must clear this flag.
    if (e.groups_checked) return true;
    for (std::uint32_t i = 0; i < layouts.size(); ++i) {
        // A group index the pipeline does not use, or whose layout has no entries, needs no bind
        // group.
        if (!layouts[i] || layouts[i].entries().empty()) continue;
        if (!e.groups[i]) {
            e.fail(fmt::format("no bind group is set at index {}", i));
            return false;
        }
        if (auto fits = detail::check_group_against_layout(*e.groups[i], layouts[i], i); !fits) {
            e.fail(fits.error().message());
            return false;
        }
    }
    e.groups_checked = true;
    return true;
}

// Closes either kind of pass. The core is null when the encoder already has an error or the device
// cannot be entered; the GL work is then skipped, but the state is still reset so that the pass
// does not stay open.
void end_pass(detail::EncoderState& e, detail::ContextCore* core) {
    // The end timestamp is queued before the attachments are invalidated, so it follows the last
    // draw or dispatch of the pass.
    if (core != nullptr && e.timestamps && e.timestamps->end_of_pass_write_index) {
        write_timestamp_now(e.timestamps->query_set, *e.timestamps->end_of_pass_write_index);
    }
    if (core != nullptr && !e.discards.empty()) {
        // Attachments with StoreOp::Discard are invalidated here and not at the start, because the
        // draws of the pass still needed their contents. This tells the driver that the pixels
        // need not be kept.
        for (auto [fbo, attachment] : e.discards) glInvalidateNamedFramebufferData(fbo, 1, &attachment);
    }
    e.pass = detail::EncoderState::Pass::None;
    e.discards.clear();
    e.timestamps.reset();
    // Dropping these references releases the encoder's hold on the pipelines, groups and buffers
    // of the pass, and makes the next pass set its own.
    e.render_pipeline.reset();
    e.compute_pipeline.reset();
    e.groups = {};
    e.vertex_buffers = {};
    e.index_buffer.reset();
}

}  // namespace

// Entering the device here just reports an unusable device early. The commands enter it again
// themselves, each through usable.
AppResult<CommandEncoder> Device::create_command_encoder(const std::string& label) const {
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    auto state = std::make_shared<detail::EncoderState>();
    state->device = state_;
    state->label = label;
    return detail::Access::make<CommandEncoder>(std::move(state));
}

// Checks the attachments, then opens the pass and performs the clears at once. A RenderPass is
// returned even on failure: its commands then do nothing, and the error comes out of finish. All
// checks come before e.pass is set, so a refused descriptor does not open a pass.
RenderPass CommandEncoder::begin_render_pass(const RenderPassDescriptor& d) {
    auto& e = *state_;
    auto* core = e.usable();
    if (core == nullptr) return detail::Access::make<RenderPass>(state_);
    if (e.pass != detail::EncoderState::Pass::None) {
        e.fail("a pass began while another was open");
        return detail::Access::make<RenderPass>(state_);
    }
    // Holds pointers into the caller's descriptor, so the list must not outlive this call.
    std::vector<std::pair<const TextureView*, GLenum>> attachments;
    std::optional<Extent3d> size;
    e.color_formats.clear();
    // Returns the reason an attachment is refused, or an empty string if it is accepted. The first
    // view accepted fixes the size, and later ones must equal it: after a 640x480 colour view, a
    // 320x240 depth view is refused.
    auto check_view = [&](const TextureView& v, bool depth) {
        if (!v) return fmt::format("an attachment of render pass \"{}\" has no view", d.label);
        if (!has(v.texture().usage(), TextureUsage::RenderAttachment)) {
            return fmt::format("texture \"{}\" lacks the render-attachment usage", v.texture().label());
        }
        if (is_depth(v.texture().format()) != depth) {
            return fmt::format("texture \"{}\" ({}) cannot be a {} attachment", v.texture().label(),
                               to_string(v.texture().format()), depth ? "depth" : "colour");
        }
        if (size && !(v.size() == *size))
            return fmt::format("the attachments of render pass \"{}\" differ in size", d.label);
        size = v.size();
        return std::string();
    };
    for (std::size_t i = 0; i < d.color_attachments.size(); ++i) {
        const auto& c = d.color_attachments[i];
        if (!c) {
            e.color_formats.push_back(TextureFormat::Depth32Float);  // no target: nothing matches
            continue;
        }
        if (auto why = check_view(c->view, false); !why.empty()) {
            e.fail(why);
            return detail::Access::make<RenderPass>(state_);
        }
        // The attachment point follows the index in the descriptor, gaps included: with
        // attachments 0 and 2 and a gap at 1, the points are 0 and 2.
        attachments.emplace_back(&c->view, GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i));
        e.color_formats.push_back(c->view.texture().format());
    }
    // Kept for set_pipeline, which compares it with the pipeline's depth state.
    e.has_depth = d.depth_stencil_attachment.has_value();
    if (d.depth_stencil_attachment) {
        if (auto why = check_view(d.depth_stencil_attachment->view, true); !why.empty()) {
            e.fail(why);
            return detail::Access::make<RenderPass>(state_);
        }
        attachments.emplace_back(&d.depth_stencil_attachment->view, GL_DEPTH_ATTACHMENT);
    }
    if (attachments.empty()) {
        e.fail(fmt::format("render pass \"{}\" has no attachment", d.label));
        return detail::Access::make<RenderPass>(state_);
    }
    // Checked before the framebuffer is made, so that write_timestamp_now below can index the
    // queries directly.
    if (!timestamp_index_ok(d.timestamp_writes)) {
        e.fail(fmt::format("render pass \"{}\": timestamp index outside the query set", d.label));
        return detail::Access::make<RenderPass>(state_);
    }
    GLuint fbo = core->framebuffer_for(attachments);
    if (fbo == 0) {
        e.fail(fmt::format("render pass \"{}\": the attachments do not form a complete framebuffer", d.label));
        return detail::Access::make<RenderPass>(state_);
    }
    // Recorded for attachments as soon as the pass opens, whether or not a draw follows, since a
    // clear alone already changes pixels. finish hands the encoder's record of written textures to
    // the command buffer.
    for (const auto& [view, point] : attachments) e.note_written(view->texture());
    e.pass = detail::EncoderState::Pass::Render;
    // The size that set_scissor_rect checks its rectangle against.
    e.target = {size->width, size->height};
    e.timestamps = d.timestamp_writes;
    // The vertex array belongs to the context, not to the pass, so it may still hold buffers from
    // earlier work. Marking it dirty makes the first draw attach this pass's buffers.
    e.vertex_dirty = true;
    e.groups_checked = false;
    // Written before the clears, so the time between the two timestamps includes them.
    if (e.timestamps && e.timestamps->beginning_of_pass_write_index) {
        write_timestamp_now(e.timestamps->query_set, *e.timestamps->beginning_of_pass_write_index);
    }
    auto& s = core->state;
    s.bind_draw_framebuffer(fbo);
    // Must come before the clears: GL limits a framebuffer clear to the scissor rectangle, and one
    // left on by an earlier pass would clear just a part. The viewport and depth range likewise
    // return to the full target for each pass.
    s.enable(GL_SCISSOR_TEST, false);
    s.viewport(0, 0, static_cast<float>(size->width), static_cast<float>(size->height));
    s.depth_range(0.0F, 1.0F);
    for (std::size_t i = 0; i < d.color_attachments.size(); ++i) {
        const auto& c = d.color_attachments[i];
        if (!c) continue;
        if (c->ops.load == LoadOp::Clear) {
            // Clears obey the colour write mask, so a mask left by an earlier pipeline could keep
            // channels from being cleared. set_pipeline puts the pipeline's own mask in place
            // afterwards.
            s.color_mask(0xF);
            const GLfloat rgba[] = {
                static_cast<GLfloat>(c->ops.clear_value.r), static_cast<GLfloat>(c->ops.clear_value.g),
                static_cast<GLfloat>(c->ops.clear_value.b), static_cast<GLfloat>(c->ops.clear_value.a)};
            glClearNamedFramebufferfv(fbo, GL_COLOR, static_cast<GLint>(i), rgba);
        }
        // Noted now and carried out in end_pass, after the last draw.
        if (c->ops.store == StoreOp::Discard)
            e.discards.emplace_back(fbo, GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i));
    }
    // Without depth_ops the depth attachment is neither cleared nor discarded.
    if (d.depth_stencil_attachment && d.depth_stencil_attachment->depth_ops) {
        const auto& ops = *d.depth_stencil_attachment->depth_ops;
        if (ops.load == LoadOp::Clear) {
            // As with colour, a depth clear has no effect while depth writes are masked off.
            s.depth_mask(true);
            glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &ops.clear_value);
        }
        if (ops.store == StoreOp::Discard) e.discards.emplace_back(fbo, GL_DEPTH_ATTACHMENT);
    }
    return detail::Access::make<RenderPass>(state_);
}

// Follows the same scheme as begin_render_pass: on failure it returns a pass whose commands do
// nothing and leaves the error for finish. There is no target to prepare, so opening the pass just
// sets its state and takes the first timestamp.
ComputePass CommandEncoder::begin_compute_pass(const ComputePassDescriptor& d) {
    auto& e = *state_;
    auto* core = e.usable();
    if (core == nullptr) return detail::Access::make<ComputePass>(state_);
    if (e.pass != detail::EncoderState::Pass::None) {
        e.fail("a pass began while another was open");
        return detail::Access::make<ComputePass>(state_);
    }
    if (!timestamp_index_ok(d.timestamp_writes)) {
        e.fail(fmt::format("compute pass \"{}\": timestamp index outside the query set", d.label));
        return detail::Access::make<ComputePass>(state_);
    }
    e.pass = detail::EncoderState::Pass::Compute;
    e.timestamps = d.timestamp_writes;
    e.groups_checked = false;
    if (e.timestamps && e.timestamps->beginning_of_pass_write_index) {
        write_timestamp_now(e.timestamps->query_set, *e.timestamps->beginning_of_pass_write_index);
    }
    return detail::Access::make<ComputePass>(state_);
}

namespace {

// The context when a copy-like command may run now.
detail::ContextCore* outside_pass(detail::EncoderState& e, std::string_view what) {
    auto* core = e.usable();
    if (core == nullptr) return nullptr;
    // Copies, clears and query resolutions are refused during a pass. The caller's wording in what
    // begins the message, for example "a buffer copy while a pass is open".
    if (e.pass != detail::EncoderState::Pass::None) {
        e.fail(fmt::format("{} while a pass is open", what));
        return nullptr;
    }
    return core;
}

// Checks the handle first, since the later tests read from the buffer. The end of the range may
// equal the buffer size: 64 bytes at offset 192 fit a buffer of 256. A size of 0 checks just the
// offset, which the vertex and index setters make use of.
bool check_buffer(detail::EncoderState& e, const Buffer& b, BufferUsage usage, std::string_view usage_name,
                  std::uint64_t offset, std::uint64_t size) {
    if (!b) {
        e.fail("an empty buffer handle");
        return false;
    }
    if (!has(b.usage(), usage)) {
        e.fail(fmt::format("buffer \"{}\" lacks the {} usage", b.label(), usage_name));
        return false;
    }
    if (offset + size > b.size()) {
        e.fail(fmt::format("{} bytes at {} lie outside buffer \"{}\" of {} bytes", size, offset, b.label(), b.size()));
        return false;
    }
    return true;
}

// Tests the copy region against the size of the chosen mip level, not of the whole texture. In
// level 1 of a 256x256 texture, which is 128x128, a region 28 wide at x = 100 fits and one of 29
// does not. Copies cover one layer, so the depth must be 1 and z must be 0.
bool check_texture(detail::EncoderState& e, const ImageCopyTexture& t, TextureUsage usage, std::string_view usage_name,
                   Extent3d size) {
    if (!t.texture) {
        e.fail("an empty texture handle");
        return false;
    }
    if (!has(t.texture.usage(), usage)) {
        e.fail(fmt::format("texture \"{}\" lacks the {} usage", t.texture.label(), usage_name));
        return false;
    }
    auto level = t.texture.create_view({.base_mip_level = t.mip_level}).size();
    if (t.mip_level >= t.texture.mip_level_count() || t.origin.x + size.width > level.width ||
        t.origin.y + size.height > level.height || size.depth_or_array_layers != 1 || t.origin.z != 0) {
        e.fail(fmt::format("the copy region lies outside texture \"{}\"", t.texture.label()));
        return false;
    }
    return true;
}

// Bytes a copy of `size` spans in a buffer with `layout`, or nullopt when
// the rows are not whole texels.
std::optional<std::uint64_t> buffer_extent(const ImageDataLayout& layout, TextureFormat format, Extent3d size,
                                           std::uint32_t& row) {
    auto bpp = bytes_per_texel(format);
    // Without a given row pitch the rows are packed tightly. The pitch in bytes also goes back to
    // the caller, which needs it for GL's row length.
    row = layout.bytes_per_row.value_or(size.width * bpp);
    if (row % bpp != 0 || row < size.width * bpp) return std::nullopt;
    if (size.width == 0 || size.height == 0) return 0;
    // The last row counts just its own texels, not the padding up to the pitch. For 3x2 texels of
    // 4 bytes with 256 bytes per row this gives 256 + 12 = 268, so a buffer need not hold padding
    // after the final row.
    return static_cast<std::uint64_t>(row) * (size.height - 1) + static_cast<std::uint64_t>(size.width) * bpp;
}

}  // namespace

// Both ranges and usages are checked before the zero-size return, so an empty copy with a wrong
// handle or usage still fails the encoder.
void CommandEncoder::copy_buffer_to_buffer(const Buffer& source, std::uint64_t source_offset, const Buffer& destination,
                                           std::uint64_t destination_offset, std::uint64_t size) {
    auto& e = *state_;
    if (outside_pass(e, "a buffer copy") == nullptr) return;
    if (!check_buffer(e, source, BufferUsage::CopySrc, "copy-source", source_offset, size) ||
        !check_buffer(e, destination, BufferUsage::CopyDst, "copy-destination", destination_offset, size)) {
        return;
    }
    if (size == 0) return;
    glCopyNamedBufferSubData(detail::gl_name(source), detail::gl_name(destination),
                             static_cast<GLintptr>(source_offset), static_cast<GLintptr>(destination_offset),
                             static_cast<GLsizeiptr>(size));
}

// Reads a texture region into a buffer through GL's pixel pack binding, so the pixels go to the
// buffer object and not to client memory. Rows are laid out as destination.layout says, starting
// at its offset.
void CommandEncoder::copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination,
                                            Extent3d size) {
    auto& e = *state_;
    auto* core = outside_pass(e, "a texture copy");
    if (core == nullptr) return;
    if (!check_texture(e, source, TextureUsage::CopySrc, "copy-source", size)) return;
    std::uint32_t row = 0;
    auto extent = buffer_extent(destination.layout, source.texture.format(), size, row);
    if (!extent) {
        e.fail("bytes per row is not a whole number of texels covering the copy width");
        return;
    }
    if (!check_buffer(e, destination.buffer, BufferUsage::CopyDst, "copy-destination", destination.layout.offset,
                      *extent)) {
        return;
    }
    if (*extent == 0) return;
    // For share groups with this flag the copy first places a fence and blocks the calling thread
    // until the drawing before it is done, for at most a second. If the fence cannot be placed or
    // the wait does not succeed, the encoder fails and no copy is made.
    if (core->group->copies_wait_for_draws) {
        auto drawn = detail::place_fence(core->group);
        if (!drawn) {
            e.fail(drawn.error().message());
            return;
        }
        if (auto waited = detail::wait_fence(**drawn, std::chrono::seconds(1), "drawing a texture before its copy");
            !waited) {
            e.fail(waited.error().message());
            return;
        }
    }
    const auto& info = detail::format_info(source.texture.format());
    glBindBuffer(GL_PIXEL_PACK_BUFFER, detail::gl_name(destination.buffer));
    // GL counts the row length in texels, not bytes: 256 bytes per row at 4 bytes per texel become
    // 64. The division is exact because buffer_extent refuses a pitch that is not a whole number
    // of texels.
    glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(row / info.bytes));
    // With a pack buffer bound, the last argument is a byte offset into that buffer and not an
    // address. The size before it is the room left after the offset, which bounds what GL may
    // write.
    glGetTextureSubImage(detail::gl_name(source.texture), static_cast<GLint>(source.mip_level),
                         static_cast<GLint>(source.origin.x), static_cast<GLint>(source.origin.y), 0,
                         static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height), 1, info.transfer_format,
                         info.transfer_type,
                         static_cast<GLsizei>(destination.buffer.size() - destination.layout.offset),
                         reinterpret_cast<void*>(static_cast<std::uintptr_t>(destination.layout.offset)));
    // The row length and the pack binding are context state; left set, they would change where and
    // how later pixel reads on this context store their data.
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

// The upload counterpart of copy_texture_to_buffer, with the same row rules but through the unpack
// binding. It does not take the fence wait.
void CommandEncoder::copy_buffer_to_texture(const ImageCopyBuffer& source, const ImageCopyTexture& destination,
                                            Extent3d size) {
    auto& e = *state_;
    if (outside_pass(e, "a texture copy") == nullptr) return;
    if (!check_texture(e, destination, TextureUsage::CopyDst, "copy-destination", size)) return;
    std::uint32_t row = 0;
    auto extent = buffer_extent(source.layout, destination.texture.format(), size, row);
    if (!extent) {
        e.fail("bytes per row is not a whole number of texels covering the copy width");
        return;
    }
    if (!check_buffer(e, source.buffer, BufferUsage::CopySrc, "copy-source", source.layout.offset, *extent)) return;
    if (*extent == 0) return;
    const auto& info = detail::format_info(destination.texture.format());
    // Recorded after the checks and the empty-copy return, so a refused or empty copy does not
    // count as a write to the texture.
    e.note_written(destination.texture);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, detail::gl_name(source.buffer));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(row / info.bytes));
    glTextureSubImage2D(detail::gl_name(destination.texture), static_cast<GLint>(destination.mip_level),
                        static_cast<GLint>(destination.origin.x), static_cast<GLint>(destination.origin.y),
                        static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height), info.transfer_format,
                        info.transfer_type,
                        reinterpret_cast<const void*>(static_cast<std::uintptr_t>(source.layout.offset)));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // Must be unbound again, because while an unpack buffer is bound GL treats the pixel pointers
    // of later uploads as offsets into it.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
}

void CommandEncoder::copy_texture_to_texture(const ImageCopyTexture& source, const ImageCopyTexture& destination,
                                             Extent3d size) {
    auto& e = *state_;
    if (outside_pass(e, "a texture copy") == nullptr) return;
    if (!check_texture(e, source, TextureUsage::CopySrc, "copy-source", size) ||
        !check_texture(e, destination, TextureUsage::CopyDst, "copy-destination", size)) {
        return;
    }
    // The formats must be identical, so even Bgra8Unorm to Rgba8Unorm is refused, although both
    // hold four 8-bit channels.
    if (source.texture.format() != destination.texture.format()) {
        e.fail(fmt::format("texture copy between formats {} and {}", to_string(source.texture.format()),
                           to_string(destination.texture.format())));
        return;
    }
    e.note_written(destination.texture);
    glCopyImageSubData(detail::gl_name(source.texture), GL_TEXTURE_2D, static_cast<GLint>(source.mip_level),
                       static_cast<GLint>(source.origin.x), static_cast<GLint>(source.origin.y), 0,
                       detail::gl_name(destination.texture), GL_TEXTURE_2D, static_cast<GLint>(destination.mip_level),
                       static_cast<GLint>(destination.origin.x), static_cast<GLint>(destination.origin.y), 0,
                       static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height), 1);
}

void CommandEncoder::clear_buffer(const Buffer& buffer, std::uint64_t offset, std::optional<std::uint64_t> size) {
    auto& e = *state_;
    if (outside_pass(e, "a buffer clear") == nullptr) return;
    // Without a size the clear runs to the end of the buffer. The min keeps the subtraction from
    // wrapping: offset 300 in a buffer of 256 gives length 0, and check_buffer then refuses the
    // offset. An empty handle also gives 0 and is reported there.
    auto length = size.value_or(buffer ? buffer.size() - std::min(offset, buffer.size()) : 0);
    if (!check_buffer(e, buffer, BufferUsage::CopyDst, "copy-destination", offset, length) || length == 0) return;
    // A null data pointer makes GL fill the range with zeros. The one-byte format GL_R8 lets the
    // offset and the length be any number of bytes.
    glClearNamedBufferSubData(detail::gl_name(buffer), GL_R8, static_cast<GLintptr>(offset),
                              static_cast<GLsizeiptr>(length), GL_RED, GL_UNSIGNED_BYTE, nullptr);
}

void CommandEncoder::write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) {
    auto& e = *state_;
    // Allowed inside a pass: it runs in order with the pass's draws.
    if (e.usable() == nullptr) return;
    if (!check_buffer(e, buffer, BufferUsage::CopyDst, "copy-destination", offset, data.size()) || data.empty()) return;
    // GL has copied the data when this returns, so the caller may reuse or free the span at once.
    glNamedBufferSubData(detail::gl_name(buffer), static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(data.size()),
                         data.data());
}

// For timestamps between passes. Inside a pass they come from the pass descriptor's
// timestamp_writes.
void CommandEncoder::write_timestamp(const QuerySet& query_set, std::uint32_t index) {
    auto& e = *state_;
    if (outside_pass(e, "a timestamp write") == nullptr) return;
    if (!query_set || index >= query_set.count()) {
        e.fail("timestamp index outside the query set");
        return;
    }
    write_timestamp_now(query_set, index);
}

// Writes the results of consecutive queries into a buffer as 64-bit values, 8 bytes apart.
// Resolving 2 queries at offset 256 fills bytes 256 to 271.
void CommandEncoder::resolve_query_set(const QuerySet& query_set, std::uint32_t first_query, std::uint32_t count,
                                       const Buffer& destination, std::uint64_t destination_offset) {
    auto& e = *state_;
    if (outside_pass(e, "a query resolution") == nullptr) return;
    if (!query_set || first_query + count > query_set.count()) {
        e.fail("query range outside the query set");
        return;
    }
    if (destination_offset % 256 != 0) {
        e.fail("query resolution offset is not a multiple of 256");
        return;
    }
    if (!check_buffer(e, destination, BufferUsage::QueryResolve, "query-resolve", destination_offset,
                      std::uint64_t{8} * count)) {
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // The buffer variant of the query call stores the result in the buffer object at the given
        // offset, without returning it to this thread.
        glGetQueryBufferObjectui64v(detail::state_of(query_set)->queries[first_query + i], detail::gl_name(destination),
                                    GL_QUERY_RESULT, static_cast<GLintptr>(destination_offset + 8 * i));
    }
    // Later copies and maps read what the queries wrote.
    glMemoryBarrier(GL_QUERY_BUFFER_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
}

// Reports the first error of the recording, or packs up what later steps need. The commands have
// already gone to GL by then, so an error here does not undo those that ran before it.
AppResult<CommandBuffer> CommandEncoder::finish() {
    auto& e = *state_;
    if (!e.error && e.pass != detail::EncoderState::Pass::None) e.fail("finished while a pass is open");
    if (e.error) return std::unexpected(*e.error);
    auto buffer = std::make_shared<detail::CommandBufferState>();
    buffer->device = e.device;
    buffer->label = e.label;
    // The record of written textures moves to the command buffer. The explicit clear afterwards
    // gives the moved-from container a definite empty state.
    buffer->written = std::move(e.written);
    e.written.clear();
    return detail::Access::make<CommandBuffer>(std::move(buffer));
}

const std::string& CommandBuffer::label() const { return state_->label; }

// ---- render pass ----

RenderPass::~RenderPass() {
    // A pass that was not ended by hand is ended when its handle goes away. The null test covers a
    // handle without state, such as one that was moved from.
    if (state_ && state_->pass == detail::EncoderState::Pass::Render) end();
}

void RenderPass::end() {
    auto& e = *state_;
    // Makes a second call harmless, such as an explicit end followed by the destructor.
    if (e.pass != detail::EncoderState::Pass::Render) return;
    end_pass(e, e.usable());
}

namespace {

// Each render pass command asks this first, so one issued after end fails the encoder and does not
// draw into whatever framebuffer is bound.
detail::ContextCore* in_render_pass(detail::EncoderState& e) {
    auto* core = e.usable();
    if (core == nullptr) return nullptr;
    if (e.pass != detail::EncoderState::Pass::Render) {
        e.fail("a render pass command outside a render pass");
        return nullptr;
    }
    return core;
}

detail::ContextCore* in_compute_pass(detail::EncoderState& e) {
    auto* core = e.usable();
    if (core == nullptr) return nullptr;
    if (e.pass != detail::EncoderState::Pass::Compute) {
        e.fail("a compute pass command outside a compute pass");
        return nullptr;
    }
    return core;
}

void set_group(detail::EncoderState& e, detail::ContextCore& core, std::uint32_t index, const BindGroup& group) {
    if (index >= detail::kMaxGroups || !group) {
        e.fail(fmt::format("bind group index {} is not within 0..{}", index, detail::kMaxGroups - 1));
        return;
    }
    // Holding the group's state keeps it alive until end_pass, or until another group takes its
    // index.
    e.groups[index] = detail::state_of(group);
    e.groups_checked = false;
    for (const auto& b : detail::state_of(group)->bindings) {
        // Storage textures a shader may write count as written when the group is set, not when a
        // draw or dispatch uses it, because the layer cannot see which texels a shader touches.
        // Read-only ones are left out.
        if (b.entry.kind == BindingKind::StorageTexture && b.entry.access != StorageTextureAccess::ReadOnly) {
            e.note_written(b.view.texture());
        }
    }
    detail::bind_group_to_context(core, index, *detail::state_of(group));
}

// Binds vertex and index state for a draw; false when the draw must not run.
bool prepare_draw(detail::EncoderState& e, detail::ContextCore& core, bool indexed) {
    // Checks run from cheap to costly and the first failure stops the draw: pipeline, bind groups,
    // vertex buffers, then the index buffer.
    if (!e.render_pipeline) {
        e.fail("a draw without a pipeline");
        return false;
    }
    const auto& p = *e.render_pipeline;
    if (!groups_ready(e, p.groups)) return false;
    core.state.bind_vertex_array(core.vao);
    // Buffers are attached again just after a pass, pipeline or vertex buffer change. The flag is
    // cleared once all slots are done.
    if (e.vertex_dirty) {
        for (std::uint32_t slot = 0; slot < p.buffers.size(); ++slot) {
            const auto& vb = e.vertex_buffers[slot];
            if (!vb) {
                e.fail(fmt::format("pipeline \"{}\" needs a vertex buffer in slot {}", p.label, slot));
                return false;
            }
            // The stride comes from the pipeline and the buffer from set_vertex_buffer, so a
            // change of either has to mark the vertex state dirty.
            glVertexArrayVertexBuffer(core.vao, slot, detail::gl_name(vb->first), static_cast<GLintptr>(vb->second),
                                      static_cast<GLsizei>(p.buffers[slot].array_stride));
        }
        e.vertex_dirty = false;
    }
    if (indexed) {
        if (!e.index_buffer) {
            e.fail("an indexed draw without an index buffer");
            return false;
        }
        auto name = detail::gl_name(std::get<0>(*e.index_buffer));
        // The index buffer binding is part of the vertex array, so its last name is remembered per
        // context to skip repeated calls.
        if (core.element_buffer != name) {
            glVertexArrayElementBuffer(core.vao, name);
            core.element_buffer = name;
        }
    }
    return true;
}

}  // namespace

// Refuses a pipeline whose outputs do not match the open pass, then applies its state at once.
// Vertex buffers and groups that were already set stay, but are attached or compared again before
// the next draw.
void RenderPass::set_pipeline(const RenderPipeline& pipeline) {
    auto& e = *state_;
    auto* core = in_render_pass(e);
    if (core == nullptr) return;
    if (!pipeline) {
        e.fail("an empty render pipeline handle");
        return;
    }
    const auto& p = *detail::state_of(pipeline);
    // Runs to the longer of the two lists, so an extra entry on either side is found. A pipeline
    // with one target in a pass with two attachments fails at index 1, where just the attachment
    // exists.
    for (std::size_t i = 0; i < std::max(p.targets.size(), e.color_formats.size()); ++i) {
        bool has_target = i < p.targets.size() && p.targets[i];
        // Depth32Float marks a gap in the pass's attachments. It cannot be mistaken for a real
        // one, because begin_render_pass refuses depth formats as colour attachments.
        bool has_attachment = i < e.color_formats.size() && e.color_formats[i] != TextureFormat::Depth32Float;
        if (has_target != has_attachment || (has_target && p.targets[i]->format != e.color_formats[i])) {
            e.fail(fmt::format("pipeline \"{}\" does not match the pass's colour attachment {}", p.label, i));
            return;
        }
    }
    if (p.depth_stencil.has_value() != e.has_depth) {
        e.fail(fmt::format("pipeline \"{}\" {} depth state but the pass {} depth attachment", p.label,
                           p.depth_stencil ? "has a" : "has no", e.has_depth ? "has a" : "has no"));
        return;
    }
    e.render_pipeline = detail::state_of(pipeline);
    e.vertex_dirty = true;
    e.groups_checked = false;
    apply_render_state(*core, p);
}

void RenderPass::set_bind_group(std::uint32_t index, const BindGroup& group) {
    auto& e = *state_;
    auto* core = in_render_pass(e);
    if (core != nullptr) set_group(e, *core, index, group);
}

// Stores the buffer and offset for prepare_draw, so vertex buffers may be set before or after the
// pipeline. The stored handle keeps the buffer alive until the pass ends or the slot is set again.
void RenderPass::set_vertex_buffer(std::uint32_t slot, const Buffer& buffer, std::uint64_t offset) {
    auto& e = *state_;
    if (in_render_pass(e) == nullptr) return;
    if (slot >= e.vertex_buffers.size() || !check_buffer(e, buffer, BufferUsage::Vertex, "vertex", offset, 0)) {
        if (!e.error) e.fail(fmt::format("vertex buffer slot {} is out of range", slot));
        return;
    }
    e.vertex_buffers[slot] = std::make_pair(buffer, offset);
    e.vertex_dirty = true;
}

// Checks the usage and the offset now. Whether the indices fit can be told only in draw_indexed,
// which knows the range.
void RenderPass::set_index_buffer(const Buffer& buffer, IndexFormat format, std::uint64_t offset) {
    auto& e = *state_;
    if (in_render_pass(e) == nullptr) return;
    if (!check_buffer(e, buffer, BufferUsage::Index, "index", offset, 0)) return;
    e.index_buffer = std::make_tuple(buffer, format, offset);
}

void RenderPass::set_viewport(float x, float y, float width, float height, float min_depth, float max_depth) {
    auto& e = *state_;
    auto* core = in_render_pass(e);
    if (core == nullptr) return;
    // The comparisons are written in negated form so that NaN is refused too: NaN > 0 is false, so
    // its negation is true. The position is not restricted.
    if (!(width > 0.0F) || !(height > 0.0F) || !(min_depth >= 0.0F) || !(max_depth <= 1.0F) || min_depth > max_depth) {
        e.fail(fmt::format("viewport {}x{} at ({}, {}) with depth {}..{} is not valid", width, height, x, y, min_depth,
                           max_depth));
        return;
    }
    core->state.viewport(x, y, width, height);
    core->state.depth_range(min_depth, max_depth);
}

void RenderPass::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    auto& e = *state_;
    auto* core = in_render_pass(e);
    if (core == nullptr) return;
    // The edges may touch: in a target 800 wide, x = 700 with width 100 is accepted and width 101
    // is not.
    if (x + width > e.target.width || y + height > e.target.height) {
        e.fail("the scissor rectangle lies outside the render target");
        return;
    }
    // The test stays on for the rest of the pass, and begin_render_pass turns it off again for the
    // next.
    core->state.enable(GL_SCISSOR_TEST, true);
    core->state.scissor(static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(width),
                        static_cast<GLsizei>(height));
}

void RenderPass::set_blend_constant(const Color& c) {
    if (in_render_pass(*state_) == nullptr) return;
    // GL keeps this colour across passes and pipelines, so a pass that blends with the Constant
    // factors should set its own value.
    glBlendColor(static_cast<GLfloat>(c.r), static_cast<GLfloat>(c.g), static_cast<GLfloat>(c.b),
                 static_cast<GLfloat>(c.a));
}

void RenderPass::draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex,
                      std::uint32_t first_instance) {
    auto& e = *state_;
    auto* core = in_render_pass(e);
    // The draw is validated before the zero-count return below, so an empty draw with missing
    // bindings still fails the encoder.
    if (core == nullptr || !prepare_draw(e, *core, false)) return;
    if (vertex_count == 0 || instance_count == 0) return;
    glDrawArraysInstancedBaseInstance(gl_topology(e.render_pipeline->primitive.topology),
                                      static_cast<GLint>(first_vertex), static_cast<GLsizei>(vertex_count),
                                      static_cast<GLsizei>(instance_count), first_instance);
}

void RenderPass::draw_indexed(std::uint32_t index_count, std::uint32_t instance_count, std::uint32_t first_index,
                              std::int32_t base_vertex, std::uint32_t first_instance) {
    auto& e = *state_;
    auto* core = in_render_pass(e);
    if (core == nullptr || !prepare_draw(e, *core, true)) return;
    if (index_count == 0 || instance_count == 0) return;
    const auto& [buffer, format, offset] = *e.index_buffer;
    std::uint64_t size = format == IndexFormat::Uint16 ? 2 : 4;
    // Calculated in 64 bits, so first_index + index_count cannot wrap. With 16-bit indices, offset
    // 16, first index 6 and count 6, the draw needs 16 + 12 * 2 = 40 bytes. This checks where the
    // indices lie, not the vertex numbers they hold.
    if (offset + (static_cast<std::uint64_t>(first_index) + index_count) * size > buffer.size()) {
        e.fail(fmt::format("indices {}..{} lie outside index buffer \"{}\"", first_index, first_index + index_count,
                           buffer.label()));
        return;
    }
    // GL takes the start as a byte offset into the bound index buffer: in the example above 16 + 6
    // * 2 = 28. base_vertex is added to each index after it is read.
    glDrawElementsInstancedBaseVertexBaseInstance(
        gl_topology(e.render_pipeline->primitive.topology), static_cast<GLsizei>(index_count),
        format == IndexFormat::Uint16 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
        reinterpret_cast<const void*>(static_cast<std::uintptr_t>(offset + first_index * size)),
        static_cast<GLsizei>(instance_count), base_vertex, first_instance);
}

// ---- compute pass ----

ComputePass::~ComputePass() {
    // Ends a pass that is still open when its handle is destroyed, as the render pass does.
    if (state_ && state_->pass == detail::EncoderState::Pass::Compute) end();
}

void ComputePass::end() {
    auto& e = *state_;
    if (e.pass != detail::EncoderState::Pass::Compute) return;
    end_pass(e, e.usable());
}

// Unlike a render pipeline it has no attachments to match, so just the program is set. The groups
// are compared with the new layouts at the next dispatch.
void ComputePass::set_pipeline(const ComputePipeline& pipeline) {
    auto& e = *state_;
    auto* core = in_compute_pass(e);
    if (core == nullptr) return;
    if (!pipeline) {
        e.fail("an empty compute pipeline handle");
        return;
    }
    e.compute_pipeline = detail::state_of(pipeline);
    e.groups_checked = false;
    core->state.use_program(detail::state_of(pipeline)->program->name);
}

void ComputePass::set_bind_group(std::uint32_t index, const BindGroup& group) {
    auto& e = *state_;
    auto* core = in_compute_pass(e);
    if (core != nullptr) set_group(e, *core, index, group);
}

void ComputePass::dispatch_workgroups(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    auto& e = *state_;
    auto* core = in_compute_pass(e);
    if (core == nullptr) return;
    if (!e.compute_pipeline) {
        e.fail("a dispatch without a pipeline");
        return;
    }
    if (!groups_ready(e, e.compute_pipeline->groups)) return;
    auto max = e.device->limits.max_compute_workgroups_per_dimension;
    // Each dimension is compared with the limit the device was made with, and a dispatch at
    // exactly that limit passes.
    if (x > max || y > max || z > max) {
        e.fail(fmt::format("dispatch of {}x{}x{} workgroups exceeds {} per dimension", x, y, z, max));
        return;
    }
    // A zero in any dimension means no work. It is tested after the checks, so a faulty setup is
    // still reported.
    if (x == 0 || y == 0 || z == 0) return;
    // Selects the program again in case other work on the same context changed it since
    // set_pipeline.
    core->state.use_program(e.compute_pipeline->program->name);
    glDispatchCompute(x, y, z);
    // Each dispatch sees the previous one's writes, and so does everything
    // after it (copies, maps, sampling), as the render code assumes.
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
}

}  // namespace shared_lib::gpu
