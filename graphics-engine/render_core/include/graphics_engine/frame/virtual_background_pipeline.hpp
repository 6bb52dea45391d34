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
// On a software renderer (or when QUILLMOOR_SEGMENTATION says "cpu") the
// whole pass runs on the CPU path instead, where a render pass costs ten
// times what the same loop does on the CPU: the camera's frame in memory
// (the one its texture source uploaded) goes to the CPU segmentation
// worker (each frame as it comes, from the camera's tap, under the look
// the render last gave it), which runs the network, refines the mask over its edge band,
// blurs the frame behind the person and puts the person over the blurred
// frame or the picture, off the render thread; the render takes the newest
// finished composite (of that frame or the one before, cut out by its own
// frame's mask) and uploads it, once per composite. The raw mask is still
// uploaded as the mask texture. Until a camera's first composite is done it
// shows as it is. "gpu" forces the kernels.
//
// Threads: the graphics engine's loop thread, inside the pre-tick, with
// exclusive use of the main canvas's VirtualBackgroundResources; the CPU
// path's network on its worker thread.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graphics_engine/graphics_engine_state/canvas_state/virtual_background_resources.hpp"
#include "shared_lib/studio/source/common.hpp"
#include "virtual_background/cpu_compositing.hpp"
#include "virtual_background/nn/cpu_segmentation.hpp"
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
    // `frames`: the camera's frames in memory, when its texture source
    // keeps them (the CPU path reads them; without them the kernels run).
    AppResult<void> render_for_vb(const std::string& source_id, const gpu::Texture& camera,
                                  const shared_lib::gst::video::bridge::CpuFrameTap* frames,
                                  VirtualBackgroundResources& resources,
                                  const shared_lib::studio::source::VirtualBackgroundData& setting) const;
    AppResult<void> render_for_vb(const std::string& source_id, const gpu::Texture& camera,
                                  VirtualBackgroundResources& resources,
                                  const shared_lib::studio::source::VirtualBackgroundData& setting) const {
        return render_for_vb(source_id, camera, nullptr, resources, setting);
    }

    // Runs the network on the CPU path from now on, from the parameters it
    // was made with, on `threads` threads.
    AppResult<void> use_cpu_path(int threads = 1);
    bool cpu_path() const { return cpu_ != nullptr; }
    // Whether the CPU path has finished a mask of the camera.
    bool cpu_mask_ready(const std::string& source_id) const { return cpu_ && cpu_->latest(source_id); }
    // The CPU path's worker, while it runs.
    const virtual_background::nn::cpu_segmentation::CpuSegmentation* cpu_segmentation() const { return cpu_.get(); }
    // Lets go of all kept for cameras other than `cameras` (a camera that
    // left, or whose effect was taken off): masks, composites, pictures.
    void keep_only(const std::unordered_set<std::string>& cameras) const;
    // The cameras whose background picture is kept in memory.
    std::size_t cpu_pictures_held() const { return compositing_->backgrounds.size(); }

    BackgroundEffnetV1 network;

private:
    // The pass on the CPU path, after the lookups every pass makes.
    AppResult<void> render_on_cpu(const std::string& source_id,
                                  const shared_lib::gst::video::bridge::CpuFrameTap& frames,
                                  VirtualBackgroundResources& resources, const gpu::Texture& composite,
                                  const shared_lib::studio::source::VirtualBackgroundData& setting) const;

    // The layer description and binary32 or binary16 blob the network was
    // made from, for the CPU path.
    std::vector<virtual_background::nn::parameters::AnonymousLayerParameters> layers_;
    std::vector<std::byte> blob_;
    std::uint32_t blob_type_ = 0;
    std::shared_ptr<virtual_background::nn::cpu_segmentation::CpuSegmentation> cpu_;
    // A picture is read again when the texture, the path or whether the
    // path's picture is in it yet changes; the worker may still hold the
    // one before, so each read is a picture of its own.
    struct CpuBackground {
        gpu::Texture texture;
        std::string path;
        bool written = false;
        std::shared_ptr<const virtual_background::cpu_compositing::Picture> picture;
    };
    // Which composite a source's texture holds: the same one is not
    // uploaded twice.
    struct CpuComposed {
        std::uint64_t made = 0;
        gpu::Texture target;
        bool operator==(const CpuComposed&) const = default;
    };
    // The tap a source's frames come from and the look the worker was
    // given for them.
    struct CpuFed {
        std::uint64_t tap = 0;  // its id
        bool blur = false;
        const virtual_background::cpu_compositing::Picture* picture = nullptr;
    };
    struct CpuCompositing {
        std::unordered_map<std::string, CpuBackground> backgrounds;
        std::unordered_map<std::string, CpuComposed> composed;
        std::unordered_map<std::string, CpuFed> fed;
        // The cameras handed to the worker.
        std::unordered_set<std::string> segmented;
    };
    std::shared_ptr<CpuCompositing> compositing_ = std::make_shared<CpuCompositing>();
    // The source's background picture `path` in memory, widened to
    // `width`, read back once (see CpuBackground).
    AppResult<const CpuBackground*> cpu_background(const std::string& source_id,
                                                   const VirtualBackgroundResources& resources,
                                                   const gpu::Texture& texture, const std::string& path,
                                                   std::uint32_t width) const;
    // The cameras whose path was logged.
    std::shared_ptr<std::unordered_set<std::string>> logged_ = std::make_shared<std::unordered_set<std::string>>();
};

}  // namespace graphics_engine::frame::virtual_background_pipeline
