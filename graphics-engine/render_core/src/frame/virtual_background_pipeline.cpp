/*
 * Cuts the person out of a camera picture with a neural network and blends them over a picture or
 * a blurred camera image into the camera's composite texture. create picks the network and, where
 * choose_path says so, starts a CPU worker beside the GPU kernels. render_for_vb then takes a
 * camera down one of two paths: the GPU passes run one after another within the call, while on the
 * CPU path a listener feeds frames to the worker and the call uploads its newest finished
 * composite. The CPU path's state per camera lives behind compositing_, which the const methods
 * change, and keep_only releases it for cameras that are no longer segmented.
 */
#include "graphics_engine/frame/virtual_background_pipeline.hpp"

#include <cstdio>
#include <cstdlib>

#include "shared_lib/debug/latency_trace.hpp"
#include "shared_lib/logging/log.hpp"

#include "virtual_background/fragment_shaders/compositing.hpp"
#include "virtual_background/gpu_helpers/shader.hpp"
#include "virtual_background/nn/kernels/input_layer.hpp"
#include "virtual_background/nn/kernels/output_layer.hpp"
#include "virtual_background/nn/portrait_network.hpp"

namespace graphics_engine::frame::virtual_background_pipeline {

using shared_lib::ErrorCode;
using shared_lib::errors::application::create_graphics_error;
using virtual_background::OrtelkitError;
using virtual_background::nn::errors::into_graphics_error;
namespace kernels = virtual_background::nn::kernels;
namespace cpu_segmentation = virtual_background::nn::cpu_segmentation;
namespace fragment_shaders = virtual_background::fragment_shaders;

// Makes the GPU network from a parameter file's bytes. The bytes, their type and the layer table
// are kept as well, because use_cpu_path builds a second network from them later, when the
// caller's span may be gone.
AppResult<VirtualBackgroundPipeline> VirtualBackgroundPipeline::from_blob(const gpu::Device& device,
                                                                          const gpu::Queue& queue,
                                                                          std::span<const std::byte> blob, bool f16) {
    auto network = BackgroundEffnetV1::create(device, queue, blob, f16);
    if (!network)
        return std::unexpected(into_graphics_error("Failed to create BackgroundEffnetV1 model: ", network.error()));
    VirtualBackgroundPipeline pipeline;
    pipeline.network = std::move(*network);
    const auto type = f16 ? virtual_background::TensorDataType::F16 : virtual_background::TensorDataType::F32;
    pipeline.layers_ = virtual_background::nn::parameters::layer_parameters(type);
    pipeline.blob_.assign(blob.begin(), blob.end());
    pipeline.blob_type_ = static_cast<std::uint32_t>(type);
    return pipeline;
}

// Uses the installed parameters if their file exists and the built-in portrait network if not. A
// file that is there but cannot be loaded is an error and does not fall back.
AppResult<VirtualBackgroundPipeline> VirtualBackgroundPipeline::create(const gpu::Device& device,
                                                                       const gpu::Queue& queue,
                                                                       const std::filesystem::path& data_folder) {
    // The device's support for 16-bit floats in shaders decides which parameter file is looked for
    // and how its bytes are read, so the same flag goes through all the calls below.
    const bool f16 = device.has_feature(gpu::Features::ShaderF16);
    const auto type = f16 ? virtual_background::TensorDataType::F16 : virtual_background::TensorDataType::F32;
    std::error_code ec;
    auto made = [&]() -> AppResult<VirtualBackgroundPipeline> {
        // With the error code this overload does not throw: a path that cannot be examined counts
        // as missing and leads to the portrait network.
        if (!std::filesystem::exists(virtual_background::nn::parameters::parameter_blob_path(data_folder, type), ec)) {
            return portrait(device, queue, f16);
        }
        auto blob = virtual_background::nn::parameters::load_parameter_blob(data_folder, type);
        if (!blob) {
            return std::unexpected(into_graphics_error("Failed to create BackgroundEffnetV1 model: ", blob.error()));
        }
        return from_blob(device, queue, *blob, f16);
    }();
    if (!made) return made;
    // getenv gives null for a variable that is not set, which is passed on as an empty setting.
    const char* setting = std::getenv("QUILLMOOR_SEGMENTATION");
    const auto path = cpu_segmentation::choose_path(device.adapter_info().name, setting ? setting : "");
    if (path == cpu_segmentation::Path::Cpu) {
        // The kernels stay ready: a camera whose frames are not in memory uses them.
        if (auto cpu = made->use_cpu_path(); !cpu) return std::unexpected(cpu.error());
    }
    return made;
}

// Makes the network whose parameters are part of the program, so it needs no data folder. The same
// bytes serve with and without 16-bit floats, which is why the type kept for them does not depend
// on f16.
AppResult<VirtualBackgroundPipeline> VirtualBackgroundPipeline::portrait(const gpu::Device& device,
                                                                         const gpu::Queue& queue, bool f16) {
    auto network = virtual_background::nn::portrait_network::create(device, queue, f16);
    if (!network) {
        return std::unexpected(into_graphics_error("Failed to create the portrait network: ", network.error()));
    }
    VirtualBackgroundPipeline pipeline;
    pipeline.network = std::move(*network);
    auto layers = virtual_background::nn::parameters::parse_layer_parameters(
        virtual_background::nn::portrait_network::layer_description());
    // A description that does not parse leaves the table empty instead of failing: the GPU network
    // is made by then, and among these methods only use_cpu_path reads the table.
    if (layers) pipeline.layers_ = std::move(*layers);
    const auto blob = virtual_background::nn::portrait_network::parameter_blob();
    pipeline.blob_.assign(blob.begin(), blob.end());
    pipeline.blob_type_ = 0;
    return pipeline;
}

// Builds the CPU network from the kept parameters and starts its worker. The graph must be that of
// the architecture the parameters were made for. cpu_ is set only when both steps have succeeded.
AppResult<void> VirtualBackgroundPipeline::use_cpu_path(int threads) {
    namespace nn = virtual_background::nn;
    const auto& graph =
        network.architecture == nn::network::Architecture::Portrait ? nn::graph::portrait() : nn::graph::effnet_v1();
    auto cpu_network = nn::cpu_network::CpuNetwork::create(graph, layers_, blob_, blob_type_, threads);
    if (!cpu_network) {
        return std::unexpected(
            into_graphics_error("Failed to create the CPU segmentation network: ", cpu_network.error()));
    }
    // The worker gets the GPU network's own normalisation, input size and filter values, so both
    // paths prepare a frame and refine its mask with the same numbers.
    auto started = cpu_segmentation::CpuSegmentation::start(
        std::move(*cpu_network), {network.input_mean, network.input_scale}, network.input_width, network.input_height,
        {network.bilateral_p, network.bilateral_q});
    if (!started) {
        return std::unexpected(into_graphics_error("Failed to create the CPU segmentation network: ", started.error()));
    }
    cpu_ = std::move(*started);
    return {};
}

namespace {

constexpr std::string_view kLogTarget = "graphics_engine::gpu_pipeline::virtual_background_pipeline";
// The latency trace's track of a camera's composite.
constexpr std::string_view kCompositeTrack = "virtual_background_composite ";

// Returns a pointer to the value, or null when the id is missing, and keeps the map's constness.
// The begin() in the return type is never evaluated, so an empty map is no problem.
template <typename Map>
auto find(Map& map, const std::string& id) -> decltype(&map.begin()->second) {
    auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}

AppResult<void> fail(std::string message) { return std::unexpected(create_graphics_error(ErrorCode::Error, message)); }

// A camera frame in memory as the worker takes it (its look aside).
cpu_segmentation::Frame cpu_frame(const shared_lib::gst::video::bridge::CpuFrame& frame, std::uint64_t origin) {
    // The owner goes along with the pixels. The origin is the id of the tap the frame came from,
    // which tells frames of an earlier tap from those of the present one.
    cpu_segmentation::Frame made{
        {frame.pixels, frame.width, frame.height, frame.stride, frame.blue_first}, frame.owner, frame.sequence};
    made.origin = origin;
    return made;
}

}  // namespace

// Gives the background picture in memory, widened to the composite's width, and reads it from the
// GPU only when something about it changed. The pointer leads into compositing_ and holds until
// keep_only drops the camera's entry.
AppResult<const VirtualBackgroundPipeline::CpuBackground*> VirtualBackgroundPipeline::cpu_background(
    const std::string& source_id, const VirtualBackgroundResources& resources, const gpu::Texture& texture,
    const std::string& path, std::uint32_t width) const {
    // For a new camera this adds an empty entry, whose null picture fails the test below and leads
    // to the first read.
    auto& kept = compositing_->backgrounds[source_id];
    // Part of the key because the texture can exist before its picture is written: when the answer
    // turns true the pixels are read again, though texture and path are the same.
    const bool written = resources.holds_picture(source_id, path);
    if (kept.texture == texture && kept.path == path && kept.written == written && kept.picture &&
        kept.picture->width == width) {
        return &kept;
    }
    // A picture is read back once, when it is new: the frames are not.
    auto pixels = resources.shader_resources.device.read_texture(texture);
    if (!pixels) return std::unexpected(pixels.error());
    virtual_background::cpu_compositing::Picture read{{}, texture.width(), texture.height()};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pixels->data());
    read.bgra.assign(bytes, bytes + pixels->size());
    if (texture.format() != gpu::TextureFormat::Bgra8Unorm) {
        // The CPU compositing takes blue first, so the first and third byte of each pixel change
        // places: 10, 20, 30, 255 becomes 30, 20, 10, 255.
        for (std::size_t i = 0; i + 3 < read.bgra.size(); i += 4) std::swap(read.bgra[i], read.bgra[i + 2]);
    }
    // A new object each time and never a change in place: the worker may still hold the old
    // picture, and render_on_cpu recognises a new background by its pointer.
    auto picture = std::make_shared<virtual_background::cpu_compositing::Picture>();
    virtual_background::cpu_compositing::widen(read, width, *picture);
    // The key is stored only after the read succeeded, so a failed one is tried again at the next
    // call.
    kept.texture = texture;
    kept.path = path;
    kept.written = written;
    kept.picture = std::move(picture);
    return &kept;
}

// Drops what is held for every camera that is not in the given set, and is called after each round
// over the cameras.
void VirtualBackgroundPipeline::keep_only(const std::unordered_set<std::string>& cameras) const {
    auto& kept = *compositing_;
    // A loop and not erase_if, because the worker has to be told of each camera that goes. With a
    // and b held and only b given, a is forgotten by the worker and erased, and b stays.
    for (auto it = kept.segmented.begin(); it != kept.segmented.end();) {
        if (cameras.contains(*it)) {
            ++it;
            continue;
        }
        if (cpu_) cpu_->forget(*it);
        it = kept.segmented.erase(it);
    }
    std::erase_if(kept.backgrounds, [&](const auto& entry) { return !cameras.contains(entry.first); });
    std::erase_if(kept.composed, [&](const auto& entry) { return !cameras.contains(entry.first); });
    // A tap left behind keeps its listener, which feeds nothing once its
    // camera is forgotten; a camera that comes back is listened to again.
    std::erase_if(kept.fed, [&](const auto& entry) { return !cameras.contains(entry.first); });
    // A camera that comes back says again which path it is on.
    std::erase_if(*logged_, [&](const std::string& id) { return !cameras.contains(id); });
}

// Uploads the newest composite that the worker has finished, which may belong to an earlier camera
// frame than the one on the GPU. The steps are: settle the background, tell the worker about a
// changed look, write the mask texture, then write the composite if it is new and fits.
AppResult<void> VirtualBackgroundPipeline::render_on_cpu(
    const std::string& source_id, const shared_lib::gst::video::bridge::CpuFrameTap& frames,
    VirtualBackgroundResources& resources, const gpu::Texture& composite,
    const shared_lib::studio::source::VirtualBackgroundData& setting) const {
    const bool blur = std::holds_alternative<shared_lib::studio::source::VirtualBackgroundBlur>(setting);
    std::shared_ptr<const virtual_background::cpu_compositing::Picture> picture;
    if (blur) {
        // The blur textures are not used on this path, as the finished composite comes from the
        // worker; the check gives the same error as the GPU path when they are missing.
        if (!resources.blur_x_textures.contains(source_id) || !resources.blur_y_textures.contains(source_id)) {
            return fail("Blur textures not found for ID: " + source_id);
        }
    } else {
        const auto* texture = find(resources.background_textures, source_id);
        if (texture == nullptr) return fail("Background texture not found for ID: " + source_id);
        const auto& path = std::get<shared_lib::studio::source::VirtualBackgroundImage>(setting).path;
        auto copied = cpu_background(source_id, resources, *texture, path, composite.width());
        if (!copied) return fail("Blend 2D failed: " + copied.error().message());
        picture = (*copied)->picture;
    }
    auto& queue = resources.shader_resources.queue;
    auto mask = [&]() -> virtual_background::VbResult<std::shared_ptr<const cpu_segmentation::Mask>> {
        if (network.destroyed)
            return virtual_background::VbUnexpected(OrtelkitError::virtual_background("Network has been destroyed"));
        if (auto failed = cpu_->failure()) return virtual_background::VbUnexpected(*failed);
        // Each camera frame goes to the worker as it comes, from the tap:
        // handed over from here, at the render's pace, a frame that came
        // while the render was still busy with the one before was passed
        // over for the next. Here only what starts a look: the camera's
        // newest frame, under a look that is new or of a new tap.
        auto& fed = compositing_->fed[source_id];
        // The tap, the kind of background and the picture together are the look. While all three
        // stay the same, nothing is handed over here and the listener alone feeds the worker.
        if (fed.tap != frames.id() || fed.blur != blur || fed.picture != picture.get()) {
            // Set before the tap is listened to, so the first frame that arrives already finds its
            // look.
            cpu_->set_look(source_id, frames.id(), blur, picture);
            if (fed.tap != frames.id()) {
                // Listened to once per tap: a new picture on the same tap needs only set_look. The
                // weak pointer lets the worker end while a tap still holds the listener, and
                // frames that come after that are ignored.
                frames.listen([worker = std::weak_ptr(cpu_), source_id,
                               origin = frames.id()](const shared_lib::gst::video::bridge::CpuFrame& frame) {
                    if (auto cpu = worker.lock()) cpu->feed(source_id, cpu_frame(frame, origin));
                });
            }
            fed = {frames.id(), blur, picture.get()};
            // The newest frame is handed over at once, so the first composite of a new look does
            // not have to wait for the camera's next frame.
            if (const auto frame = frames.latest()) {
                auto first = cpu_frame(*frame, frames.id());
                first.blur = blur;
                first.picture = picture;
                cpu_->submit(source_id, std::move(first));
            }
            // Notes the camera for keep_only, which tells the worker to forget it once it is gone.
            compositing_->segmented.insert(source_id);
        }
        const auto w = network.output_texture.width(), h = network.output_texture.height();
        auto latest = cpu_->latest(source_id);
        // A mask of another size would not match the row length and extent written below, so it is
        // treated as not there.
        if (latest && (latest->width != w || latest->height != h)) latest = nullptr;
        // Until the camera's first mask is done the mask texture says all person.
        std::vector<std::uint8_t> person;
        std::span<const std::uint8_t> bytes;
        if (latest) {
            bytes = latest->bytes;
        } else {
            // The cast comes first so that the product is computed in size_t. A mask of 256 x 144
            // takes 147456 bytes, four for each pixel.
            person.assign(std::size_t{w} * h * 4, 0);
            bytes = person;
        }
        auto written = queue.write_texture({.texture = network.output_texture}, std::as_bytes(bytes),
                                           {.bytes_per_row = 4 * w, .rows_per_image = h}, {w, h, 1});
        if (!written)
            return virtual_background::VbUnexpected(OrtelkitError::virtual_background(written.error().message()));
        return latest;
    }();
    if (!mask) return std::unexpected(into_graphics_error("Forward pass failed: ", mask.error()));

    // Without a composite over what the setting asks for now (the setting
    // changed since its frame was handed over), or of another size than the
    // texture (the camera is being resized), the canvas keeps what it drew.
    const auto& made = *mask;
    // Pictures are compared by pointer; for a blur both are null and match. Leaving here is no
    // error: the composite is simply not ready yet.
    if (!made || made->composite.bgra.empty() || made->blur != blur || made->picture != picture ||
        made->composite.width != composite.width() || made->composite.height != composite.height()) {
        return {};
    }
    // The worker's result and the texture it went into, together: the same result is uploaded
    // again when the composite texture has been replaced, and otherwise skipped.
    const CpuComposed inputs{made->made, composite};
    auto& composed = compositing_->composed[source_id];
    // The second condition covers a composite that was forgotten in the meantime: it has to be
    // written and marked again even if the result is the same.
    if (composed == inputs && resources.composite(source_id) != nullptr) return {};
    const auto w = made->composite.width, h = made->composite.height;
    auto written = queue.write_texture({.texture = composite}, std::as_bytes(std::span(made->composite.bgra)),
                                       {.bytes_per_row = 4 * w, .rows_per_image = h}, {w, h, 1});
    if (!written) return fail("Blend 2D failed: " + written.error().message());
    resources.mark_composited(source_id, graphics_engine::passes::texture::FramesRead::InMemory);
    // Noted only after the write succeeded, so a failed upload is repeated at the next call.
    composed = inputs;
    // The camera's frame reached a texture the canvas draws, as an upload
    // of the camera itself does when it shows as it is: counted against
    // the camera's rate. Its key is the camera frame's place in its tap.
    if (shared_lib::debug::latency_trace::enabled()) {
        shared_lib::debug::latency_trace::mark(shared_lib::debug::latency_trace::Stage::Uploaded,
                                               std::string(kCompositeTrack) + source_id, made->sequence);
    }
    return {};
}

// Makes the composite of one camera. The camera's textures and sampler must already be in
// resources, where render_virtual_backgrounds has them made for the camera's size; one that is
// missing is reported as an error. setting chooses between blur and picture on both paths.
AppResult<void> VirtualBackgroundPipeline::render_for_vb(
    const std::string& source_id, const gpu::Texture& camera, const shared_lib::gst::video::bridge::CpuFrameTap* frames,
    VirtualBackgroundResources& resources, const shared_lib::studio::source::VirtualBackgroundData& setting) const {
    const auto* composite = find(resources.source_textures, source_id);
    if (composite == nullptr) return fail("Source texture not found for ID: " + source_id);
    const auto* bilateral = find(resources.bilateral_textures, source_id);
    if (bilateral == nullptr) return fail("Bilateral texture not found for ID: " + source_id);
    const auto* sampler = find(resources.samplers, source_id);
    if (sampler == nullptr) return fail("Sampler not found for ID: " + source_id);
    auto& runtime = resources.shader_resources;

    // Both are needed: a running worker and a camera whose frames are in memory. Any other camera
    // uses the GPU kernels, even while the worker serves the rest.
    const bool on_cpu = cpu_ && frames != nullptr;
    // Logged once per camera, until keep_only drops the id.
    if (logged_->insert(source_id).second) {
        shared_lib::logging::info(kLogTarget, "Segmenting the camera {} on the {} path", source_id,
                                  on_cpu ? "CPU (oneDNN)" : "GPU kernels'");
    }
    if (on_cpu) return render_on_cpu(source_id, *frames, resources, composite->texture(), setting);
    // Input layer, network and output layer write the mask into network.output_texture. The lambda
    // gathers their errors, so that all of them are reported as a failed forward pass.
    auto mask = [&]() -> virtual_background::VbResult<void> {
        if (network.destroyed)
            return virtual_background::VbUnexpected(OrtelkitError::virtual_background("Network has been destroyed"));
        const kernels::input_layer::InputLayerOptions options{
            network.input_height, network.input_width, network.input_mean, network.input_scale, network.data_type()};
        auto input = kernels::input_layer::input_layer(runtime, camera, options);
        if (!input) return virtual_background::VbUnexpected(input.error());
        auto scores = virtual_background::nn::network::forward(network, runtime, *input);
        if (!scores) return virtual_background::VbUnexpected(scores.error());
        auto written = kernels::output_layer::output_layer(runtime, *scores, network.output_texture);
        // Released before the result is looked at, so the scores are given back also when the
        // output layer failed.
        runtime.dispose_tensor(*scores);
        return written;
    }();
    if (!mask) return std::unexpected(into_graphics_error("Forward pass failed: ", mask.error()));

    // Refines the raw mask along the camera picture into the camera's own texture. The network has
    // one output texture for all cameras, so this has to be recorded before the next camera's
    // forward pass overwrites it.
    if (auto refined =
            fragment_shaders::bilateral_on_mask(runtime, camera, network.output_texture, *bilateral, *sampler,
                                                network.bilateral_p, network.bilateral_q, network.bilateral_r);
        !refined) {
        return std::unexpected(into_graphics_error("Bilateral on mask failed: ", refined.error()));
    }

    const gpu::Texture* background = nullptr;
    if (std::holds_alternative<shared_lib::studio::source::VirtualBackgroundBlur>(setting)) {
        const auto* blur_x = find(resources.blur_x_textures, source_id);
        const auto* blur_y = find(resources.blur_y_textures, source_id);
        if (blur_x == nullptr || blur_y == nullptr) return fail("Blur textures not found for ID: " + source_id);
        // Works from the refined mask, so it must follow the bilateral pass. Of its two textures,
        // blur_y is the one blended in below.
        if (auto blurred = fragment_shaders::masked_blur_2d(runtime, camera, *bilateral, *blur_x, *blur_y, *sampler);
            !blurred) {
            return std::unexpected(into_graphics_error("Blur textures failed: ", blurred.error()));
        }
        background = blur_y;
    } else {
        background = find(resources.background_textures, source_id);
        if (background == nullptr) return fail("Background texture not found for ID: " + source_id);
    }
    // The last pass: the refined mask decides between camera and background, and the result goes
    // into the composite texture.
    if (auto blended =
            fragment_shaders::blend_2d(runtime, camera, *bilateral, *background, composite->texture(), *sampler);
        !blended) {
        return std::unexpected(into_graphics_error("Blend 2D failed: ", blended.error()));
    }
    // Marked only when every pass succeeded; after an early return the earlier mark stands.
    resources.mark_composited(source_id);
    if (runtime.timing_active()) {
        // The timing report goes to standard output, beside each pass's line.
        std::fputs(("Virtual background completed successfully with time: " +
                    virtual_background::gpu_helpers::shader::shortest(runtime.gpu_time_ms) + " ms\n")
                       .c_str(),
                   stdout);
        // Set back to zero so that the next report counts only the passes that follow.
        runtime.gpu_time_ms = 0.0F;
    }
    return {};
}

}  // namespace graphics_engine::frame::virtual_background_pipeline
