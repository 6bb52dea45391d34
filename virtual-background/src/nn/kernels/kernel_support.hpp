#pragma once

// What every network kernel does the same way: uniform blocks filled once
// per uniform label, kernel texts built and compiled once per pipeline
// label, shape checks before anything is created.

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "virtual_background/gpu_helpers/shader.hpp"
#include "virtual_background/gpu_state.hpp"

namespace virtual_background::nn::kernels::support {

inline std::uint32_t ceil_div(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }

// Little-endian bytes of 32-bit fields (u32 or i32), in order.
template <typename T>
std::vector<std::byte> uniform_bytes(std::initializer_list<T> fields) {
    std::vector<std::byte> out(fields.size() * 4);
    std::size_t i = 0;
    for (T f : fields) {
        std::memcpy(out.data() + i, &f, 4);
        i += 4;
    }
    return out;
}

// Caches the block under the label unless it is there.
inline VbResult<void> ensure_uniform(ShaderResources& resources, const std::string& label,
                                     const std::vector<std::byte>& bytes) {
    if (resources.uniform_buffers.contains(label)) return {};
    return resources.cache_uniform_buffer(label, bytes);
}

struct KernelText {
    std::vector<std::pair<std::string, std::string>> variables;
    // The fields of struct `Uniforms`, bound as `UNIFORMS` after the last
    // variable; empty for a kernel without uniforms.
    std::string uniform_fields;
    // Workgroup arrays and functions of the kernel, after the variables.
    std::string functions;
    std::string body;
    std::array<std::uint32_t, 3> workgroup{1, 1, 1};
    bool use_f16 = false;
};

// Builds, compiles and caches the kernel unless the label is there.
inline VbResult<void> ensure_kernel(ShaderResources& resources, const std::string& label, const KernelText& k) {
    if (resources.pipelines.contains(label)) return {};
    auto vars = gpu_helpers::shader::set_bind_group_vars(k.variables);
    if (!vars) return VbUnexpected(vars.error());
    const auto uniform_binding = static_cast<std::uint32_t>(k.variables.size());
    std::string declarations;
    if (!k.uniform_fields.empty()) declarations += "struct Uniforms { " + k.uniform_fields + " };\n";
    declarations += vars->declarations;
    if (!k.uniform_fields.empty()) {
        declarations += "layout(BINDING(0, " + std::to_string(uniform_binding) +
                        "), std140) uniform Uniforms_block { Uniforms UNIFORMS; };\n";
    }
    declarations += k.functions;
    auto text = gpu_helpers::shader::compute_main(k.workgroup[0], k.workgroup[1], k.workgroup[2], k.use_f16,
                                                  declarations, k.body);
    auto pipeline = gpu_helpers::shader::nn_compute_pipeline(resources.device, text, label);
    if (!pipeline) return VbUnexpected(pipeline.error());
    return gpu_helpers::shader::cache_kernel(resources, label, std::move(*pipeline), std::move(vars->properties),
                                             uniform_binding);
}

inline VbResult<void> run(ShaderResources& resources, std::initializer_list<TensorHandle> tensors,
                          std::array<std::uint32_t, 3> workgroups, const std::string& pipeline_label,
                          const std::string& uniform_label) {
    const std::vector<TensorHandle> list(tensors);
    return gpu_helpers::shader::run_compute_pass(resources, list, workgroups, pipeline_label, uniform_label);
}

inline VbUnexpected runtime_error(std::string detail) {
    return VbUnexpected(OrtelkitError::shader_runtime(std::move(detail)));
}

// The activation statements for `output_value`, or none.
inline VbResult<std::string> activation_text(const std::optional<std::string>& activation, std::string_view variable) {
    if (!gpu_helpers::shader::has_activation(activation)) return std::string();
    return gpu_helpers::shader::get_activation_snippet(*activation, variable);
}

// `text` with each placeholder replaced (kernel texts hold GLSL braces, so
// no format-string syntax).
inline std::string substitute(std::string text,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    for (const auto& [key, value] : values) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

inline bool is_f16(const TensorHandle& t) { return t->data_type == TensorDataType::F16; }
inline std::string_view type_name(const TensorHandle& t) { return nn::tensor::type_name(t->data_type); }

}  // namespace virtual_background::nn::kernels::support
