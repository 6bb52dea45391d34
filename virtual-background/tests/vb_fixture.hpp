/*
 * Gives each GPU test its own device and shader resources, and moves float data to and from
 * tensors. Setup builds the chain from instance to adapter to device to resources, and the helpers
 * rely on it having succeeded. A test typically encodes host floats into a tensor, runs work on
 * the device, downloads the result as floats and compares it within a tolerance chosen by element
 * type.
 */
#pragma once

// A real GL device on Mesa through EGL surfaceless, a ShaderResources on it,
// and the conversions between host floats and tensors of either precision.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "cpu_reference.hpp"
#include "shared_lib/gpu/device.hpp"
#include "support/requirements.hpp"
#include "virtual_background/gpu_helpers/buffer.hpp"
#include "virtual_background/gpu_state.hpp"
#include "virtual_background/nn/half.hpp"

namespace virtual_background::testing {

namespace gpu = shared_lib::gpu;

// Bytes of the values in the element type (halves rounded to nearest even).
inline std::vector<std::byte> encode(const std::vector<float>& values, TensorDataType type) {
    std::vector<std::byte> bytes(values.size() * nn::tensor::bytes_per_element(type));
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (type == TensorDataType::F16) {
            // Copying bytes avoids writing through a cast pointer into the byte vector. Three
            // values give 6 bytes as f16 and 12 as f32.
            auto h = nn::f32_to_f16(values[i]);
            std::memcpy(bytes.data() + i * 2, &h, 2);
        } else {
            std::memcpy(bytes.data() + i * 4, &values[i], 4);
        }
    }
    return bytes;
}

// The caller owns the generator, so a fixed seed repeats the same values, and successive calls
// continue its sequence.
inline std::vector<float> random_values(std::size_t count, std::mt19937& rng, float low = -1.0F, float high = 1.0F) {
    std::uniform_real_distribution<float> d(low, high);
    std::vector<float> out(count);
    for (auto& v : out) v = d(rng);
    return out;
}

class VbGpuTest : public ::testing::Test {
protected:
    // The final 0 keeps a value already set in the environment. This runs before the suite's first
    // test, thus before an instance is created.
    static void SetUpTestSuite() { setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0); }

    void SetUp() override {
        auto instance = gpu::Instance::create();
        if (!instance)
            QUILLMOOR_MISSING(test_support::Component::Gpu,
                              "no EGL surfaceless display: " + instance.error().message());
        instance_.emplace(std::move(*instance));
        auto adapter = instance_->request_adapter();
        ASSERT_TRUE(adapter) << adapter.error().message();
        // Asks for every feature the adapter reports, so that tests can use optional ones where
        // they exist.
        auto device = adapter->request_device({.label = "vb test device", .required_features = adapter->features()});
        ASSERT_TRUE(device) << device.error().message();
        device_ = *device;
        auto resources = ShaderResources::create(device_, gpu::TextureFormat::Bgra8Unorm);
        ASSERT_TRUE(resources) << resources.error().display();
        resources_.emplace(std::move(*resources));
    }

    // Valid only once setup has finished, because the optional is empty until then.
    ShaderResources& resources() { return *resources_; }

    // A pooled tensor holding the values (rounded to f16 for F16).
    TensorHandle upload(const std::vector<std::uint32_t>& shape, const std::vector<float>& values,
                        TensorDataType type) {
        auto t = resources().create_tensor(shape, type);
        // The fatal ASSERT macros return void and cannot be used in a function with a result,
        // hence a recorded failure followed by an explicit null return.
        EXPECT_TRUE(t) << t.error().display();
        if (!t) return nullptr;
        auto written = resources().queue.write_buffer((*t)->buffer, 0, encode(values, type));
        EXPECT_TRUE(written) << written.error().message();
        return *t;
    }

    // Reads only the bytes of the elements, not the padding: a tensor of 5 floats reads 20 bytes
    // of its 256-byte buffer. On failure the test is marked failed and the caller gets zeros of
    // the expected length.
    std::vector<float> download(const TensorHandle& t) {
        auto bytes =
            gpu_helpers::buffer::to_cpu_buffer(device_, resources().queue, t->buffer,
                                               std::uint64_t{t->size} * nn::tensor::bytes_per_element(t->data_type));
        EXPECT_TRUE(bytes) << bytes.error().display();
        std::vector<float> out(t->size);
        if (!bytes) return out;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (t->data_type == TensorDataType::F16) {
                std::uint16_t h = 0;
                std::memcpy(&h, bytes->data() + i * 2, 2);
                out[i] = nn::f16_to_f32(h);
            } else {
                std::memcpy(&out[i], bytes->data() + i * 4, 4);
            }
        }
        return out;
    }

    // Members are destroyed in reverse order, so the resources go before the device and the device
    // before the instance; keep this order.
    std::optional<gpu::Instance> instance_;
    gpu::Device device_;
    std::optional<ShaderResources> resources_;
};

// Compares element by element with an absolute and a relative tolerance.
inline ::testing::AssertionResult near_all(const std::vector<float>& actual, const std::vector<float>& expected,
                                           float abs_tol, float rel_tol) {
    // The loop indexes both vectors by the length of the first, so unequal lengths must be turned
    // away beforehand.
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure() << "size " << actual.size() << " != " << expected.size();
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const float tol = abs_tol + rel_tol * std::abs(expected[i]);
        // The negated comparison makes a NaN fail, since comparing with NaN is false. With both
        // tolerances 2e-5 and an expected value of 100, the allowed difference is 0.00202.
        if (!(std::abs(actual[i] - expected[i]) <= tol)) {
            return ::testing::AssertionFailure() << "element " << i << ": " << actual[i] << " vs " << expected[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Tolerances per element type: f16 rounds every stored value.
struct Tolerance {
    float abs;
    float rel;
};
// Neighbouring f16 values just above 1 lie about 0.001 apart, so the allowance of 0.008 there
// spans roughly eight steps.
inline Tolerance tolerance(TensorDataType type) {
    return type == TensorDataType::F16 ? Tolerance{4e-3F, 4e-3F} : Tolerance{2e-5F, 2e-5F};
}

}  // namespace virtual_background::testing
