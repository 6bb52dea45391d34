/*
 * Turns neural network errors into text and wraps that text in the application's graphics error.
 * display builds the message from the error's kind and detail, and into_graphics_error puts a
 * caller's prefix before it.
 */
#include "virtual_background/nn/errors.hpp"

namespace virtual_background::nn::errors {

std::string OrtelkitError::display() const {
    // Kinds with a full sentence of their own leave detail_ out, while the others append it:
    // ComputePass with detail "blur" reads "Compute pass error for: blur". A kind without a case
    // falls out of the switch and shows detail_ alone.
    switch (kind_) {
        case Kind::DataSizeMismatch: return "Data size does not match tensor size.";
        case Kind::ImageLoadFailed: return "Failed to load image for texture creation.";
        case Kind::TensorCreationFailed: return "Tensor creation failed.";
        case Kind::BufferAllocationFailed: return "Failed to allocate GPU buffer.";
        case Kind::WeightsReadFailed: return "Failed to read weights and biases from file.";
        case Kind::ShaderLinking: return "Shader linking error: " + detail_;
        case Kind::InvalidTensorShape: return "Invalid tensor shape provided. " + detail_;
        case Kind::ShaderValidation: return "Shader validation error: " + detail_;
        case Kind::ShaderCompilation: return "Shader compilation error: " + detail_;
        case Kind::ComputePass: return "Compute pass error for: " + detail_;
        case Kind::ShaderRuntime: return "Shader runtime error: " + detail_;
        case Kind::MemoryLimitExceeded: return "Memory limit exceeded: " + detail_;
        case Kind::RenderPipeline: return "Render pipeline error: " + detail_;
        case Kind::VirtualBackground: return "Virtual background error: " + detail_;
        case Kind::ShaderStringCreation: return "Shader string creation error: " + detail_;
        case Kind::TimestampReadFailed: return "Failed to read timer stamp from GPU buffer.";
    }
    return detail_;
}

// The prefix is joined without a separator, so it must bring its own, and the code is
// ErrorCode::Error whatever the kind.
shared_lib::AppError into_graphics_error(std::string_view prefix, const OrtelkitError& error) {
    return shared_lib::errors::application::create_graphics_error(shared_lib::ErrorCode::Error,
                                                                  std::string(prefix) + error.display());
}

}  // namespace virtual_background::nn::errors
