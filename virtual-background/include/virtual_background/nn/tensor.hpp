#pragma once

// GPU tensors of the segmentation network and the manager that pools them.
//
// A tensor is a storage buffer holding a row-major array of one element type
// (activations height × width × channels, channels innermost); kernels bind it
// as an array of 4-element vectors. The manager keeps every tensor it made and
// hands a disposed one out again for the next request of the same shape and
// type, so after the first frame a forward pass allocates nothing.
//
// Thread contract: a TensorManager is used by one thread at a time (the
// graphics engine's loop, through its ShaderResources); it takes no locks.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared_lib/gpu/device.hpp"
#include "virtual_background/nn/errors.hpp"

namespace virtual_background::nn::tensor {

enum class TensorDataType : std::uint32_t { F32 = 0, F16 = 1, U32 = 2 };

// "f32", "f16", "u32": the spelling in keys, labels and kernel texts.
std::string_view type_name(TensorDataType type);
std::uint32_t bytes_per_element(TensorDataType type);
// The type of a numeric code (0, 1, 2), or an InvalidTensorShape error.
VbResult<TensorDataType> data_type_from_code(std::uint32_t code);

struct Tensor {
    std::vector<std::uint32_t> shape;
    std::vector<std::uint32_t> strides;
    // "Tensor: 3,3,4,32: f32"; also the buffer's label.
    std::string label;
    shared_lib::gpu::Buffer buffer;
    // Element count; the parameter loader raises it to a multiple of 4 after padding.
    std::uint32_t size = 0;
    bool destroyed = false;
    TensorDataType data_type = TensorDataType::F32;

    // A new tensor whose buffer (contents undefined until written) holds size
    // × element bytes rounded up to a multiple of 256. Shapes: 1 to 4 dimensions, none zero, and an
    // element count and byte size that fit 32 bits.
    static VbResult<Tensor> create(const shared_lib::gpu::Device& device, std::span<const std::uint32_t> shape,
                                   TensorDataType type);
    // "256,256,32:f16".
    static std::string gen_tensor_key(std::span<const std::uint32_t> shape, TensorDataType type);
};

using TensorHandle = std::shared_ptr<Tensor>;

struct TensorMetaData {
    bool disposed = false;
};

class TensorManager {
public:
    static constexpr std::uint64_t kDefaultMemoryLimit = 1073741824;  // 1 GiB

    explicit TensorManager(std::uint64_t memory_limit = kDefaultMemoryLimit) : memory_limit_(memory_limit) {}
    TensorManager(TensorManager&& other) noexcept;
    TensorManager& operator=(TensorManager&& other) noexcept;
    TensorManager(const TensorManager&) = delete;
    TensorManager& operator=(const TensorManager&) = delete;
    // Destroys the buffer of every tensor nobody else holds; a held one lives
    // on until its last holder lets go.
    ~TensorManager();

    // A pooled tensor of the shape and type (last disposed, first out), or a
    // new one within the memory limit.
    VbResult<TensorHandle> create_tensor(std::span<const std::uint32_t> shape, TensorDataType type,
                                         const shared_lib::gpu::Device& device);
    VbResult<TensorHandle> create_tensor(std::initializer_list<std::uint32_t> shape, TensorDataType type,
                                         const shared_lib::gpu::Device& device) {
        return create_tensor(std::span<const std::uint32_t>(shape.begin(), shape.size()), type, device);
    }
    // Back to the pool. A tensor this manager did not make, or one already in
    // the pool, is left alone (a second dispose would hand it out twice).
    void dispose_tensor(const TensorHandle& tensor);

    std::uint64_t memory_limit() const { return memory_limit_; }
    std::uint64_t memory_used() const { return memory_used_; }
    std::uint32_t tensor_count() const { return tensor_count_; }
    // Whether the manager made the tensor and it waits in the pool.
    std::optional<TensorMetaData> metadata(const TensorHandle& tensor) const;
    std::size_t pooled(std::string_view key) const;

private:
    struct Entry {
        TensorHandle tensor;
        TensorMetaData meta;
    };
    void teardown();

    std::unordered_map<std::string, std::vector<TensorHandle>> free_tensors_;
    std::unordered_map<const Tensor*, Entry> tensors_;
    std::uint64_t memory_limit_;
    std::uint64_t memory_used_ = 0;
    std::uint32_t tensor_count_ = 0;
};

}  // namespace virtual_background::nn::tensor

namespace virtual_background {
using nn::tensor::Tensor;
using nn::tensor::TensorDataType;
using nn::tensor::TensorHandle;
using nn::tensor::TensorManager;
}  // namespace virtual_background
