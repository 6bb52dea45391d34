/*
 * Gives each test its own chain of instance, adapter, device and queue, with helpers that create
 * objects, submit an encoder and read results back. The creating and reading helpers record a
 * failure and return an empty value, so a test goes on after one instead of stopping there.
 * Recorded work reaches the queue through submit, and read and pixel_at then turn a texture into
 * bytes to compare.
 */
#pragma once

// A real GL device on Mesa through EGL surfaceless (no X server), shared by
// the GPU layer's tests.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "shared_lib/gpu/device.hpp"
#include "support/requirements.hpp"

namespace shared_lib::gpu::testing {

template <typename T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
    // A view, not a copy: the container has to outlive the use of the span.
    return std::as_bytes(std::span<const T>(v));
}
template <typename T, std::size_t N>
std::span<const std::byte> bytes_of(const std::array<T, N>& v) {
    return std::as_bytes(std::span<const T>(v));
}

using Pixel = std::array<std::uint8_t, 4>;

inline Pixel pixel_at(const std::vector<std::byte>& pixels, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    Pixel p{};
    // Rows are taken as packed, four bytes to a texel, in the texture's own channel order. At
    // width 4, texel (2, 2) starts at (2 * 4 + 2) * 4 = 40.
    std::memcpy(p.data(), pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4, 4);
    return p;
}

class GpuTest : public ::testing::Test {
protected:
    // Runs before the suite's first SetUp, so the variable is set before its tests create an
    // instance; the final 0 leaves a value already in the environment alone.
    static void SetUpTestSuite() {
        // Deterministic pixels: the software rasteriser whatever GPU the machine has.
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
    }

    void SetUp() override {
        auto instance = Instance::create();
        if (!instance)
            QUILLMOOR_MISSING(test_support::Component::Gpu,
                              "no EGL surfaceless display: " + instance.error().message());
        instance_.emplace(std::move(*instance));
        auto adapter = instance_->request_adapter();
        ASSERT_TRUE(adapter) << adapter.error().message();
        adapter_.emplace(std::move(*adapter));
        auto device = adapter_->request_device({.label = "test device", .required_features = adapter_->features()});
        ASSERT_TRUE(device) << device.error().message();
        device_ = std::move(*device);
        queue_ = device_.queue();
    }

    Texture make_texture(TextureFormat format, std::uint32_t width, std::uint32_t height,
                         TextureUsage usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc |
                                              TextureUsage::TextureBinding | TextureUsage::CopyDst) {
        auto texture = device_.create_texture(
            {.label = "test texture", .size = {width, height, 1}, .format = format, .usage = usage});
        // EXPECT and not ASSERT: gtest's fatal assertions work only in functions that return void.
        EXPECT_TRUE(texture) << texture.error().message();
        return texture ? *texture : Texture();
    }

    Buffer make_buffer(std::span<const std::byte> contents, BufferUsage usage,
                       const std::string& label = "test buffer") {
        auto buffer = device_.create_buffer_init({.label = label, .contents = contents, .usage = usage});
        EXPECT_TRUE(buffer) << buffer.error().message();
        return buffer ? *buffer : Buffer();
    }

    ShaderModule module(const std::string& glsl, const std::string& label = "test shader") {
        auto m = device_.create_shader_module({.label = label, .glsl = glsl});
        EXPECT_TRUE(m) << m.error().message();
        return m ? *m : ShaderModule();
    }

    void submit(CommandEncoder& encoder) {
        auto commands = encoder.finish();
        // A fatal assertion here leaves this helper alone; the calling test runs on.
        ASSERT_TRUE(commands) << commands.error().message();
        ASSERT_TRUE(queue_.submit({std::move(*commands)}));
    }

    std::vector<std::byte> read(const Texture& texture) {
        auto pixels = device_.read_texture(texture);
        EXPECT_TRUE(pixels) << pixels.error().message();
        return pixels ? *pixels : std::vector<std::byte>();
    }

    // Destroyed in reverse order: queue, device, adapter, then instance.
    std::optional<Instance> instance_;
    std::optional<Adapter> adapter_;
    Device device_;
    Queue queue_;
};

}  // namespace shared_lib::gpu::testing
