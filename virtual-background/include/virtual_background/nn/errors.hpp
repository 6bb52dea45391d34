#pragma once

// The error type of the whole virtual-background library. The engine turns
// each failure into a graphics AppError whose message is a fixed prefix and
// this error's display text.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "shared_lib/errors/app_error.hpp"

namespace virtual_background::nn::errors {

class OrtelkitError {
public:
    enum class Kind {
        DataSizeMismatch,
        ImageLoadFailed,
        TensorCreationFailed,
        BufferAllocationFailed,
        WeightsReadFailed,
        ShaderLinking,
        InvalidTensorShape,
        ShaderValidation,
        ShaderCompilation,
        ComputePass,
        ShaderRuntime,
        MemoryLimitExceeded,
        RenderPipeline,
        VirtualBackground,
        ShaderStringCreation,
        TimestampReadFailed,
    };

    OrtelkitError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    static OrtelkitError data_size_mismatch() { return {Kind::DataSizeMismatch}; }
    static OrtelkitError buffer_allocation_failed() { return {Kind::BufferAllocationFailed}; }
    static OrtelkitError weights_read_failed() { return {Kind::WeightsReadFailed}; }
    static OrtelkitError timestamp_read_failed() { return {Kind::TimestampReadFailed}; }
    static OrtelkitError invalid_tensor_shape(std::string d) { return {Kind::InvalidTensorShape, std::move(d)}; }
    static OrtelkitError shader_validation(std::string d) { return {Kind::ShaderValidation, std::move(d)}; }
    static OrtelkitError shader_compilation(std::string d) { return {Kind::ShaderCompilation, std::move(d)}; }
    static OrtelkitError compute_pass(std::string d) { return {Kind::ComputePass, std::move(d)}; }
    static OrtelkitError shader_runtime(std::string d) { return {Kind::ShaderRuntime, std::move(d)}; }
    static OrtelkitError memory_limit_exceeded(std::string d) { return {Kind::MemoryLimitExceeded, std::move(d)}; }
    static OrtelkitError render_pipeline(std::string d) { return {Kind::RenderPipeline, std::move(d)}; }
    static OrtelkitError virtual_background(std::string d) { return {Kind::VirtualBackground, std::move(d)}; }
    static OrtelkitError shader_string_creation(std::string d) { return {Kind::ShaderStringCreation, std::move(d)}; }

    Kind kind() const { return kind_; }
    // Empty for the variants without a detail.
    const std::string& detail() const { return detail_; }
    // "Shader runtime error: Input tensor must have 3 dimensions", ...
    std::string display() const;

    bool operator==(const OrtelkitError&) const = default;

private:
    Kind kind_;
    std::string detail_;
};

// The engine's form of a failure: a graphics AppError, code Error, whose
// message is `prefix` followed by the display text (built, and so logged, here).
shared_lib::AppError into_graphics_error(std::string_view prefix, const OrtelkitError& error);

template <typename T>
using VbResult = std::expected<T, OrtelkitError>;

using VbUnexpected = std::unexpected<OrtelkitError>;

}  // namespace virtual_background::nn::errors

namespace virtual_background {
using nn::errors::OrtelkitError;
using nn::errors::VbResult;
using nn::errors::VbUnexpected;
}  // namespace virtual_background
