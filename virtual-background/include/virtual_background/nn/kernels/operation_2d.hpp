#pragma once

// Element-wise add, subtract or multiply of two [h, w, c] tensors into a new
// one. An operand whose height or width is below 2 is not spatial: its first
// pixel applies per channel to every pixel of the other (the attention
// gate). The caller disposes of the result.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "virtual_background/gpu_helpers/shader.hpp"
#include "virtual_background/gpu_state.hpp"

namespace virtual_background::nn::kernels::operation_2d {

enum class Operation : std::uint32_t { Add = 0, Subtract = 1, Multiply = 2 };

VbResult<TensorHandle> operation_2d(ShaderResources& resources, const TensorHandle& a, const TensorHandle& b,
                                    Operation operation);

using gpu_helpers::shader::CompiledKernel;

// Builds and compiles the kernel of the operation for the operands' spatial flags.
VbResult<CompiledKernel> operation_2d_string(const shared_lib::gpu::Device& device, bool a_spatial, bool b_spatial,
                                             TensorDataType type, Operation operation,
                                             const std::string& pipeline_label);

}  // namespace virtual_background::nn::kernels::operation_2d
