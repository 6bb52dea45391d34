// Shader compilation, program introspection and pipelines.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "gpu/objects.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gpu {

using detail::gpu_error;

namespace {

// What differs between shader stages: the GL type to create, the word used in error messages, and
// the macro that preamble defines as 1, so that a source can choose its code by stage with #ifdef.
struct Stage {
    GLenum type;
    std::string_view name;
    std::string_view define;
};
constexpr Stage kVertex{GL_VERTEX_SHADER, "vertex", "QM_VERTEX"};
constexpr Stage kFragment{GL_FRAGMENT_SHADER, "fragment", "QM_FRAGMENT"};
constexpr Stage kCompute{GL_COMPUTE_SHADER, "compute", "QM_COMPUTE"};

// True for a non-empty run of letters, digits and underscores that does not start with a digit.
// The empty test comes first because front() needs a character, and the casts keep negative char
// values out of the ctype calls, where they are undefined.
bool is_identifier(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front())) != 0) return false;
    return std::ranges::all_of(name,
                               [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

// Builds the text compiled ahead of the module's own source. It begins with #version, which must
// precede everything else in a shader, so module sources must not carry a #version of their own.
AppResult<std::string> preamble(const Stage& stage, const std::string& entry_point,
                                const PipelineConstants& constants) {
    // BINDING(1, 2) expands to binding = ((1) * 8 + (2)), which is point 10. This is the same sum
    // as gl_binding, and introspect divides it back, so the three must change together. The
    // parentheses let a shader pass expressions as arguments.
    std::string text =
        fmt::format("#version 450 core\n#define {} 1\n#define BINDING(g, b) binding = ((g) * {} + (b))\n", stage.define,
                    detail::kBindingsPerGroup);
    // GLSL starts a stage at main, so another entry point is renamed by macro: with "vs_main", the
    // function of that name is compiled as main.
    if (entry_point != "main") text += fmt::format("#define {} main\n", entry_point);
    for (const auto& [name, value] : constants) {
        // The name becomes part of a macro name and the value a numeric literal. Infinity and NaN
        // have no GLSL literal form, so they are refused here with a clear message instead of
        // failing later as a syntax error.
        if (!is_identifier(name) || !std::isfinite(value)) {
            return std::unexpected(gpu_error(
                fmt::format("Pipeline constant \"{}\" = {} of the {} stage is not an identifier with a finite value",
                            name, value, stage.name)));
        }
        // 17 significant digits carry the double exactly; the shader's
        // conversion rounds it to its own type.
        text += fmt::format("#define QM_CONSTANT_{} ({:.17e})\n", name, value);
    }
    // Restarts the line count, so that line numbers in the compiler's log refer to the module's
    // source and not to the text with the preamble in front.
    text += "#line 1\n";
    return text;
}

// Returns a compiled shader name that the caller owns until it hands it to link, which deletes it.
// Needs a current context. On failure the shader is already deleted and the error carries the
// driver's log.
AppResult<GLuint> compile(const ShaderModule& module, const Stage& stage, const std::string& entry_point,
                          const PipelineConstants& constants = {}) {
    if (!module) return std::unexpected(gpu_error(fmt::format("No shader module for the {} stage", stage.name)));
    auto made = preamble(stage, entry_point, constants);
    if (!made) return std::unexpected(made.error());
    const std::string& head = *made;
    const char* sources[] = {head.c_str(), module.source().c_str()};
    GLuint shader = glCreateShader(stage.type);
    // The null length array tells GL that both strings end at their terminator. GL copies the
    // text, so it need not outlive this call.
    glShaderSource(shader, 2, sources, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return shader;
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // GL may report a log length of 0; at least one character is reserved all the same. The length
    // counts the terminator, which is why trailing zeros are trimmed along with newlines before
    // the message is built.
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    glGetShaderInfoLog(shader, length, nullptr, log.data());
    // Only after the log has been read, since the log goes with the shader.
    glDeleteShader(shader);
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    return std::unexpected(gpu_error(fmt::format("Shader compilation error in the {} stage \"{}\" of \"{}\": {}",
                                                 stage.name, entry_point, module.label(), log)));
}

// Takes over the shaders: they are detached and deleted whether or not linking succeeds, so
// callers must not use or delete them afterwards.
AppResult<std::shared_ptr<detail::ProgramState>> link(detail::ContextCore& core, const std::string& label,
                                                      const std::vector<GLuint>& shaders) {
    GLuint program = glCreateProgram();
    for (auto s : shaders) glAttachShader(program, s);
    glLinkProgram(program);
    for (auto s : shaders) {
        // Deleting a shader that is still attached merely marks it for deletion, so it is detached
        // first and its memory can go at once. The linked program no longer needs it.
        glDetachShader(program, s);
        glDeleteShader(s);
    }
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        GLint length = 0;
        glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
        std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
        glGetProgramInfoLog(program, length, nullptr, log.data());
        // No state object holds the name yet, so this error path has to delete it directly.
        glDeleteProgram(program);
        while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
        return std::unexpected(gpu_error(fmt::format("Shader linking error in pipeline \"{}\": {}", label, log)));
    }
    // From here the name belongs to the state object. Callers that fail later just let go of the
    // pointer and do not delete the program themselves. The share group is stored with it because
    // program names are shared by the group's contexts.
    auto state = std::make_shared<detail::ProgramState>();
    state->group = core.group;
    state->name = program;
    state->label = label;
    return state;
}

// Mesa reports no stage for resources of a compute program; a resource that
// names no stage is then visible to every stage of the program.
ShaderStage visibility_of(GLuint program, GLenum interface, GLuint index, ShaderStage stages) {
    // The results come back in the order of this list, so values[0] to values[2] stand for vertex,
    // fragment and compute. A block read only by the fragment shader gives 0, 1, 0 and so
    // ShaderStage::Fragment.
    const GLenum props[] = {GL_REFERENCED_BY_VERTEX_SHADER, GL_REFERENCED_BY_FRAGMENT_SHADER,
                            GL_REFERENCED_BY_COMPUTE_SHADER};
    GLint values[3] = {};
    glGetProgramResourceiv(program, interface, index, 3, props, 3, nullptr, values);
    ShaderStage v = ShaderStage::None;
    if (values[0] != 0) v = v | ShaderStage::Vertex;
    if (values[1] != 0) v = v | ShaderStage::Fragment;
    if (values[2] != 0) v = v | ShaderStage::Compute;
    return v == ShaderStage::None ? stages : v;
}

// Sorts a uniform's GL type into a binding kind. Only the sampler cases write sample_type; for
// images the caller's value stays. Types not listed, such as a plain float, give nullopt, and
// introspect passes over them.
std::optional<BindingKind> opaque_kind(GLenum type, TextureSampleType& sample_type) {
    switch (type) {
        case GL_SAMPLER_2D: sample_type = TextureSampleType::Float; return BindingKind::Texture;
        case GL_SAMPLER_2D_SHADOW: sample_type = TextureSampleType::Depth; return BindingKind::Texture;
        case GL_INT_SAMPLER_2D: sample_type = TextureSampleType::Sint; return BindingKind::Texture;
        case GL_UNSIGNED_INT_SAMPLER_2D: sample_type = TextureSampleType::Uint; return BindingKind::Texture;
        case GL_IMAGE_2D:
        case GL_INT_IMAGE_2D:
        case GL_UNSIGNED_INT_IMAGE_2D: return BindingKind::StorageTexture;
        default: return std::nullopt;
    }
}

// The program's resources by (group, binding), as derived bind group entries.
AppResult<std::map<std::uint32_t, std::vector<BindGroupLayoutEntry>>> introspect(GLuint program,
                                                                                 const std::string& label,
                                                                                 ShaderStage stages) {
    // Ordered by group number; resolve_layout relies on this to read the highest group from the
    // last element.
    std::map<std::uint32_t, std::vector<BindGroupLayoutEntry>> groups;
    // Splits a GL binding point into group and binding and files the entry: point 10 becomes group
    // 1, binding 2, while point 32 would be group 4 and is refused.
    auto add = [&](GLint point, BindGroupLayoutEntry entry) -> AppResult<void> {
        auto group = static_cast<std::uint32_t>(point) / detail::kBindingsPerGroup;
        entry.binding = static_cast<std::uint32_t>(point) % detail::kBindingsPerGroup;
        if (group >= detail::kMaxGroups) {
            return std::unexpected(gpu_error(
                fmt::format("Pipeline \"{}\": binding point {} lies beyond group {}; use BINDING(group, binding)",
                            label, point, detail::kMaxGroups - 1)));
        }
        auto& list = groups[group];
        // GL numbers uniform blocks, storage blocks and texture units separately, but here they
        // share one list per group. A uniform block and a sampler both at point 3 therefore clash,
        // as do two blocks left at the default point 0.
        for (auto& e : list) {
            if (e.binding == entry.binding) {
                return std::unexpected(gpu_error(fmt::format(
                    "Pipeline \"{}\": group {} binding {} is used by two resources", label, group, entry.binding)));
            }
        }
        list.push_back(entry);
        return {};
    };
    // Blocks come first, and both kinds are read in the same way: values[0] is the binding point
    // and values[1] the data size in bytes.
    for (auto [interface, kind] : {std::pair{GL_UNIFORM_BLOCK, BindingKind::UniformBuffer},
                                   std::pair{GL_SHADER_STORAGE_BLOCK, BindingKind::StorageBuffer}}) {
        GLint count = 0;
        glGetProgramInterfaceiv(program, interface, GL_ACTIVE_RESOURCES, &count);
        for (GLint i = 0; i < count; ++i) {
            const GLenum props[] = {GL_BUFFER_BINDING, GL_BUFFER_DATA_SIZE};
            GLint values[2] = {};
            glGetProgramResourceiv(program, interface, static_cast<GLuint>(i), 2, props, 2, nullptr, values);
            BindGroupLayoutEntry e{.visibility = visibility_of(program, interface, static_cast<GLuint>(i), stages),
                                   .kind = kind};
            // A runtime-sized array reports only its fixed part.
            if (kind == BindingKind::UniformBuffer) e.min_binding_size = static_cast<std::uint64_t>(values[1]);
            if (auto added = add(values[0], e); !added) return std::unexpected(added.error());
        }
    }
    GLint uniforms = 0;
    glGetProgramInterfaceiv(program, GL_UNIFORM, GL_ACTIVE_RESOURCES, &uniforms);
    for (GLint i = 0; i < uniforms; ++i) {
        const GLenum props[] = {GL_TYPE, GL_LOCATION, GL_BLOCK_INDEX};
        GLint values[3] = {};
        glGetProgramResourceiv(program, GL_UNIFORM, static_cast<GLuint>(i), 3, props, 3, nullptr, values);
        // Members of uniform blocks are listed here too, with a block index other than -1; their
        // block was already added above. A uniform without a location cannot be read by
        // glGetUniformiv below.
        if (values[2] != -1 || values[1] < 0) continue;
        TextureSampleType sample_type = TextureSampleType::Float;
        auto kind = opaque_kind(static_cast<GLenum>(values[0]), sample_type);
        if (!kind) continue;
        GLint unit = 0;
        // The value of a sampler or image uniform is the unit it is bound to. Right after linking
        // that is the number from its layout(binding = ...) qualifier, so it can be split like a
        // block's binding point.
        glGetUniformiv(program, values[1], &unit);
        BindGroupLayoutEntry e{.visibility = visibility_of(program, GL_UNIFORM, static_cast<GLuint>(i), stages),
                               .kind = *kind,
                               .sample_type = sample_type};
        if (auto added = add(unit, e); !added) return std::unexpected(added.error());
    }
    for (auto& [g, list] : groups) {
        // BindGroupLayoutState keeps its entries sorted by binding, and these lists become such
        // entries unchanged in resolve_layout.
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.binding < b.binding; });
    }
    return groups;
}

// introspect reports every storage block as StorageBuffer, whether or not the shader writes to it,
// so a read-only entry in the layout has to match as well. Other kinds must be equal.
bool kinds_fit(BindingKind program, BindingKind layout) {
    if (program == BindingKind::StorageBuffer) {
        return layout == BindingKind::StorageBuffer || layout == BindingKind::ReadOnlyStorageBuffer;
    }
    return program == layout;
}

// The given layout's groups, checked against what the program uses; or the
// groups derived from the program.
AppResult<std::vector<BindGroupLayout>> resolve_layout(GLuint program, const std::string& label,
                                                       const std::optional<PipelineLayout>& given, ShaderStage stages) {
    // Runs even when a layout is given, so clashing bindings and points beyond the last group are
    // refused in both cases.
    auto used = introspect(program, label, stages);
    if (!used) return std::unexpected(used.error());
    std::vector<BindGroupLayout> groups;
    // Tests twice: the optional may be absent, or it may hold an empty handle. Both lead to
    // derived groups.
    if (given && *given) {
        groups = detail::state_of(*given)->groups;
        // The check goes one way: each resource the program uses must be in the layout with a
        // fitting kind, while layout entries the shader does not use are accepted. This lets
        // several pipelines share one layout.
        for (const auto& [g, list] : *used) {
            for (const auto& e : list) {
                const BindGroupLayoutEntry* found = nullptr;
                // The layout may have fewer groups than the shader uses, or an empty handle among
                // them; found then stays null and the error below reports it.
                if (g < groups.size() && groups[g]) found = detail::state_of(groups[g])->find(e.binding);
                if (found == nullptr || !kinds_fit(e.kind, found->kind)) {
                    return std::unexpected(gpu_error(fmt::format(
                        "Pipeline \"{}\": the shader's {} at group {} binding {} is not in the pipeline layout \"{}\"",
                        label, e.kind == BindingKind::StorageTexture ? "storage texture" : "resource", g, e.binding,
                        given->label())));
                }
            }
        }
        return groups;
    }
    // The map is ordered, so its last key is the highest group used. A program using groups 0 and
    // 2 gets three layouts, with group 1 left empty, so that a group's number remains its index in
    // the vector.
    std::uint32_t count = used->empty() ? 0 : used->rbegin()->first + 1;
    for (std::uint32_t g = 0; g < count; ++g) {
        auto state = std::make_shared<detail::BindGroupLayoutState>();
        state->label = fmt::format("{} group {}", label, g);
        state->derived = true;
        if (auto it = used->find(g); it != used->end()) state->entries = it->second;
        groups.push_back(detail::Access::make<BindGroupLayout>(std::move(state)));
    }
    return groups;
}

// Looks up one group of a pipeline. An index the pipeline does not use, but below kMaxGroups,
// gives a new empty derived layout on each call: with only group 0 in use, index 1 succeeds and
// index 4 is an error.
AppResult<BindGroupLayout> group_layout(const std::vector<BindGroupLayout>& groups, std::uint32_t index,
                                        const std::string& label) {
    if (index >= groups.size() || !groups[index]) {
        if (index < detail::kMaxGroups) {
            auto state = std::make_shared<detail::BindGroupLayoutState>();
            state->label = fmt::format("{} group {}", label, index);
            state->derived = true;
            return detail::Access::make<BindGroupLayout>(std::move(state));
        }
        return std::unexpected(gpu_error(fmt::format("Pipeline \"{}\" has no bind group {}", label, index)));
    }
    return groups[index];
}

}  // namespace

// This and the accessors below read through state_ without a test, so the handle must not be
// empty.
const std::string& RenderPipeline::label() const { return state_->label; }
AppResult<BindGroupLayout> RenderPipeline::get_bind_group_layout(std::uint32_t index) const {
    return group_layout(state_->groups, index, state_->label);
}
const std::string& ComputePipeline::label() const { return state_->label; }
AppResult<BindGroupLayout> ComputePipeline::get_bind_group_layout(std::uint32_t index) const {
    return group_layout(state_->groups, index, state_->label);
}
std::array<std::uint32_t, 3> ComputePipeline::workgroup_size() const { return state_->workgroup_size; }

// Checks the descriptor, compiles and links the shaders, then settles the bind group layouts. The
// descriptor checks come before the first GL object is made, so their early returns have nothing
// to clean up.
AppResult<RenderPipeline> Device::create_render_pipeline(const RenderPipelineDescriptor& d) const {
    // Makes the device's context current on this thread or returns the thread error. The GL calls
    // below depend on it.
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    auto fail = [&](std::string_view why) {
        return std::unexpected(gpu_error(fmt::format("Render pipeline error: \"{}\": {}", d.label, why)));
    };
    // A count of 0 is refused too; the descriptor has to say 1.
    if (d.multisample.count != 1) return fail("multisampling is not offered");
    if (d.vertex.buffers.size() > state_->limits.max_vertex_buffers) return fail("too many vertex buffers");
    for (const auto& b : d.vertex.buffers) {
        for (const auto& a : b.attributes) {
            if (a.shader_location >= state_->limits.max_vertex_attributes) return fail("vertex location out of range");
        }
    }
    if (d.depth_stencil && !is_depth(d.depth_stencil->format)) return fail("the depth state needs a depth format");
    if (d.fragment) {
        if (d.fragment->targets.size() > 8) return fail("more than 8 colour targets");
        // A target slot may be empty; it is passed over here but keeps its place in the list.
        for (const auto& t : d.fragment->targets) {
            if (t && is_depth(t->format)) return fail("a colour target cannot have a depth format");
        }
    }
    std::vector<GLuint> shaders;
    auto vertex = compile(d.vertex.module, kVertex, d.vertex.entry_point, d.vertex.constants);
    if (!vertex) return std::unexpected(vertex.error());
    shaders.push_back(*vertex);
    // Without a fragment stage the program is linked from the vertex shader alone, and the
    // pipeline's target list stays empty.
    if (d.fragment) {
        auto fragment = compile(d.fragment->module, kFragment, d.fragment->entry_point, d.fragment->constants);
        if (!fragment) {
            // link has not taken the vertex shader over yet, so it must be deleted here or it
            // would leak.
            glDeleteShader(*vertex);
            return std::unexpected(fragment.error());
        }
        shaders.push_back(*fragment);
    }
    auto program = link(**core, d.label, shaders);
    if (!program) return std::unexpected(program.error());
    // The stages passed are those the program really has; visibility_of falls back to them for a
    // resource that reports none.
    auto groups = resolve_layout((*program)->name, d.label, d.layout,
                                 d.fragment ? ShaderStage::Vertex | ShaderStage::Fragment : ShaderStage::Vertex);
    if (!groups) return std::unexpected(groups.error());

    // Filled only once nothing more can fail, so no half-built pipeline is returned. The
    // descriptor's parts are copied, and the caller may change or drop it afterwards.
    auto state = std::make_shared<detail::RenderPipelineState>();
    state->label = d.label;
    state->program = std::move(*program);
    state->groups = std::move(*groups);
    state->buffers = d.vertex.buffers;
    state->primitive = d.primitive;
    state->depth_stencil = d.depth_stencil;
    if (d.fragment) state->targets = d.fragment->targets;
    state->serial = detail::next_serial();
    return detail::Access::make<RenderPipeline>(std::move(state));
}

AppResult<ComputePipeline> Device::create_compute_pipeline(const ComputePipelineDescriptor& d) const {
    auto core = detail::enter(*state_);
    if (!core) return std::unexpected(core.error());
    auto shader = compile(d.module, kCompute, d.entry_point);
    if (!shader) return std::unexpected(shader.error());
    auto program = link(**core, d.label, {*shader});
    if (!program) return std::unexpected(program.error());
    auto groups = resolve_layout((*program)->name, d.label, d.layout, ShaderStage::Compute);
    if (!groups) return std::unexpected(groups.error());
    GLint size[3] = {1, 1, 1};
    // The size is declared in the shader source, so it can be read only from the linked program.
    // That is why the limits are tested this late. GL writes three integers.
    glGetProgramiv((*program)->name, GL_COMPUTE_WORK_GROUP_SIZE, size);
    // The cast on the first factor makes the whole product 64-bit: 2048 x 2048 x 1024 is 2^32,
    // which would wrap to 0 in 32 bits and pass the limit. A size of 8x8x1 gives 64.
    auto invocations = static_cast<std::uint64_t>(size[0]) * size[1] * size[2];
    const auto& l = state_->limits;
    // The total and the single axes are separate limits: a long, thin group can keep within the
    // total and still exceed one axis.
    if (invocations > l.max_compute_invocations_per_workgroup ||
        static_cast<std::uint32_t>(size[0]) > l.max_compute_workgroup_size_x ||
        static_cast<std::uint32_t>(size[1]) > l.max_compute_workgroup_size_y ||
        static_cast<std::uint32_t>(size[2]) > l.max_compute_workgroup_size_z) {
        return std::unexpected(
            gpu_error(fmt::format("Compute pipeline \"{}\": workgroup size {}x{}x{} exceeds the device limits", d.label,
                                  size[0], size[1], size[2])));
    }
    auto state = std::make_shared<detail::ComputePipelineState>();
    state->label = d.label;
    state->program = std::move(*program);
    state->groups = std::move(*groups);
    state->workgroup_size = {static_cast<std::uint32_t>(size[0]), static_cast<std::uint32_t>(size[1]),
                             static_cast<std::uint32_t>(size[2])};
    return detail::Access::make<ComputePipeline>(std::move(state));
}

}  // namespace shared_lib::gpu
