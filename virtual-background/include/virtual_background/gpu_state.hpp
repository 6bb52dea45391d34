#pragma once

// The compute runtime shared by every kernel of the segmentation network and
// every render pass of the virtual background: caches of compiled kernels,
// their variable descriptions, bind-group layouts and uniform buffers, and of
// render pipelines, all keyed by text labels; the tensor manager; the device,
// queue and surface format; and the optional GPU timing of every pass.
//
// Caches only grow: an entry is added the first time a label is seen and
// replaced only when a caller stores under the same label again.
//
// Thread contract: one per main canvas, used with exclusive access on the
// graphics engine's loop thread (the device's owner); no locks.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared_lib/gpu/device.hpp"
#include "virtual_background/nn/errors.hpp"
#include "virtual_background/nn/tensor.hpp"

namespace virtual_background::gpu_state {

// One variable of a kernel: its name, its type ("array<vec4<f32>>",
// "array<f16>", "texture_2d<f32>", "texture_storage_2d", "uniform"), and its
// place (group 0, binding = position in the kernel's list).
struct IOVarsBindGroupProperties {
    std::string name;
    std::string var_type;
    std::uint32_t binding = 0;
    std::uint32_t group = 0;
};

class ShaderResources {
public:
    // Empty caches, an empty tensor manager, timing off; the query set and
    // resolve buffer exist when the device has timestamp queries.
    static VbResult<ShaderResources> create(
        shared_lib::gpu::Device device, shared_lib::gpu::TextureFormat target_format,
        std::uint64_t tensor_memory_limit = nn::tensor::TensorManager::kDefaultMemoryLimit);

    // A new uniform buffer of exactly these bytes under the label, replacing
    // any buffer there.
    VbResult<void> cache_uniform_buffer(std::string label, std::span<const std::byte> bytes);
    void cache_compute_pipeline_resources(const std::string& label, shared_lib::gpu::ComputePipeline pipeline,
                                          std::vector<IOVarsBindGroupProperties> properties,
                                          std::uint32_t uniform_index);
    // The timing step after every submitted pass: with timing active, reads
    // the two timestamps back, prints "label <label> Compute pass duration:
    // <ms> ms" to standard output and adds the duration to gpu_time_ms.
    // Returns gpu_time_ms.
    VbResult<float> resolve_previous_shader_runtime(const std::string& label);
    void dispose_tensor(const TensorHandle& tensor) { tensor_manager.dispose_tensor(tensor); }
    bool timing_active() const { return timestamp_query && timing_enabled && query_set; }
    // A new tensor of the manager on this runtime's device.
    VbResult<TensorHandle> create_tensor(std::span<const std::uint32_t> shape, TensorDataType type) {
        return tensor_manager.create_tensor(shape, type, device);
    }

    std::unordered_map<std::string, shared_lib::gpu::ComputePipeline> pipelines;
    std::unordered_map<std::string, shared_lib::gpu::RenderPipeline> render_pipelines;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<IOVarsBindGroupProperties>>>
        bind_group_properties;
    std::unordered_map<std::string, std::uint32_t> uniform_indices;
    // An entry may hold an empty handle (a buffer that could not be made).
    std::unordered_map<std::string, shared_lib::gpu::Buffer> uniform_buffers;
    std::unordered_map<std::string, shared_lib::gpu::BindGroupLayout> bind_group_layouts;
    nn::tensor::TensorManager tensor_manager;
    shared_lib::gpu::Device device;
    shared_lib::gpu::Queue queue;
    shared_lib::gpu::TextureFormat target_format = shared_lib::gpu::TextureFormat::Bgra8Unorm;
    shared_lib::gpu::QuerySet query_set;
    shared_lib::gpu::Buffer resolve_buffer;
    float gpu_time_ms = 0.0F;
    bool shader_f16 = false;
    bool timestamp_query = false;
    bool timing_enabled = false;
};

}  // namespace virtual_background::gpu_state

namespace virtual_background {
using gpu_state::IOVarsBindGroupProperties;
using gpu_state::ShaderResources;
}  // namespace virtual_background
