#pragma once

// The virtual background of a camera source, once per frame: the camera
// frame becomes the network's input tensor, the segmentation network's scores
// become the raw mask, the mask is refined against the frame, and the person
// is composited over the blurred frame (Blur) or the background image
// (Image) into the source's composite texture, which the canvas draws in
// place of the camera. Every pass is submitted as soon as it is recorded;
// the call returns when all are submitted. Nothing is kept between frames
// but the runtime's caches and pooled tensors.
//
// Threads: the graphics engine's loop thread, inside the pre-tick, with
// exclusive use of the main canvas's VirtualBackgroundResources.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "graphics_engine/graphics_engine_state/canvas_state/virtual_background_resources.hpp"
#include "shared_lib/studio/source/common.hpp"
#include "virtual_background/nn/network.hpp"

namespace graphics_engine::frame::virtual_background_pipeline {

namespace gpu = shared_lib::gpu;
using graphics_engine_state::canvas_state::virtual_background_resources::VirtualBackgroundResources;
using shared_lib::AppResult;
using virtual_background::BackgroundEffnetV1;

class VirtualBackgroundPipeline {
public:
    // The network from the parameter blob installed in the data folder, in
    // half precision when the device has 16-bit floats in shaders; without
    // that file, the portrait network the program carries. A blob that is
    // there but cannot be read fails: "Failed to create BackgroundEffnetV1
    // model: " and the reason.
    static AppResult<VirtualBackgroundPipeline> create(const gpu::Device& device, const gpu::Queue& queue,
                                                       const std::filesystem::path& data_folder);
    // The portrait network (virtual_background/nn/portrait_network.hpp).
    static AppResult<VirtualBackgroundPipeline> portrait(const gpu::Device& device, const gpu::Queue& queue, bool f16);
    static AppResult<VirtualBackgroundPipeline> from_blob(const gpu::Device& device, const gpu::Queue& queue,
                                                          std::span<const std::byte> blob, bool f16);

    // Failures are graphics AppErrors naming the source or carrying the
    // failed step's prefix ("Forward pass failed: ", "Bilateral on mask
    // failed: ", "Blur textures failed: ", "Blend 2D failed: "); what was
    // submitted before stays done.
    AppResult<void> render_for_vb(const std::string& source_id, const gpu::Texture& camera,
                                  VirtualBackgroundResources& resources,
                                  const shared_lib::studio::source::VirtualBackgroundData& setting) const;

    BackgroundEffnetV1 network;
};

}  // namespace graphics_engine::frame::virtual_background_pipeline
