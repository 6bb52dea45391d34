#pragma once

// Where the segmentation network runs, and the CPU path's worker: camera
// frames that are already in memory go to a thread of their own, which
// samples each down to the network's input, runs the CPU network and keeps
// the latest mask of every source for the render to upload. Frames come
// as the camera makes them (`feed`, from the camera's tap, under the look
// the render set) or from the render (`submit`); the render takes the
// newest finished mask and never waits for the network. A source's next
// frame waits until its newest mask has been taken (`latest`): a render
// slower than the camera gets the newest frame's mask each time and its
// processor time goes to no mask it would pass over. A source's mask is
// of the frame handed over last or of one before it when the network is
// still busy with that.
//
// Beside the network the worker refines the mask against the frame (its
// edge band, at the mask's size), blurs the frame behind the person at a
// quarter of its size for a camera whose background is blurred, and puts
// the person over the blurred frame or the camera's picture
// (cpu_compositing.hpp). All of it needs the frame the network saw and
// nothing of the render's, so the render's share of a frame is one upload
// of the finished composite. A composite is always of one frame and that
// frame's own mask: what the render shows is the frame handed over last or
// one before it, never a person cut out by an older frame's mask.
//
// Thread contract: submit, feed, set_look, latest and forget are called
// from any thread (the graphics engine's loop, a camera's streaming
// thread); the network runs on the worker alone.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "virtual_background/cpu_compositing.hpp"
#include "virtual_background/nn/cpu_network.hpp"

namespace virtual_background::nn::cpu_segmentation {

enum class Path { Cpu, Gpu };

// The CPU path for a software renderer (llvmpipe, softpipe, swrast: the
// GL_RENDERER names Mesa gives them), on which every compute kernel runs
// as generic shader code on the CPU; the GPU kernels otherwise. `setting`
// "cpu" or "gpu" forces either; anything else follows the renderer.
Path choose_path(std::string_view gl_renderer, std::string_view setting);
std::string_view path_name(Path path);

// A frame to segment, kept alive by `owner` until the worker is done.
struct Frame {
    cpu_network::FrameView view;
    std::shared_ptr<const void> owner;
    std::uint64_t sequence = 0;
    // What the person is put over: the frame blurred behind them, or
    // `picture` (any size; widened to the frame's width it costs the
    // worker less). Neither: the mask alone.
    bool blur = false;
    std::shared_ptr<const cpu_compositing::Picture> picture;
    // Where the frame comes from (its camera's tap), when known (not 0): frames of
    // one origin count up by `sequence`, so one older than a frame already
    // handed over is not taken.
    std::uint64_t origin = 0;
};

// A finished mask: the background weight in all four bytes of every pixel.
struct Mask {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t sequence = 0;  // the frame it was made from
    std::uint64_t made = 0;      // counts the masks its worker made, from 1
    // The mask refined against its frame, and that frame blurred behind
    // the person when the frame asked for it (empty otherwise).
    cpu_compositing::WeightMap refined;
    cpu_compositing::Picture blurred;
    // The frame put over what it asked for (its `blur` and `picture`,
    // kept here), at the frame's size; empty when it asked for neither.
    cpu_compositing::Picture composite;
    bool blur = false;
    std::shared_ptr<const cpu_compositing::Picture> picture;
};

// The composite of a 1080p frame reads and writes 16 MB: a second thread
// shares its rows, beside the one or two threads of the network.
inline constexpr int kCompositeThreads = 2;

// The refinement's constants: the GPU refinement's p and q.
struct Refinement {
    float p = 2.0F;
    float q = 0.5F;
};

// One frame's work on the worker: the frame sampled down to the network's
// input, the network, the mask refined, and the frame blurred behind the
// person when it asks for that. One thread at a time.
class FrameSegmenter {
public:
    // The network's plan for `input_width` × `input_height` is made here.
    static VbResult<FrameSegmenter> create(cpu_network::CpuNetwork network,
                                           cpu_network::InputNormalisation normalisation, std::uint32_t input_width,
                                           std::uint32_t input_height, Refinement refinement = {});
    VbResult<std::shared_ptr<Mask>> segment(const Frame& frame);
    // Lets go of the buffers kept for the next frames.
    void release();

private:
    FrameSegmenter(cpu_network::CpuNetwork network, cpu_network::InputNormalisation normalisation,
                   std::uint32_t input_width, std::uint32_t input_height, Refinement refinement);

    cpu_network::CpuNetwork network_;
    cpu_network::InputNormalisation normalisation_;
    std::uint32_t input_width_;
    std::uint32_t input_height_;
    Refinement refinement_;
    cpu_compositing::MaskRefiner refiner_;
    cpu_compositing::BackgroundBlur blur_;
    cpu_compositing::RowHelpers helpers_{kCompositeThreads - 1};
    cpu_compositing::WeightMap raw_;
    // Masks made before, whose memory a new one takes over once nobody
    // else holds them: a frame's masks are megabytes, fresh pages each time.
    std::vector<std::shared_ptr<Mask>> made_;
    std::uint64_t count_ = 0;
};

class CpuSegmentation {
public:
    // `input_width` × `input_height` is the network's input; the network's
    // plan is made here, before the worker starts.
    static VbResult<std::unique_ptr<CpuSegmentation>> start(cpu_network::CpuNetwork network,
                                                            cpu_network::InputNormalisation normalisation,
                                                            std::uint32_t input_width, std::uint32_t input_height,
                                                            Refinement refinement = {});
    ~CpuSegmentation();
    CpuSegmentation(const CpuSegmentation&) = delete;
    CpuSegmentation& operator=(const CpuSegmentation&) = delete;

    // Hands the source's newest frame to the worker; a frame it has
    // already taken for the same background (the same sequence, blur and
    // picture) is not taken again, nor one of the same origin older than
    // the one taken or waiting for it; one still waiting is replaced.
    void submit(const std::string& source, Frame frame);
    // What the source's frames from `origin` are put over from now on, for
    // the frames `feed` hands over.
    void set_look(const std::string& source, std::uint64_t origin, bool blur,
                  std::shared_ptr<const cpu_compositing::Picture> picture);
    // `submit` with the look set for the source, for a frame of the origin
    // set with it (its camera's tap, as each frame comes); nothing for a
    // source without a look (never set, or forgotten) or a frame of
    // another origin.
    void feed(const std::string& source, Frame frame);
    // The source's newest finished mask, if any; the worker goes on to the
    // source's next frame once it has been asked for.
    std::shared_ptr<const Mask> latest(const std::string& source) const;
    // Drops all the worker keeps of the source (a mask being made for it
    // is dropped when done).
    void forget(const std::string& source);
    // The sources the worker keeps anything of.
    std::size_t sources_held() const;
    // The masks the worker has finished, of every source (asking hands
    // none out).
    std::uint64_t masks_made() const;
    // The last failure of the network, if one happened.
    std::optional<OrtelkitError> failure() const;

private:
    explicit CpuSegmentation(FrameSegmenter segmenter) : segmenter_(std::move(segmenter)) {}
    void work();

    FrameSegmenter segmenter_;
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    bool stopping_ = false;
    bool trim_ = false;
    std::unordered_map<std::string, Frame> pending_;
    struct Taken {
        std::uint64_t sequence = 0;
        bool blur = false;
        const cpu_compositing::Picture* picture = nullptr;
        std::uint64_t origin = 0;
    };
    struct Look {
        std::uint64_t origin = 0;
        bool blur = false;
        std::shared_ptr<const cpu_compositing::Picture> picture;
    };
    std::unordered_map<std::string, Look> looks_;
    std::unordered_map<std::string, Taken> taken_;
    std::unordered_map<std::string, std::shared_ptr<const Mask>> masks_;
    // Sources whose newest mask `latest` has not handed out yet.
    mutable std::unordered_set<std::string> unseen_;
    std::uint64_t masks_made_ = 0;
    std::optional<OrtelkitError> failure_;
    std::thread worker_;
};

}  // namespace virtual_background::nn::cpu_segmentation
