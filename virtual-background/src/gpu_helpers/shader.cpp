/*
 * Generates GLSL for compute kernels, turns it into pipelines and runs compute and render passes.
 * Texts come from set_bind_group_vars and compute_main, are compiled by nn_compute_pipeline and
 * are stored by cache_kernel under a label. run_compute_pass later finds everything by that label,
 * so a kernel has to be cached before it is run. Compute and render passes each record and submit
 * their own command buffer, and both share the query set and resolve buffer in ShaderResources
 * when timing is active.
 */
#include "virtual_background/gpu_helpers/shader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "gpu_helpers/index_helpers.glsl.hpp"
#include "gpu_helpers/invocation.glsl.hpp"
#include "gpu_helpers/safe_division_f16.glsl.hpp"

namespace virtual_background::gpu_helpers::shader {

namespace gpu = shared_lib::gpu;

// With no precision given, std::to_chars writes the fewest digits that read back as the same
// float, so 0.1F becomes "0.1" and not a longer expansion. The text has no terminator, hence the
// construction from the two pointers.
std::string shortest(float value) {
    char text[64];
    auto [end, ec] = std::to_chars(std::begin(text), std::end(text), value);
    return ec == std::errc() ? std::string(text, end) : fmt::format("{}", value);
}

// storage_declaration compares these type strings character by character, so a change of spelling
// here has to be made there too.
std::string vec4_array_type(TensorDataType type) { return fmt::format("array<vec4<{}>>", nn::tensor::type_name(type)); }
std::string scalar_array_type(TensorDataType type) { return fmt::format("array<{}>", nn::tensor::type_name(type)); }

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The lambda takes unsigned char because std::toupper is undefined for negative values other than
// EOF, which a plain char may hold.
std::string upper(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// A storage array with its guarded accessors, or nothing for an element type
// we do not declare.
std::optional<std::string> storage_declaration(const IOVarsBindGroupProperties& p) {
    const auto& n = p.name;
    const auto head = fmt::format("layout(BINDING({}, {}), std430) buffer {}_block {{ ", p.group, p.binding, n);
    // In each of the four forms a load past the end yields zero and a store past the end does
    // nothing. Kernels can therefore sample beyond a tensor's border without a check of their own,
    // as long as they go through the _load and _store functions.
    if (p.var_type == "array<vec4<f32>>") {
        return fmt::format(
            "{0}vec4 {1}[]; }};\n"
            "vec4 {1}_load(uint i) {{ return i < uint({1}.length()) ? {1}[i] : vec4(0.0); }}\n"
            "void {1}_store(uint i, vec4 v) {{ if (i < uint({1}.length())) {1}[i] = v; }}",
            head, n);
    }
    // Each vec4 takes one uvec2 of 8 bytes: h.x packs components x and y, h.y packs z and w.
    // length() thus still counts whole vec4 elements, and since no two elements share a uint, a
    // plain assignment is enough for the store.
    if (p.var_type == "array<vec4<f16>>") {
        return fmt::format(
            "{0}uvec2 {1}[]; }};\n"
            "vec4 {1}_load(uint i) {{\n"
            "    if (i >= uint({1}.length())) return vec4(0.0);\n"
            "    uvec2 h = {1}[i];\n"
            "    return vec4(unpackHalf2x16(h.x), unpackHalf2x16(h.y));\n"
            "}}\n"
            "void {1}_store(uint i, vec4 v) {{\n"
            "    if (i < uint({1}.length())) {1}[i] = uvec2(packHalf2x16(v.xy), packHalf2x16(v.zw));\n"
            "}}",
            head, n);
    }
    if (p.var_type == "array<f32>") {
        return fmt::format(
            "{0}float {1}[]; }};\n"
            "float {1}_load(uint i) {{ return i < uint({1}.length()) ? {1}[i] : 0.0; }}\n"
            "void {1}_store(uint i, float v) {{ if (i < uint({1}.length())) {1}[i] = v; }}",
            head, n);
    }
    // Element i lives in word i >> 1, in the low half when i is even and the high half when it is
    // odd. For i = 5 that is word 2 with a shift of 16: the AND keeps the low 16 bits, then the OR
    // puts the new half into the cleared high bits.
    if (p.var_type == "array<f16>") {
        // Two halves share a uint that two invocations may write at once:
        // each replaces only its own half, atomically.
        return fmt::format(
            "{0}uint {1}[]; }};\n"
            "float {1}_load(uint i) {{\n"
            "    if ((i >> 1u) >= uint({1}.length())) return 0.0;\n"
            "    return unpackHalf2x16({1}[i >> 1u])[i & 1u];\n"
            "}}\n"
            "void {1}_store(uint i, float v) {{\n"
            "    if ((i >> 1u) >= uint({1}.length())) return;\n"
            "    uint shift = (i & 1u) * 16u;\n"
            "    atomicAnd({1}[i >> 1u], ~(0xFFFFu << shift));\n"
            "    atomicOr({1}[i >> 1u], (packHalf2x16(vec2(v, 0.0)) & 0xFFFFu) << shift);\n"
            "}}",
            head, n);
    }
    // The caller turns an empty result into an error that names the type.
    return std::nullopt;
}

}  // namespace

// Wraps `body` in main() with the given workgroup size. `declarations` is pasted at file scope, so
// it may hold functions and structs, while `body` runs after the invocation globals have been
// filled and can use them straight away.
std::string compute_main(std::uint32_t x, std::uint32_t y, std::uint32_t z, bool use_f16, std::string_view declarations,
                         std::string_view body) {
    // GLSL wants a function defined before its first use, so the helper
    // library (which the declarations' own functions call) comes first:
    // index_helpers.glsl, for half-precision tensors safe_division_f16.glsl
    // (a division rounded to binary16 like a native half division), then
    // invocation.glsl (the invocation's ids as globals).
    std::string text = " ";
    if (use_f16) text += "// f16 tensors: halves packed in uints, arithmetic in f32";
    // The leading line break also ends the // comment that the half-precision case has just
    // appended; without it the first line of the helper library would become part of that comment.
    text += "\n        ";
    text += glsl::kIndexHelpers;
    if (use_f16) text += glsl::kSafeDivisionF16;
    text += glsl::kInvocation;
    text += "\n        ";
    text += declarations;
    text += "\n";
    // The ids are copied into the globals before the body, because helper functions that read
    // those globals would otherwise see unset values.
    text += fmt::format(
        "layout(local_size_x = {}, local_size_y = {}, local_size_z = {}) in;\n"
        "void main() {{\n"
        "    LocalID = gl_LocalInvocationID;\n"
        "    GlobalID = gl_GlobalInvocationID;\n"
        "    localIndex = gl_LocalInvocationIndex;\n"
        "    workgpID = gl_WorkGroupID;\n"
        "    numWorkgps = gl_NumWorkGroups;\n",
        x, y, z);
    text += body;
    text += "\n}\n";
    return text;
}

// Turns (name, type) pairs into GLSL declarations plus the property list that run_compute_pass
// binds by. A variable's binding number is its position in the list, and the group is 0, which is
// where the passes set their bind group. Reordering the pairs therefore renumbers the bindings.
VbResult<BindGroupVars> set_bind_group_vars(const std::vector<std::pair<std::string, std::string>>& variables) {
    BindGroupVars out;
    std::vector<std::string> declarations;
    for (std::size_t i = 0; i < variables.size(); ++i) {
        IOVarsBindGroupProperties p{variables[i].first, variables[i].second, static_cast<std::uint32_t>(i), 0};
        std::string declaration;
        // The types are told apart by substring, so the order of the tests counts.
        // "texture_storage_2d" does not contain "texture_2d" and falls through to the image
        // branch. A sampler takes up a binding number although its declaration is just a comment.
        if (contains(p.var_type, "texture_2d") || contains(p.var_type, "sampler")) {
            // GLSL samples through combined texture-samplers; a sampler
            // variable stands for the group's sampler of those textures.
            declaration = contains(p.var_type, "texture_2d")
                              ? fmt::format("layout(BINDING({}, {})) uniform sampler2D {};", p.group, p.binding, p.name)
                              : fmt::format("// {}: the sampler of the group's textures", p.name);
        } else if (contains(p.var_type, "texture_storage_2d")) {
            declaration =
                fmt::format("layout(BINDING({}, {}), rgba8) uniform writeonly image2D {};", p.group, p.binding, p.name);
        } else if (contains(p.var_type, "array")) {
            // Passing the "array" test is not enough: the type must be exactly one of the four
            // spellings that storage_declaration knows.
            auto d = storage_declaration(p);
            if (!d) {
                return VbUnexpected(OrtelkitError::shader_string_creation(
                    "Unsupported type for IOVarsBindGroupProperties: " + p.var_type));
            }
            declaration = std::move(*d);
        } else if (contains(p.var_type, "uniform")) {
            // The name serves as the struct type and its uppercase form as the variable. "params"
            // gives "uniform params_block { params PARAMS; };". A name with no lowercase letter
            // would make type and variable the same identifier. The struct itself must be defined
            // earlier in the shader text.
            if (p.name == upper(p.name)) {
                return VbUnexpected(OrtelkitError::shader_string_creation(
                    "Uniforms variable name should not be in all uppercase: " + p.name));
            }
            declaration = fmt::format("layout(BINDING({}, {}), std140) uniform {}_block {{ {} {}; }};", p.group,
                                      p.binding, p.name, p.name, upper(p.name));
        } else {
            return VbUnexpected(
                OrtelkitError::shader_string_creation("Unsupported type for IOVarsBindGroupProperties: " + p.var_type));
        }
        declarations.push_back(declaration + "\n");
        out.properties.push_back(std::move(p));
    }
    for (std::size_t i = 0; i < declarations.size(); ++i) {
        if (i > 0) out.declarations += "\n";
        out.declarations += declarations[i];
    }
    return out;
}

// Compiles a text from compute_main into a pipeline with entry point "main". No bind group layout
// is passed in; cache_pipeline asks the finished pipeline for it. A rejected module and a rejected
// pipeline are both reported as a shader compilation error.
VbResult<gpu::ComputePipeline> nn_compute_pipeline(const gpu::Device& device, const std::string& text,
                                                   const std::string& label) {
    auto module = device.create_shader_module({.label = label, .glsl = text});
    if (!module) return VbUnexpected(OrtelkitError::shader_compilation(module.error().message()));
    auto pipeline = device.create_compute_pipeline({.label = label, .module = *module, .entry_point = "main"});
    if (!pipeline) return VbUnexpected(OrtelkitError::shader_compilation(pipeline.error().message()));
    return std::move(*pipeline);
}

// Returns a GLSL statement that overwrites `v` in place. `v` is pasted in as text several times,
// so it should be a plain assignable vec4 variable and not an expression with side effects. "none"
// is an error here, so a kernel without activation must not ask for a snippet.
VbResult<std::string> get_activation_snippet(std::string_view activation, std::string_view v) {
    if (activation == "relu") return fmt::format("{0} = max(vec4(0.0), {0});", v);
    if (activation == "relu6") return fmt::format("{0} = min(max(vec4(0.0), {0}), vec4(6.0));", v);
    if (activation == "sigmoid") return fmt::format("{0} = 1.0 / (1.0 + exp(-{0}));", v);
    // x · relu6(x + 3) / 6, the gate of the portrait network's blocks.
    if (activation == "hard_swish") return fmt::format("{0} = {0} * clamp({0} + 3.0, 0.0, 6.0) / 6.0;", v);
    if (activation == "softmax") {
        // Normalises across the four components of one vec4. The 1e-3 keeps the divisor above
        // zero, so the results add up to slightly less than 1: four zeros give 1 / 4.001 each. The
        // outer braces confine expVal, which lets the snippet occur more than once in a function.
        return fmt::format(
            "{{ vec4 expVal = exp({0}); {0} = exp({0}) / (expVal[0] + expVal[1] + expVal[2] + expVal[3] + 1e-3); }}",
            v);
    }
    return VbUnexpected(
        OrtelkitError::shader_string_creation("Unsupported activation function: " + std::string(activation)));
}

// The layout is fetched before either map is touched, so a failure leaves an earlier entry under
// the same label intact. On success both entries are replaced.
VbResult<void> cache_pipeline(ShaderResources& resources, const std::string& label, gpu::ComputePipeline pipeline) {
    auto layout = pipeline.get_bind_group_layout(0);
    if (!layout) return VbUnexpected(OrtelkitError::shader_validation(layout.error().message()));
    resources.bind_group_layouts.insert_or_assign(label, std::move(*layout));
    resources.pipelines.insert_or_assign(label, std::move(pipeline));
    return {};
}

// Stores all that run_compute_pass looks up by pipeline label: pipeline, layout, properties and
// uniform index. cache_pipeline alone leaves out the last two, and a pass run through
// run_compute_pass would then fail for want of its properties.
VbResult<void> cache_kernel(ShaderResources& resources, const std::string& label, gpu::ComputePipeline pipeline,
                            std::vector<IOVarsBindGroupProperties> properties, std::uint32_t uniform_index) {
    if (auto ok = cache_pipeline(resources, label, pipeline); !ok) return ok;
    resources.cache_compute_pipeline_resources(label, std::move(pipeline), std::move(properties), uniform_index);
    return {};
}

namespace {

// `make_error` builds the error from the encoder's message, so the caller decides on its kind and
// label.
VbResult<gpu::CommandBuffer> finish(gpu::CommandEncoder& encoder, auto make_error) {
    auto commands = encoder.finish();
    if (!commands) return VbUnexpected(make_error(commands.error().message()));
    return std::move(*commands);
}

}  // namespace

// Binds `tensors` in the order of the variables given to set_bind_group_vars, adds the uniform
// buffer if there is one, and dispatches. Everything is checked before the command encoder is
// created, so a failed check submits no work.
VbResult<void> run_compute_pass(ShaderResources& resources, std::span<const TensorHandle> tensors,
                                std::span<const std::uint32_t> workgroups, const std::string& pipeline_label,
                                const std::string& uniform_label) {
    auto fail = [](std::string detail) { return VbUnexpected(OrtelkitError::compute_pass(std::move(detail))); };
    auto pipeline = resources.pipelines.find(pipeline_label);
    if (pipeline == resources.pipelines.end()) return fail("Pipeline for label " + pipeline_label + " not found");
    auto properties = resources.bind_group_properties.find(pipeline_label);
    if (properties == resources.bind_group_properties.end()) {
        return fail("Bind group properties for label " + pipeline_label + " not found");
    }
    const auto& vars = *properties->second;
    // The loop below walks `vars` and uses the same index into `tensors`, so the two lengths have
    // to agree.
    if (tensors.size() != vars.size()) {
        return fail(fmt::format("{} binds {} tensors, not {}", pipeline_label, vars.size(), tensors.size()));
    }
    if (workgroups.size() != 3)
        return fail(fmt::format("{} needs 3 workgroup counts, not {}", pipeline_label, workgroups.size()));
    // Checked here so that the error can name the kernel and the count; a count equal to the limit
    // passes.
    const auto limit = resources.device.limits().max_compute_workgroups_per_dimension;
    for (auto count : workgroups) {
        if (count > limit) {
            return fail(fmt::format("{} dispatches {} workgroups in one dimension, more than the device's {}",
                                    pipeline_label, count, limit));
        }
    }
    std::vector<gpu::BindGroupEntry> entries;
    for (std::size_t i = 0; i < vars.size(); ++i) {
        // The null test comes first because the other two read through the handle.
        if (!tensors[i] || tensors[i]->destroyed || !tensors[i]->buffer) {
            return fail(fmt::format("{} got a destroyed tensor for {}", pipeline_label, vars[i].name));
        }
        entries.push_back({vars[i].binding, gpu::BufferBinding{tensors[i]->buffer}});
    }
    // The buffer is found by `uniform_label` but its binding by `pipeline_label`, so one pipeline
    // can run with different uniform buffers. An unknown or empty entry is taken to mean that the
    // kernel has no uniforms, and nothing is added.
    if (auto uniform = resources.uniform_buffers.find(uniform_label);
        uniform != resources.uniform_buffers.end() && uniform->second) {
        auto index = resources.uniform_indices.find(pipeline_label);
        if (index == resources.uniform_indices.end())
            return fail("Uniform index for label " + pipeline_label + " not found");
        entries.push_back({index->second, gpu::BufferBinding{uniform->second}});
    }
    auto layout = resources.bind_group_layouts.find(pipeline_label);
    if (layout == resources.bind_group_layouts.end())
        return fail("Bind group layout for label " + pipeline_label + " not found");
    auto group = resources.device.create_bind_group(
        {.label = pipeline_label, .layout = layout->second, .entries = std::move(entries)});
    if (!group) return fail(pipeline_label + ": " + group.error().message());

    return submit_compute_pass(resources, pipeline->second, *group, {workgroups[0], workgroups[1], workgroups[2]},
                               pipeline_label, pipeline_label, pipeline_label);
}

// Records one dispatch in an encoder of its own and submits it at once. With timing active the
// call also waits for the GPU, because the timestamps are read back before it returns.
VbResult<void> submit_compute_pass(ShaderResources& resources, const gpu::ComputePipeline& pipeline,
                                   const gpu::BindGroup& bind_group, std::array<std::uint32_t, 3> workgroups,
                                   const std::string& encoder_label, const std::string& pass_label,
                                   const std::string& timing_label) {
    auto fail = [&](const std::string& m) {
        return VbUnexpected(OrtelkitError::compute_pass(timing_label + ": " + m));
    };
    auto encoder = resources.device.create_command_encoder(encoder_label);
    if (!encoder) return fail(encoder.error().message());
    // Asked once, so that writing the timestamps and resolving them below follow the same answer.
    const bool timed = resources.timing_active();
    {
        gpu::ComputePassDescriptor descriptor{.label = pass_label};
        // Query 0 receives the time at the start of the pass and query 1 the time at its end.
        if (timed) descriptor.timestamp_writes = gpu::PassTimestampWrites{resources.query_set, 0, 1};
        auto pass = encoder->begin_compute_pass(descriptor);
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, bind_group);
        pass.dispatch_workgroups(workgroups[0], workgroups[1], workgroups[2]);
        pass.end();
    }
    // Resolving has to follow the end of the pass, when both queries are written. It places two
    // 8-byte values at the start of the resolve buffer.
    if (timed) encoder->resolve_query_set(resources.query_set, 0, 2, resources.resolve_buffer, 0);
    auto commands = encoder->finish();
    if (!commands) return fail(commands.error().message());
    if (auto submitted = resources.queue.submit({std::move(*commands)}); !submitted)
        return fail(submitted.error().message());
    // Must come after the submit, since it reads what this command buffer wrote. An error here
    // means that the timing failed, while the dispatch itself has already been submitted.
    auto timing = resources.resolve_previous_shader_runtime(timing_label);
    if (!timing) return VbUnexpected(timing.error());
    return {};
}

// Builds a pipeline with one bind group and one colour target. The vertex entry point is fixed as
// "vs_main"; the fragment one is "fs_main" unless another is given. Missing stage options mean no
// pipeline constants.
VbResult<gpu::RenderPipeline> generate_render_pipeline_for_shader_dec(
    const gpu::Device& device, gpu::TextureFormat target_format, const gpu::BindGroupLayout& layout,
    const ShaderSource& fragment, const ShaderSource& vertex, const std::optional<StageOptions>& fragment_options,
    const std::optional<StageOptions>& vertex_options, const std::string& pipeline_label,
    std::optional<std::string> fragment_entry_point) {
    auto fail = [&](const std::string& m) { return VbUnexpected(OrtelkitError::render_pipeline(m)); };
    // The layout is stated here, unlike on the compute path, so bind groups made from the caller's
    // `layout` fit the pipeline.
    auto pipeline_layout = device.create_pipeline_layout({.label = pipeline_label, .bind_group_layouts = {layout}});
    if (!pipeline_layout) return fail(pipeline_layout.error().message());
    auto vertex_module = device.create_shader_module({.label = vertex.label, .glsl = std::string(vertex.text)});
    if (!vertex_module) return fail(vertex_module.error().message());
    auto fragment_module = device.create_shader_module({.label = fragment.label, .glsl = std::string(fragment.text)});
    if (!fragment_module) return fail(fragment_module.error().message());
    // No vertex buffers are described, so the vertex shader has to derive its positions from the
    // vertex index. With culling off, the winding of the triangles does not matter, and replace
    // blending writes the fragment's output over the target as it is.
    auto pipeline = device.create_render_pipeline(
        {.label = pipeline_label,
         .layout = *pipeline_layout,
         .vertex = {.module = *vertex_module,
                    .entry_point = "vs_main",
                    .constants = vertex_options ? vertex_options->constants : gpu::PipelineConstants{}},
         .primitive = {.topology = gpu::PrimitiveTopology::TriangleList,
                       .front_face = gpu::FrontFace::Ccw,
                       .cull_mode = gpu::CullMode::None,
                       .polygon_mode = gpu::PolygonMode::Fill},
         .fragment = gpu::FragmentState{
             .module = *fragment_module,
             .entry_point = fragment_entry_point.value_or("fs_main"),
             .targets = {gpu::ColorTargetState{
                 .format = target_format, .blend = gpu::BlendState::replace(), .write_mask = gpu::ColorWrites::All}},
             .constants = fragment_options ? fragment_options->constants : gpu::PipelineConstants{}}});
    if (!pipeline) return fail(pipeline.error().message());
    return std::move(*pipeline);
}

// Draws once into `target` and submits, with the same timing sequence as submit_compute_pass. The
// pipeline's target format must match that of the view.
VbResult<void> run_render_pass(ShaderResources& resources, const gpu::RenderPipeline& pipeline,
                               const gpu::TextureView& target, const gpu::BindGroup& bind_group,
                               const std::string& timing_label) {
    auto fail = [&](const std::string& m) {
        return VbUnexpected(OrtelkitError::render_pipeline(timing_label + ": " + m));
    };
    auto encoder = resources.device.create_command_encoder("Render Texture Encoder");
    if (!encoder) return fail(encoder.error().message());
    const bool timed = resources.timing_active();
    {
        // The target is cleared to opaque black first, so its former contents do not survive, even
        // where the draw leaves pixels uncovered.
        gpu::RenderPassDescriptor descriptor{
            .label = "Render Pass",
            .color_attachments = {gpu::RenderPassColorAttachment{
                .view = target, .ops = {gpu::LoadOp::Clear, gpu::Color{0.0, 0.0, 0.0, 1.0}, gpu::StoreOp::Store}}}};
        if (timed) descriptor.timestamp_writes = gpu::PassTimestampWrites{resources.query_set, 0, 1};
        auto pass = encoder->begin_render_pass(descriptor);
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, bind_group);
        // Six vertices in a triangle list make two triangles, enough for one rectangle.
        pass.draw(6, 1, 0, 0);
        pass.end();
    }
    if (timed) encoder->resolve_query_set(resources.query_set, 0, 2, resources.resolve_buffer, 0);
    auto commands =
        finish(*encoder, [&](const std::string& m) { return OrtelkitError::render_pipeline(timing_label + ": " + m); });
    if (!commands) return VbUnexpected(commands.error());
    if (auto submitted = resources.queue.submit({std::move(*commands)}); !submitted)
        return fail(submitted.error().message());
    // As in the compute path, this reads the resolve buffer and therefore has to follow the
    // submit.
    auto timing = resources.resolve_previous_shader_runtime(timing_label);
    if (!timing) return VbUnexpected(timing.error());
    return {};
}

}  // namespace virtual_background::gpu_helpers::shader
