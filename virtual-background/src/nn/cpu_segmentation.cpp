/*
 * Runs a segmentation network on the processor for several sources and keeps the newest mask of
 * each for a reader. Frames come in through submit, or through feed, which first adds the source's
 * background, and at most one frame per source waits. A single worker thread takes them, has
 * FrameSegmenter make mask and composite, and publishes the result for latest. The state shared
 * between threads is guarded by mutex_, while the segmenter is the worker's and runs with the
 * mutex released. A source whose mask has not been fetched gets no new one, so the reader sets the
 * pace.
 */
#include "virtual_background/nn/cpu_segmentation.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

namespace virtual_background::nn::cpu_segmentation {

// An exact "cpu" or "gpu" wins; any other setting, "GPU" in capitals included, leaves the choice
// to the renderer name. That is searched for substrings, so "llvmpipe (LLVM)" gives Cpu, while an
// empty or unknown name gives Gpu.
Path choose_path(std::string_view gl_renderer, std::string_view setting) {
    if (setting == "cpu") return Path::Cpu;
    if (setting == "gpu") return Path::Gpu;
    for (std::string_view software : {"llvmpipe", "softpipe", "swrast"}) {
        if (gl_renderer.find(software) != std::string_view::npos) return Path::Cpu;
    }
    return Path::Gpu;
}

std::string_view path_name(Path path) { return path == Path::Cpu ? "cpu" : "gpu"; }

FrameSegmenter::FrameSegmenter(cpu_network::CpuNetwork network, cpu_network::InputNormalisation normalisation,
                               std::uint32_t input_width, std::uint32_t input_height, Refinement refinement)
    : network_(std::move(network)),
      normalisation_(normalisation),
      input_width_(input_width),
      input_height_(input_height),
      refinement_(refinement) {}

VbResult<FrameSegmenter> FrameSegmenter::create(cpu_network::CpuNetwork network,
                                                cpu_network::InputNormalisation normalisation,
                                                std::uint32_t input_width, std::uint32_t input_height,
                                                Refinement refinement) {
    // prepare takes the height first, unlike the width-first order of the parameters here.
    if (auto prepared = network.prepare(input_height, input_width); !prepared) {
        return VbUnexpected(prepared.error());
    }
    return FrameSegmenter(std::move(network), normalisation, input_width, input_height, refinement);
}

void FrameSegmenter::release() { made_.clear(); }

VbResult<std::shared_ptr<Mask>> FrameSegmenter::segment(const Frame& frame) {
    cpu_network::frame_to_input(frame.view, normalisation_, input_width_, input_height_, network_.input());
    auto weights = network_.run();
    if (!weights) return VbUnexpected(weights.error());
    std::shared_ptr<Mask> mask;
    for (auto& kept : made_) {
        // A count of one means that made_ alone refers to the mask, so no reader has it and its
        // buffers can be filled again.
        if (kept.use_count() == 1) mask = kept;
    }
    if (!mask) {
        mask = std::make_shared<Mask>();
        // The render holds one, the worker's slot another, one is being made.
        if (made_.size() < 3) made_.push_back(mask);
    }
    mask->width = network_.mask_width();
    mask->height = network_.mask_height();
    mask->sequence = frame.sequence;
    // A recycled mask keeps its address and a frame can be segmented twice, so this number is what
    // differs between results.
    mask->made = ++count_;
    mask->bytes.resize(weights->size() * 4);
    raw_.width = mask->width;
    raw_.height = mask->height;
    raw_.values.resize(weights->size());
    for (std::size_t i = 0; i < weights->size(); ++i) {
        // Each weight becomes one byte, repeated over four channels: 0.5 gives 127.5, which lround
        // takes to 128. Without the clamp, 1.2 would give 306 and wrap in the cast.
        const float v = std::clamp((*weights)[i], 0.0F, 1.0F);
        raw_.values[i] = static_cast<std::uint8_t>(std::lround(v * 255.0F));
        std::fill_n(&mask->bytes[i * 4], 4, raw_.values[i]);
    }
    refiner_.refine(raw_, frame.view, refinement_.p, refinement_.q, mask->refined);
    mask->blur = frame.blur;
    mask->picture = frame.picture;
    const auto width = frame.view.width;
    const cpu_compositing::Picture* over = frame.picture.get();
    if (frame.blur) {
        blur_.blur(frame.view, mask->refined, mask->blurred);
        over = &mask->blurred;
    } else {
        mask->blurred = {};
    }
    if (over == nullptr || width == 0 || frame.view.height == 0) {
        mask->composite = {};
        return mask;
    }
    mask->composite.width = width;
    mask->composite.height = frame.view.height;
    mask->composite.bgra.resize(std::size_t{width} * frame.view.height * 4);
    cpu_compositing::composite(frame.view, mask->refined, *over, mask->composite.bgra, &helpers_);
    return mask;
}

VbResult<std::unique_ptr<CpuSegmentation>> CpuSegmentation::start(cpu_network::CpuNetwork network,
                                                                  cpu_network::InputNormalisation normalisation,
                                                                  std::uint32_t input_width, std::uint32_t input_height,
                                                                  Refinement refinement) {
    auto segmenter = FrameSegmenter::create(std::move(network), normalisation, input_width, input_height, refinement);
    if (!segmenter) return VbUnexpected(segmenter.error());
    std::unique_ptr<CpuSegmentation> made(new CpuSegmentation(std::move(*segmenter)));
    // The thread holds a plain pointer, which stays good because the object already has its heap
    // address and the destructor joins the thread. The thread's name is 15 characters long, the
    // most Linux accepts.
    made->worker_ = std::thread([self = made.get()] {
        // Named, so that its share of the processor can be told apart.
        pthread_setname_np(pthread_self(), "vb-segmentation");
        self->work();
    });
    return made;
}

// Frames still waiting are dropped, but one being segmented is finished first, since the join
// waits for it. Setting the flag under the mutex keeps the worker from missing it between testing
// its condition and falling asleep.
CpuSegmentation::~CpuSegmentation() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void CpuSegmentation::submit(const std::string& source, Frame frame) {
    {
        std::lock_guard lock(mutex_);
        const auto same = [&](std::uint64_t sequence, bool blur, const cpu_compositing::Picture* picture) {
            return sequence == frame.sequence && blur == frame.blur && picture == frame.picture.get();
        };
        // Of the same origin and background, a frame older than one handed
        // over already would show the camera going back in time.
        const auto older = [&](std::uint64_t sequence, bool blur, const cpu_compositing::Picture* picture,
                               std::uint64_t origin) {
            // Origin 0 switches the age test off. With frame 12 of origin 7 already taken, frame
            // 11 with the same background is refused, but with another picture it passes.
            return frame.origin != 0 && origin == frame.origin && sequence >= frame.sequence && blur == frame.blur &&
                   picture == frame.picture.get();
        };
        auto taken = taken_.find(source);
        if (taken != taken_.end() &&
            (same(taken->second.sequence, taken->second.blur, taken->second.picture) ||
             older(taken->second.sequence, taken->second.blur, taken->second.picture, taken->second.origin)))
            return;
        auto waiting = pending_.find(source);
        if (waiting != pending_.end() &&
            (same(waiting->second.sequence, waiting->second.blur, waiting->second.picture.get()) ||
             older(waiting->second.sequence, waiting->second.blur, waiting->second.picture.get(),
                   waiting->second.origin)))
            return;
        pending_.insert_or_assign(source, std::move(frame));
    }
    wake_.notify_one();
}

// Sets the background that feed gives to later frames; a frame already waiting keeps its own. One
// look is held per source, so a new origin makes feed drop frames of the former one.
void CpuSegmentation::set_look(const std::string& source, std::uint64_t origin, bool blur,
                               std::shared_ptr<const cpu_compositing::Picture> picture) {
    std::lock_guard lock(mutex_);
    looks_.insert_or_assign(source, Look{origin, blur, std::move(picture)});
}

void CpuSegmentation::feed(const std::string& source, Frame frame) {
    {
        std::lock_guard lock(mutex_);
        auto look = looks_.find(source);
        if (look == looks_.end() || look->second.origin != frame.origin) return;
        frame.blur = look->second.blur;
        frame.picture = look->second.picture;
    }
    submit(source, std::move(frame));
}

std::shared_ptr<const Mask> CpuSegmentation::latest(const std::string& source) const {
    std::shared_ptr<const Mask> found;
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        if (auto mask = masks_.find(source); mask != masks_.end()) found = mask->second;
        // The erase stands left of && so that the mask counts as seen even with no frame waiting.
        // The worker is woken only when this call lifted the hold on a waiting frame.
        waiting = unseen_.erase(source) > 0 && pending_.contains(source);
    }
    if (waiting) wake_.notify_one();
    return found;
}

// A mask in the making for this source is discarded too: work finds its entry in taken_ gone, even
// if a new frame was submitted meanwhile.
void CpuSegmentation::forget(const std::string& source) {
    std::lock_guard lock(mutex_);
    pending_.erase(source);
    taken_.erase(source);
    masks_.erase(source);
    looks_.erase(source);
    unseen_.erase(source);
    // The last source gone, the frames' buffers go too.
    if (pending_.empty() && taken_.empty() && masks_.empty() && looks_.empty()) {
        // The worker uses segmenter_ outside the mutex, so the buffers are not freed here but by
        // the worker on its next round.
        trim_ = true;
        wake_.notify_one();
    }
}

std::size_t CpuSegmentation::sources_held() const {
    std::lock_guard lock(mutex_);
    std::unordered_set<std::string> held;
    for (const auto& [source, _] : pending_) held.insert(source);
    for (const auto& [source, _] : taken_) held.insert(source);
    for (const auto& [source, _] : masks_) held.insert(source);
    for (const auto& [source, _] : looks_) held.insert(source);
    return held.size();
}

std::uint64_t CpuSegmentation::masks_made() const {
    std::lock_guard lock(mutex_);
    return masks_made_;
}

std::optional<OrtelkitError> CpuSegmentation::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void CpuSegmentation::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A source whose newest mask the render has not taken yet waits:
        // a mask made now would be passed over for the next one, and its
        // processor time is the render's when the render is the slower.
        const auto ready = [&] {
            return std::find_if(pending_.begin(), pending_.end(),
                                [&](const auto& entry) { return !unseen_.contains(entry.first); });
        };
        wake_.wait(lock, [&] { return stopping_ || trim_ || ready() != pending_.end(); });
        if (stopping_) return;
        if (std::exchange(trim_, false) && taken_.empty()) segmenter_.release();
        auto next = ready();
        if (next == pending_.end()) continue;
        const std::string source = next->first;
        Frame frame = std::move(next->second);
        pending_.erase(next);
        // Recorded before the unlock, so that submit can refuse repeats of this frame during
        // segmentation and forget can cancel its mask by erasing the entry.
        taken_.insert_or_assign(source, Taken{frame.sequence, frame.blur, frame.picture.get(), frame.origin});
        lock.unlock();

        auto mask = segmenter_.segment(frame);
        // Let go here because the frame itself lives to the end of the round, when the mutex is
        // held again.
        frame.owner.reset();

        lock.lock();
        if (mask) {
            ++masks_made_;
            // A source forgotten meanwhile keeps nothing.
            if (taken_.contains(source)) {
                masks_.insert_or_assign(source, std::move(*mask));
                unseen_.insert(source);
            }
        } else {
            // The source's former mask stays in place. As taken_ keeps the frame's sequence,
            // submitting it again with the same background does not retry it.
            failure_ = mask.error();
        }
    }
}

}  // namespace virtual_background::nn::cpu_segmentation
