// Tensors and the tensor manager's pool, limit and teardown.

#include "vb_fixture.hpp"

namespace virtual_background::testing {
namespace {

using TensorTest = VbGpuTest;

// The case {0, 1, 1, 1, 1} breaks two rules at once, a zero dimension and five dimensions, and
// expects the zero message. It pins the order of the checks, so swapping them in Tensor::create
// fails here.
TEST_F(TensorTest, InvalidShapesAreRefusedInOrder) {
    struct Case {
        std::vector<std::uint32_t> shape;
        const char* display;
    };
    // The last shape has 65536 * 65536 * 2 = 2^33 elements. A plain 32-bit product would wrap to
    // 0, so the size has to be checked for overflow and not just multiplied out.
    for (const auto& c :
         {Case{{}, "Invalid tensor shape provided. Shape cannot be empty"},
          Case{{3, 0}, "Invalid tensor shape provided. Shape dimensions cannot be zero"},
          Case{{1, 1, 1, 1, 1}, "Invalid tensor shape provided. Shape dimensions must be between 1 and 4"},
          Case{{0, 1, 1, 1, 1}, "Invalid tensor shape provided. Shape dimensions cannot be zero"},
          Case{{65536, 65536, 2}, "Invalid tensor shape provided. Shape size does not fit 32 bits"}}) {
        auto t = Tensor::create(device_, c.shape, TensorDataType::F32);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().display(), c.display);
    }
}

TEST_F(TensorTest, KeysLabelsStridesAndBufferSizes) {
    const std::vector<std::uint32_t> key_shape{256, 256, 32};
    EXPECT_EQ(Tensor::gen_tensor_key(key_shape, TensorDataType::F16), "256,256,32:f16");
    auto weights = Tensor::create(device_, std::vector<std::uint32_t>{3, 3, 4, 32}, TensorDataType::F32);
    ASSERT_TRUE(weights);
    EXPECT_EQ(weights->label, "Tensor: 3,3,4,32: f32");
    EXPECT_EQ(weights->buffer.label(), "Tensor: 3,3,4,32: f32");
    EXPECT_EQ(weights->size, 1152U);
    auto strided = Tensor::create(device_, std::vector<std::uint32_t>{2, 3, 4}, TensorDataType::F32);
    // Strides are row-major and count elements, not bytes: 3 * 4 = 12, then 4, then 1 for the last
    // dimension.
    EXPECT_EQ(strided->strides, (std::vector<std::uint32_t>{12, 4, 1}));
    struct Case {
        std::uint32_t elements;
        std::uint64_t buffer_bytes;
    };
    // Buffers grow in steps of 256 bytes: 5 floats are 20 bytes and take 256, 64 floats fill 256
    // exactly, and 65 floats are 260 bytes and take 512.
    for (const auto& c : {Case{5, 256}, Case{64, 256}, Case{65, 512}}) {
        auto t = Tensor::create(device_, std::vector<std::uint32_t>{c.elements}, TensorDataType::F32);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->strides, (std::vector<std::uint32_t>{1}));
        EXPECT_EQ(t->buffer.size(), c.buffer_bytes) << c.elements;
    }
}

TEST_F(TensorTest, DisposedTensorsComeBackLastInFirstOut) {
    TensorManager manager;
    auto a = manager.create_tensor({16, 16, 8}, TensorDataType::F32, device_);
    auto b = manager.create_tensor({16, 16, 8}, TensorDataType::F32, device_);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(manager.tensor_count(), 2U);
    // Each tensor has 16 * 16 * 8 = 2048 elements of 4 bytes, so the two add up to 16384 bytes.
    EXPECT_EQ(manager.memory_used(), 2U * 16 * 16 * 8 * 4);
    manager.dispose_tensor(*a);
    manager.dispose_tensor(*b);
    // A repeated dispose must not queue the tensor twice.
    manager.dispose_tensor(*b);
    EXPECT_EQ(manager.pooled("16,16,8:f32"), 2U);
    EXPECT_TRUE(manager.metadata(*b)->disposed);
    // The second tensor was disposed last, so it is handed out first; the first one stays in the
    // pool and is the one still counted at the end.
    auto again = manager.create_tensor({16, 16, 8}, TensorDataType::F32, device_);
    EXPECT_EQ(*again, *b);
    EXPECT_FALSE(manager.metadata(*again)->disposed);
    // The element type is part of the pool key, so the pooled f32 tensor of the same shape is not
    // reused and the count rises to 3.
    auto other_type = manager.create_tensor({16, 16, 8}, TensorDataType::F16, device_);
    EXPECT_NE(*other_type, *a);
    EXPECT_EQ(manager.tensor_count(), 3U);
    EXPECT_EQ(manager.pooled("16,16,8:f32"), 1U);

    // A tensor it did not make is none of its business.
    auto stranger =
        std::make_shared<Tensor>(*Tensor::create(device_, std::vector<std::uint32_t>{4}, TensorDataType::F32));
    manager.dispose_tensor(stranger);
    EXPECT_EQ(manager.pooled("4:f32"), 0U);
}

TEST_F(TensorTest, MemoryLimitAllowsExactlyTheLimit) {
    // The limit counts the bytes of the elements, not the padded buffers: 64 floats are 256 and 4
    // floats are 16, which reaches 272 exactly.
    TensorManager manager(256 + 16);
    ASSERT_TRUE(manager.create_tensor({64}, TensorDataType::F32, device_));
    ASSERT_TRUE(manager.create_tensor({4}, TensorDataType::F32, device_));
    EXPECT_EQ(manager.memory_used(), 272U);
    // One more float would make 276 bytes. The refusal must leave both counters as they were.
    auto over = manager.create_tensor({1}, TensorDataType::F32, device_);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "Memory limit exceeded: Tensor creation exceeds memory limit");
    EXPECT_EQ(manager.memory_used(), 272U);
    EXPECT_EQ(manager.tensor_count(), 2U);
}

TEST_F(TensorTest, TeardownSparesTensorsStillHeld) {
    TensorHandle held;
    {
        TensorManager manager;
        // This handle outlives the manager without being disposed, while the other tensor is
        // disposed and its handle dropped, so teardown meets both kinds.
        held = *manager.create_tensor({8}, TensorDataType::F32, device_);
        auto pooled = *manager.create_tensor({16}, TensorDataType::F32, device_);
        manager.dispose_tensor(pooled);
        pooled.reset();
    }
    ASSERT_TRUE(held->buffer);
    EXPECT_FALSE(held->destroyed);
    // Writing and reading back shows that the GL buffer itself still works, beyond what the flag
    // says.
    ASSERT_TRUE(resources().queue.write_buffer(held->buffer, 0, encode({1, 2, 3, 4, 5, 6, 7, 8}, TensorDataType::F32)));
    EXPECT_EQ(download(held), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace virtual_background::testing
