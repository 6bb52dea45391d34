/*
 * Creates GPU storage tensors and pools them for reuse under a memory limit. TensorManager tracks
 * its tensors by address; a disposed one moves to a free list keyed by shape and element type, and
 * the next request with the same key takes it back. Pooled tensors still count against the limit,
 * since their buffers stay allocated until teardown.
 */
#include "virtual_background/nn/tensor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

namespace virtual_background::nn::tensor {

namespace gpu = shared_lib::gpu;

std::string_view type_name(TensorDataType type) {
    switch (type) {
        case TensorDataType::F32: return "f32";
        case TensorDataType::F16: return "f16";
        case TensorDataType::U32: return "u32";
    }
    return "f32";
}

std::uint32_t bytes_per_element(TensorDataType type) { return type == TensorDataType::F16 ? 2 : 4; }

// Accepted codes are cast directly, so this bound must follow the enumerators' values.
VbResult<TensorDataType> data_type_from_code(std::uint32_t code) {
    if (code > 2)
        return VbUnexpected(OrtelkitError::invalid_tensor_shape(fmt::format("Unknown element type code {}", code)));
    return static_cast<TensorDataType>(code);
}

namespace {

VbResult<std::uint32_t> element_count(std::span<const std::uint32_t> shape, TensorDataType type) {
    if (shape.empty()) return VbUnexpected(OrtelkitError::invalid_tensor_shape("Shape cannot be empty"));
    if (std::ranges::find(shape, 0U) != shape.end()) {
        return VbUnexpected(OrtelkitError::invalid_tensor_shape("Shape dimensions cannot be zero"));
    }
    if (shape.size() > 4)
        return VbUnexpected(OrtelkitError::invalid_tensor_shape("Shape dimensions must be between 1 and 4"));
    std::uint64_t count = 1;
    for (auto d : shape) {
        count *= d;
        // The limit applies to bytes, not elements: 65536 x 16384 fits as f16 but not as f32.
        // Checking after every factor also keeps the 64-bit product from wrapping before it is
        // tested.
        if (count * bytes_per_element(type) > std::numeric_limits<std::uint32_t>::max()) {
            return VbUnexpected(OrtelkitError::invalid_tensor_shape("Shape size does not fit 32 bits"));
        }
    }
    return static_cast<std::uint32_t>(count);
}

}  // namespace

VbResult<Tensor> Tensor::create(const gpu::Device& device, std::span<const std::uint32_t> shape, TensorDataType type) {
    auto count = element_count(shape, type);
    if (!count) return VbUnexpected(count.error());
    Tensor t;
    t.shape.assign(shape.begin(), shape.end());
    t.strides.assign(shape.size(), 1);
    // Row-major strides, last dimension densest: shape 3,3,4,32 gives 384,128,32,1. element_count
    // has already refused an empty shape, so size() - 1 cannot wrap.
    for (std::size_t i = shape.size() - 1; i > 0; --i) t.strides[i - 1] = t.strides[i] * shape[i];
    t.label = fmt::format("Tensor: {}: {}", fmt::join(shape, ","), type_name(type));
    t.size = *count;
    t.data_type = type;
    const std::uint64_t bytes = static_cast<std::uint64_t>(*count) * bytes_per_element(type);
    auto buffer = device.create_buffer(
        {.label = t.label,
         .size = (bytes + 255) / 256 * 256,
         .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst | gpu::BufferUsage::CopySrc});
    if (!buffer) return VbUnexpected(OrtelkitError::buffer_allocation_failed());
    t.buffer = std::move(*buffer);
    return t;
}

// Dimension order is part of the key, for example "3,3,4,32:f32", so tensors of equal byte size
// but different shape are not interchanged.
std::string Tensor::gen_tensor_key(std::span<const std::uint32_t> shape, TensorDataType type) {
    return fmt::format("{}:{}", fmt::join(shape, ","), type_name(type));
}

TensorManager::TensorManager(TensorManager&& other) noexcept
    : free_tensors_(std::move(other.free_tensors_)),
      tensors_(std::move(other.tensors_)),
      memory_limit_(other.memory_limit_),
      memory_used_(std::exchange(other.memory_used_, 0)),
      tensor_count_(std::exchange(other.tensor_count_, 0)) {
    // A moved-from container has unspecified contents; clearing it leaves the other manager empty,
    // so its teardown finds nothing to release.
    other.free_tensors_.clear();
    other.tensors_.clear();
}

TensorManager& TensorManager::operator=(TensorManager&& other) noexcept {
    if (this != &other) {
        // Releases this manager's own tensors before taking over the others. Without the
        // self-assignment check, this would destroy the very tensors being assigned.
        teardown();
        free_tensors_ = std::move(other.free_tensors_);
        tensors_ = std::move(other.tensors_);
        memory_limit_ = other.memory_limit_;
        memory_used_ = std::exchange(other.memory_used_, 0);
        tensor_count_ = std::exchange(other.tensor_count_, 0);
        other.free_tensors_.clear();
        other.tensors_.clear();
    }
    return *this;
}

TensorManager::~TensorManager() { teardown(); }

void TensorManager::teardown() {
    // The loop erases from tensors_, so it walks a copy. The copy also keeps each tensor alive
    // while its entries are removed.
    std::vector<TensorHandle> snapshot;
    snapshot.reserve(tensors_.size());
    for (auto& [key, entry] : tensors_) snapshot.push_back(entry.tensor);
    for (auto& tensor : snapshot) {
        if (tensor->destroyed || !tensors_.contains(tensor.get())) continue;
        tensors_.erase(tensor.get());
        if (auto it = free_tensors_.find(Tensor::gen_tensor_key(tensor->shape, tensor->data_type));
            it != free_tensors_.end()) {
            // The free list holds a reference of its own, which must go before the use count is
            // tested.
            std::erase(it->second, tensor);
        }
        // A count of 1 means only the snapshot still holds the tensor. If a caller still has a
        // handle, the buffer is left intact and is merely no longer tracked.
        if (tensor.use_count() == 1) {
            const std::uint64_t bytes = static_cast<std::uint64_t>(tensor->size) * bytes_per_element(tensor->data_type);
            tensor->buffer = gpu::Buffer();
            tensor->destroyed = true;
            if (tensor_count_ > 0) --tensor_count_;
            if (memory_used_ >= bytes) memory_used_ -= bytes;
        }
    }
    tensors_.clear();
    free_tensors_.clear();
    memory_used_ = 0;
    tensor_count_ = 0;
}

VbResult<TensorHandle> TensorManager::create_tensor(std::span<const std::uint32_t> shape, TensorDataType type,
                                                    const gpu::Device& device) {
    auto key = Tensor::gen_tensor_key(shape, type);
    // Reuse comes before the limit check because a pooled tensor's bytes are already counted.
    // Nothing here clears the buffer, so callers must expect old contents.
    if (auto it = free_tensors_.find(key); it != free_tensors_.end() && !it->second.empty()) {
        TensorHandle tensor = std::move(it->second.back());
        it->second.pop_back();
        // Without this reset, a later dispose_tensor would ignore the tensor and it would never
        // return to the pool.
        tensors_[tensor.get()].meta.disposed = false;
        return tensor;
    }
    auto count = element_count(shape, type);
    if (!count) return VbUnexpected(count.error());
    const std::uint64_t bytes = static_cast<std::uint64_t>(*count) * bytes_per_element(type);
    if (memory_used_ + bytes > memory_limit_) {
        return VbUnexpected(OrtelkitError::memory_limit_exceeded("Tensor creation exceeds memory limit"));
    }
    auto made = Tensor::create(device, shape, type);
    if (!made) return VbUnexpected(made.error());
    // Counted only after creation succeeds, so a failed request leaves the totals unchanged. The
    // bytes are those of the shape, before buffer rounding.
    memory_used_ += bytes;
    ++tensor_count_;
    auto tensor = std::make_shared<Tensor>(std::move(*made));
    tensors_[tensor.get()] = Entry{tensor, {false}};
    return tensor;
}

void TensorManager::dispose_tensor(const TensorHandle& tensor) {
    if (!tensor) return;
    auto it = tensors_.find(tensor.get());
    // Foreign tensors and repeated disposals are ignored. Pooling one tensor twice would hand the
    // same buffer to two callers.
    if (it == tensors_.end() || it->second.meta.disposed) return;
    it->second.meta.disposed = true;
    free_tensors_[Tensor::gen_tensor_key(tensor->shape, tensor->data_type)].push_back(tensor);
}

std::optional<TensorMetaData> TensorManager::metadata(const TensorHandle& tensor) const {
    auto it = tensors_.find(tensor.get());
    if (it == tensors_.end()) return std::nullopt;
    return it->second.meta;
}

// The key must have the form that gen_tensor_key produces; an unknown key counts as 0.
std::size_t TensorManager::pooled(std::string_view key) const {
    auto it = free_tensors_.find(std::string(key));
    return it == free_tensors_.end() ? 0 : it->second.size();
}

}  // namespace virtual_background::nn::tensor
