/*
 * Runs the segmentation network on the CPU with oneDNN. create decodes the layer weights, prepare
 * turns the graph into a plan for one input size, and run executes that plan and returns the mask.
 * The caller fills the span from input(), for instance with frame_to_input, between prepare and
 * run. The plan is a list of closures over shared memory objects, so a run repeats the work
 * without building primitives again.
 */
#include "virtual_background/nn/cpu_network.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <oneapi/dnnl/dnnl.hpp>
#include <string>
#include <unordered_map>

#include "virtual_background/nn/half.hpp"

namespace virtual_background::nn::cpu_network {

namespace {

using dnnl::memory;
using Tag = memory::format_tag;
using Dims = memory::dims;

// Weights lie row by row, then column, input channel and output channel, the last varying fastest.
// A depthwise layer has one weight per row, column and channel.
struct Layer {
    std::array<std::uint32_t, 4> shape{};  // kernel rows, columns, input channels, output channels (0 depthwise)
    std::vector<float> weights;
    std::vector<float> biases;
};

// Decodes each layer's weights and biases out of one blob into f32. One bad record fails the whole
// load, and if a layer name occurs twice the later record wins.
VbResult<std::unordered_map<std::string, Layer>> load_layers(
    const std::vector<parameters::AnonymousLayerParameters>& records, std::span<const std::byte> blob,
    std::uint32_t type_code) {
    // Type code 0 means 4-byte floats and 1 means half floats of 2 bytes.
    if (type_code > 1) return VbUnexpected(OrtelkitError::weights_read_failed());
    const std::size_t element = type_code == 1 ? 2 : 4;
    const std::size_t count = blob.size() / element;
    // Reads element i, counted in elements and not in bytes. memcpy is used because the blob need
    // not be aligned for float.
    auto value = [&](std::size_t i) {
        if (element == 4) {
            float v = 0.0F;
            std::memcpy(&v, blob.data() + i * 4, 4);
            return v;
        }
        std::uint16_t bits = 0;
        std::memcpy(&bits, blob.data() + i * 2, 2);
        return f16_to_f32(bits);
    };
    auto range = [&](const std::vector<std::uint32_t>& r, std::vector<float>& out) {
        // A range is an element count followed by the index of its first element. Widening to
        // size_t keeps the sum from wrapping: 4 elements from 4294967295 would come out as 3 in 32
        // bits and pass the test.
        if (r.size() < 2 || std::size_t{r[0]} + r[1] > count) return false;
        out.resize(r[0]);
        for (std::uint32_t i = 0; i < r[0]; ++i) out[i] = value(std::size_t{r[1]} + i);
        return true;
    };
    std::unordered_map<std::string, Layer> layers;
    for (const auto& record : records) {
        Layer layer;
        if (record.l.size() < 4 || !range(record.a, layer.weights) || !range(record.k, layer.biases)) {
            return VbUnexpected(OrtelkitError::weights_read_failed());
        }
        std::copy_n(record.l.begin(), 4, layer.shape.begin());
        const auto [kh, kw, ic, oc] = layer.shape;
        // A depthwise layer has 0 output channels, which counts as 1 here. Shape 3 x 3 x 16 x 0
        // needs 144 weights and 16 biases; 3 x 3 x 4 x 16 needs 576 weights and 16 biases.
        const std::size_t weights = std::size_t{kh} * kw * ic * std::max(oc, 1U);
        if (kh == 0 || kw == 0 || ic == 0 || layer.weights.size() != weights ||
            layer.biases.size() != (oc == 0 ? ic : oc)) {
            return VbUnexpected(OrtelkitError::data_size_mismatch());
        }
        layers.insert_or_assign(record.layer_name, std::move(layer));
    }
    return layers;
}

// Height, width and channels of one value; the batch size is fixed at 1 in nhwc().
struct Shape {
    std::uint32_t h = 0, w = 0, c = 0;
};

// oneDNN takes dimensions in the logical order batch, channels, height, width whatever the memory
// order is. The tag is what puts the channels of a pixel next to each other.
memory::desc nhwc(Shape s) { return {Dims{1, s.c, s.h, s.w}, memory::data_type::f32, Tag::nhwc}; }

// Fuses the activation into the convolution. "none" yields an empty list, and so does "softmax",
// which convolution() adds as a step of its own.
dnnl::post_ops activation_post_ops(const std::string& activation) {
    dnnl::post_ops ops;
    using dnnl::algorithm;
    if (activation == "relu") ops.append_eltwise(1.0F, algorithm::eltwise_relu, 0.0F, 0.0F);
    if (activation == "relu6") ops.append_eltwise(1.0F, algorithm::eltwise_clip, 0.0F, 6.0F);
    if (activation == "sigmoid") ops.append_eltwise(1.0F, algorithm::eltwise_logistic, 0.0F, 0.0F);
    if (activation == "hard_swish") ops.append_eltwise(1.0F, algorithm::eltwise_hardswish, 0.0F, 0.0F);
    return ops;
}

// add_step asks this first, because activation_post_ops would silently treat an unknown name as no
// activation.
bool known_activation(const std::string& a) {
    return a == "none" || a == "relu" || a == "relu6" || a == "sigmoid" || a == "hard_swish" || a == "softmax";
}

// The score softmax of the GPU kernels, over every group of four channels:
// e^v ÷ (Σ e^v + 1e-3).
void softmax_groups(float* values, std::size_t count) {
    // A remainder of fewer than four values is left as it is. The groups coincide with pixels when
    // there are four channels, and stay within pixels for any multiple of four.
    for (std::size_t i = 0; i + 3 < count; i += 4) {
        float e[4];
        // All four exponentials are taken before the first value is overwritten, as each result
        // depends on the sum of them all.
        for (int k = 0; k < 4; ++k) e[k] = std::exp(values[i + k]);
        const float sum = e[0] + e[1] + e[2] + e[3] + 1e-3F;
        for (int k = 0; k < 4; ++k) values[i + k] = e[k] / sum;
    }
}

VbUnexpected shape_error() { return VbUnexpected(OrtelkitError::shader_runtime("Tensor shapes do not match")); }

}  // namespace

// Samples the frame by nearest pixel into normalised RGBA floats. `out` needs room for width ·
// height · 4 values, the frame has 4 bytes per pixel with its stride in bytes, and neither side of
// the frame may be 0, since the clamps subtract 1 from it.
void frame_to_input(const FrameView& frame, const InputNormalisation& n, std::uint32_t width, std::uint32_t height,
                    std::span<float> out) {
    // The scale in f32, as the GPU input layer computes it, so that both
    // paths read the same camera pixels.
    const float row_scale = static_cast<float>(frame.height) / static_cast<float>(height);
    const float column_scale = static_cast<float>(frame.width) / static_cast<float>(width);
    // The two byte orders differ in the places of red and blue; green is byte 1 in both. The
    // output is in red, green, blue order either way.
    const int red = frame.blue_first ? 2 : 0, blue = frame.blue_first ? 0 : 2;
    std::vector<std::uint32_t> columns(width);
    for (std::uint32_t x = 0; x < width; ++x) {
        // The cast truncates: from 1280 to 256 columns the scale is 5, so x = 3 reads column 15.
        // The minimum catches a product that rounds up to the frame's width. The columns are
        // worked out once, as they are the same for each row.
        columns[x] = std::min(static_cast<std::uint32_t>(static_cast<float>(x) * column_scale), frame.width - 1);
    }
    // A byte has 256 possible values, so normalisation becomes a table lookup per channel in place
    // of arithmetic per pixel.
    float lut[4][256];
    for (int k = 0; k < 4; ++k)
        for (int v = 0; v < 256; ++v) lut[k][v] = (static_cast<float>(v) / 255.0F - n.mean[k]) * n.scale[k];
    // The frame's fourth byte is ignored: alpha is normalised as if it were fully opaque.
    const float alpha = (1.0F - n.mean[3]) * n.scale[3];
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto row = std::min(static_cast<std::uint32_t>(static_cast<float>(y) * row_scale), frame.height - 1);
        const std::uint8_t* src = frame.pixels + std::size_t{row} * frame.stride;
        float* dst = out.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = src + std::size_t{columns[x]} * 4;
            dst[0] = lut[0][p[red]];
            dst[1] = lut[1][p[1]];
            dst[2] = lut[2][p[blue]];
            dst[3] = alpha;
            dst += 4;
        }
    }
}

// Weights and oneDNN objects that last for the network's life, followed by the plan, which prepare
// rebuilds for each new size.
struct CpuNetwork::Impl {
    // Not owned. prepare reads the graph again, so it must outlive the network and stay at the
    // same address.
    const graph::Graph* graph = nullptr;
    std::unordered_map<std::string, Layer> layers;
    int threads = 1;
    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    dnnl::stream stream{engine};

    // The plan of one input size.
    std::uint32_t height = 0, width = 0;
    // Entry 0 is the input and entry i + 1 the result of step i; `shapes` runs parallel to it. The
    // input numbers of a step are indices into both.
    std::vector<memory> values;
    std::vector<Shape> shapes;
    // The closures run in the order in which they were added, which has to keep each producer
    // ahead of its consumers.
    std::vector<std::function<void()>> run;
    std::vector<float> mask;
    Shape mask_shape;

    // Records the primitive for later and does not run it now. The captured memory objects are
    // reference-counted handles, so their buffers stay alive with the closure. `this` is captured
    // as well, so an Impl must not move; the owning unique_ptr lets CpuNetwork be moved without
    // that.
    void execute(const dnnl::primitive& p, std::unordered_map<int, memory> args) {
        run.emplace_back([this, p, args = std::move(args)] { p.execute(stream, args); });
    }

    // The layer's parameters in the primitive's own layout, reordered once.
    memory weights_for(const memory::desc& wanted, const memory::desc& given, const std::vector<float>& data) {
        // Borrows the caller's data without copying. The const_cast is needed because the
        // constructor takes a mutable pointer; the data is just read.
        memory source(given, engine, const_cast<float*>(data.data()));
        // Even with equal layouts the data is copied, because `data` may be a local vector of
        // add_step that is gone by the time the plan runs.
        if (wanted == given) {
            memory copy(given, engine);
            std::memcpy(copy.get_data_handle(), data.data(), data.size() * sizeof(float));
            return copy;
        }
        memory target(wanted, engine);
        dnnl::reorder(source, target).execute(stream, source, target);
        // The reorder has to finish before `source` and the borrowed data go out of scope.
        stream.wait();
        return target;
    }

    // Copied for the same reason as the weights: the plan outlives the vector.
    memory bias_memory(const std::vector<float>& data) {
        memory m({Dims{static_cast<memory::dim>(data.size())}, memory::data_type::f32, Tag::a}, engine);
        std::memcpy(m.get_data_handle(), data.data(), data.size() * sizeof(float));
        return m;
    }

    // The pointer stays valid because `layers` is not changed after create.
    VbResult<const Layer*> layer(const std::string& name) {
        auto found = layers.find(name);
        if (found == layers.end()) {
            return VbUnexpected(OrtelkitError::shader_validation("Weights for layer '" + name + "' not found"));
        }
        return &found->second;
    }

    // A convolution of `in` into `out_shape` with weights given as
    // `weights_md` over `weights`; the window as the GPU kernels place it.
    VbResult<memory> convolution(const memory& in, Shape s, Shape out_shape, std::uint32_t k, std::uint32_t stride,
                                 std::uint32_t shift, const memory::desc& weights_md, const std::vector<float>& weights,
                                 const std::vector<float>& biases, const std::string& activation) {
        // The left and top padding is half the kernel, less one if the window is shifted; the far
        // side takes whatever gives the wanted output size. For k = 3, stride 2, shift 1 and 256
        // inputs to 128 outputs, pad_l is 0 and pad_r is 127 · 2 + 2 - 0 - 255 = 1. With stride 1
        // and no shift both are 1.
        const auto pad_l = static_cast<memory::dim>(k / 2) - shift;
        auto pad_r = [&](std::uint32_t in_size, std::uint32_t out_size) {
            return static_cast<memory::dim>(out_size - 1) * stride + (k - 1) - pad_l - (in_size - 1);
        };
        // The tag "any" lets oneDNN choose the weight layout it computes fastest with, and
        // weights_for converts to it once. Source and destination are held to nhwc, so the result
        // of one step can feed the next without a reorder.
        memory::desc any_weights(weights_md.dims(), memory::data_type::f32, Tag::any);
        memory::desc bias_md({static_cast<memory::dim>(biases.size())}, memory::data_type::f32, Tag::a);
        dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                             nhwc(s), any_weights, bias_md, nhwc(out_shape), {stride, stride},
                                             {pad_l, pad_l}, {pad_r(s.h, out_shape.h), pad_r(s.w, out_shape.w)});
        dnnl::primitive_attr attr;
        attr.set_post_ops(activation_post_ops(activation));
        dnnl::convolution_forward::primitive_desc pd(desc, attr, engine);
        memory out(pd.dst_desc(), engine);
        execute(dnnl::convolution_forward(pd), {{DNNL_ARG_SRC, in},
                                                {DNNL_ARG_WEIGHTS, weights_for(pd.weights_desc(), weights_md, weights)},
                                                {DNNL_ARG_BIAS, bias_memory(biases)},
                                                {DNNL_ARG_DST, out}});
        // Added after the convolution, whose output it rewrites in place. The raw pointer stays
        // valid because the convolution's closure holds the same memory.
        if (activation == "softmax") {
            auto* data = static_cast<float*>(out.get_data_handle());
            const std::size_t count = std::size_t{out_shape.h} * out_shape.w * out_shape.c;
            run.emplace_back([data, count] { softmax_groups(data, count); });
        }
        return out;
    }

    // Plans one graph step and appends exactly one value and shape on success, which keeps the
    // numbering that later steps refer to. Shapes are checked before a primitive is built, so a
    // mismatch gives a readable error.
    VbResult<void> add_step(const graph::Step& step) {
        using graph::StepKind;
        if (!known_activation(step.activation)) {
            return VbUnexpected(
                OrtelkitError::shader_string_creation("Unsupported activation function: " + step.activation));
        }
        const Shape s = shapes[step.inputs[0]];
        // A reference into `values`, which a push may reallocate; that is why each case pushes as
        // its last act.
        const memory& in = values[step.inputs[0]];
        auto push = [&](memory m, Shape shape) {
            values.push_back(std::move(m));
            shapes.push_back(shape);
            return VbResult<void>{};
        };
        switch (step.kind) {
            case StepKind::Conv:
            case StepKind::TransposedConv2x2: {
                auto l = layer(step.layer);
                if (!l) return VbUnexpected(l.error());
                const auto [kh, kw, ic, oc] = (*l)->shape;
                // The kernel must be square, because convolution() takes a single size for both
                // directions. Zero output channels would mark a depthwise layer.
                if (ic != s.c || oc == 0 || kh != kw) return shape_error();
                const bool transposed = step.kind == StepKind::TransposedConv2x2;
                const std::uint32_t stride = transposed ? 1 : step.stride;
                // Sizes are rounded up when divided by the stride: 5 columns at stride 2 give 3.
                const Shape out_shape{(s.h + stride - 1) / stride, (s.w + stride - 1) / stride, transposed ? 4 : oc};
                // A transposed layer holds its taps as four groups of channels;
                // the first channel of each is what the mask needs.
                std::vector<float> weights = (*l)->weights, biases = (*l)->biases;
                // Planned as a 1 x 1 convolution with 4 outputs, one per tap. With 16 output
                // channels the group size is 4, so channels 0, 4, 8 and 12 are kept together with
                // their biases. add_mask_step then spreads the four taps over a 2 x 2 square.
                if (transposed) {
                    if (kh != 1 || oc % 4 != 0) return shape_error();
                    const auto group = oc / 4;
                    weights.assign(std::size_t{ic} * 4, 0.0F);
                    biases.assign(4, 0.0F);
                    for (std::uint32_t i = 0; i < ic; ++i)
                        for (std::uint32_t g = 0; g < 4; ++g) weights[i * 4 + g] = (*l)->weights[i * oc + g * group];
                    for (std::uint32_t g = 0; g < 4; ++g) biases[g] = (*l)->biases[g * group];
                }
                const memory::desc weights_md(Dims{out_shape.c, ic, kh, kw}, memory::data_type::f32, Tag::hwio);
                // With a stride of 2 or more the window starts one pixel further right and down
                // than a centred one. A 1 x 1 kernel has no padding to give up and is not shifted.
                const std::uint32_t shift = kh > 1 && stride >= 2 ? 1 : 0;
                auto out =
                    convolution(in, s, out_shape, kh, stride, shift, weights_md, weights, biases, step.activation);
                if (!out) return VbUnexpected(out.error());
                return push(std::move(*out), out_shape);
            }
            case StepKind::Depthwise: {
                auto l = layer(step.layer);
                if (!l) return VbUnexpected(l.error());
                const auto [kh, kw, c, oc] = (*l)->shape;
                if (c != s.c || oc != 0 || kh != kw) return shape_error();
                const Shape out_shape{(s.h + step.stride - 1) / step.stride, (s.w + step.stride - 1) / step.stride, c};
                // One group per channel, each with one input and one output. The tag matches the
                // stored order of rows, columns, channels, so the weights can be described in
                // place.
                const memory::desc weights_md(Dims{c, 1, 1, kh, kw}, memory::data_type::f32, Tag::hwigo);
                // Here the step itself decides on the shift, unlike in the plain convolution.
                const std::uint32_t shift = step.aligned && step.stride >= 2 ? 1 : 0;
                auto out = convolution(in, s, out_shape, kh, step.stride, shift, weights_md, (*l)->weights,
                                       (*l)->biases, step.activation);
                if (!out) return VbUnexpected(out.error());
                return push(std::move(*out), out_shape);
            }
            case StepKind::Add:
            case StepKind::Multiply: {
                // One operand may be a single pixel, whose channels are then applied to each pixel
                // of the other, as when channel means scale a picture. Swapping the operands is
                // harmless since both operations are commutative.
                std::uint32_t a = step.inputs[0], b = step.inputs[1];
                auto spatial = [&](std::uint32_t v) { return shapes[v].h > 1 || shapes[v].w > 1; };
                // The primitive broadcasts its second operand only.
                if (!spatial(a) && spatial(b)) std::swap(a, b);
                const Shape out_shape = shapes[a];
                const Shape sb = shapes[b];
                // Channel counts must be equal, and an operand larger than 1 x 1 must match the
                // output's size exactly.
                if (sb.c != out_shape.c || (spatial(b) && (sb.h != out_shape.h || sb.w != out_shape.w))) {
                    return shape_error();
                }
                dnnl::binary::desc desc(
                    step.kind == StepKind::Add ? dnnl::algorithm::binary_add : dnnl::algorithm::binary_mul,
                    nhwc(out_shape), nhwc(sb), nhwc(out_shape));
                dnnl::binary::primitive_desc pd(desc, engine);
                memory out(pd.dst_desc(), engine);
                execute(dnnl::binary(pd),
                        {{DNNL_ARG_SRC_0, values[a]}, {DNNL_ARG_SRC_1, values[b]}, {DNNL_ARG_DST, out}});
                return push(std::move(out), out_shape);
            }
            case StepKind::ChannelMeans: {
                // An average pooling over the whole picture: oneDNN's reduction
                // falls back to a slow loop for this shape.
                const Shape out_shape{1, 1, s.c};
                // The pooling window is the whole height and width, so one position remains and
                // each channel is reduced to its mean.
                dnnl::pooling_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                 dnnl::algorithm::pooling_avg_exclude_padding, nhwc(s), nhwc(out_shape),
                                                 {1, 1}, {s.h, s.w}, {0, 0}, {0, 0});
                dnnl::pooling_forward::primitive_desc pd(desc, engine);
                memory out(pd.dst_desc(), engine);
                execute(dnnl::pooling_forward(pd), {{DNNL_ARG_SRC, in}, {DNNL_ARG_DST, out}});
                return push(std::move(out), out_shape);
            }
            case StepKind::Resize2x: {
                // The scale factors are left to oneDNN, which derives them from the two sizes.
                const Shape out_shape{s.h * 2, s.w * 2, s.c};
                dnnl::resampling_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                    dnnl::algorithm::resampling_linear, nhwc(s), nhwc(out_shape));
                dnnl::resampling_forward::primitive_desc pd(desc, engine);
                memory out(pd.dst_desc(), engine);
                execute(dnnl::resampling_forward(pd), {{DNNL_ARG_SRC, in}, {DNNL_ARG_DST, out}});
                return push(std::move(out), out_shape);
            }
            case StepKind::Concat: {
                const Shape sb = shapes[step.inputs[1]];
                // Only the channel counts may differ between the two inputs.
                if (sb.h != s.h || sb.w != s.w) return shape_error();
                const Shape out_shape{s.h, s.w, s.c + sb.c};
                // Axis 1 is the channel axis in the logical order, although the channels come last
                // in memory. The first input's channels precede the second's in the result.
                dnnl::concat::primitive_desc pd(nhwc(out_shape), 1, {nhwc(s), nhwc(sb)}, engine);
                memory out(pd.dst_desc(), engine);
                execute(dnnl::concat(pd), {{DNNL_ARG_MULTIPLE_SRC, in},
                                           {DNNL_ARG_MULTIPLE_SRC + 1, values[step.inputs[1]]},
                                           {DNNL_ARG_DST, out}});
                return push(std::move(out), out_shape);
            }
        }
        // Reached when the kind matches none of the cases above.
        return VbUnexpected(OrtelkitError::shader_runtime("Unknown network step"));
    }

    // The background weights out of the result: the taps of a transposed
    // convolution spread over twice the size, or the first channel.
    void add_mask_step() {
        // Has to run after all the steps, since it takes the last value as the network's result.
        const auto& last = graph->steps.back();
        const Shape s = shapes.back();
        const memory& result = values.back();
        const bool transposed = last.kind == graph::StepKind::TransposedConv2x2;
        mask_shape = transposed ? Shape{s.h * 2, s.w * 2, 1} : Shape{s.h, s.w, 1};
        // Sized before its address is taken below. The plan writes through that address, so the
        // vector must not be resized while the plan is in use.
        mask.assign(std::size_t{mask_shape.h} * mask_shape.w, 0.0F);
        const auto h = static_cast<memory::dim>(s.h), w = static_cast<memory::dim>(s.w);
        const auto c = static_cast<memory::dim>(s.c);
        memory::desc from, to;
        if (transposed) {
            // Tap g = 2 · dy + dx of (y, x) lands at (2y + dy, 2x + dx).
            from = memory::desc(Dims{2, 2, h, w}, memory::data_type::f32, Dims{2, 1, 4 * w, 4});
            // The dimensions are dy, dx, y and x, and just the strides differ between the two
            // sides. With w = 8, y = 1, x = 2, dy = 1 and dx = 0, the source offset is 2 + 32 + 8
            // = 42 and the target offset is 16 + 32 + 4 = 52, which is row 3, column 4 of a mask
            // 16 wide.
            to = memory::desc(Dims{2, 2, h, w}, memory::data_type::f32, Dims{2 * w, 1, 4 * w, 2});
        } else {
            // A column stride of c steps over the other channels, so channel 0 of each pixel is
            // picked.
            from = memory::desc(Dims{h, w}, memory::data_type::f32, Dims{w * c, c});
            to = memory::desc(Dims{h, w}, memory::data_type::f32, Dims{w, 1});
        }
        // Both memories wrap existing buffers, so the reorder writes straight into `mask`.
        memory source(from, engine, result.get_data_handle());
        memory target(to, engine, mask.data());
        execute(dnnl::reorder(source, target), {{DNNL_ARG_FROM, source}, {DNNL_ARG_TO, target}});
    }
};

CpuNetwork::CpuNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CpuNetwork::CpuNetwork(CpuNetwork&&) noexcept = default;
CpuNetwork& CpuNetwork::operator=(CpuNetwork&&) noexcept = default;
// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
CpuNetwork::~CpuNetwork() = default;

// Loads the weights and sets up the engine, but plans nothing: prepare must follow before input or
// run are of use. `graph` is kept by address and must outlive the network, whereas the blob is
// decoded into copies and may be released afterwards.
VbResult<CpuNetwork> CpuNetwork::create(const graph::Graph& graph,
                                        const std::vector<parameters::AnonymousLayerParameters>& layers,
                                        std::span<const std::byte> blob, std::uint32_t type_code, int threads) {
    auto loaded = load_layers(layers, blob, type_code);
    if (!loaded) return VbUnexpected(loaded.error());
    if (graph.steps.empty()) return VbUnexpected(OrtelkitError::shader_runtime("Empty network"));
    try {
        auto impl = std::make_unique<Impl>();
        impl->graph = &graph;
        impl->layers = std::move(*loaded);
        // Zero or a negative count becomes a single thread.
        impl->threads = std::max(threads, 1);
        return CpuNetwork(std::move(impl));
    } catch (const dnnl::error& e) {
        return VbUnexpected(OrtelkitError::virtual_background(std::string("oneDNN: ") + e.what()));
    }
}

// Builds the plan for one input size and returns at once if that size is already planned. A size
// that fails the check leaves the existing plan usable, as nothing has been cleared by then.
VbResult<void> CpuNetwork::prepare(std::uint32_t height, std::uint32_t width) {
    auto& p = *impl_;
    if (p.height == height && p.width == width && !p.run.empty()) return {};
    if (height == 0 || width == 0 || height % 32 != 0 || width % 32 != 0) {
        return VbUnexpected(OrtelkitError::shader_runtime(
            "Network input must be height x width x 4 with height and width multiples of 32"));
    }
    // The plan's reorders run on the calling thread's OpenMP team, as the
    // passes do: a team of every processor, on a busy machine, spins for
    // far longer than the work takes.
    omp_set_num_threads(p.threads);
    // Zeroed until the new plan is complete, so that a failed attempt cannot pass for a prepared
    // size on the next call.
    p.height = p.width = 0;
    p.values.clear();
    p.shapes.clear();
    p.run.clear();
    try {
        const Shape input{height, width, 4};
        // The input has to be the first value, since steps refer to it as number 0 and input()
        // hands out its buffer.
        p.values.emplace_back(nhwc(input), p.engine);
        p.shapes.push_back(input);
        for (const auto& step : p.graph->steps) {
            if (auto added = p.add_step(step); !added) {
                // A partial plan is dropped, so run reports an error and does not execute half a
                // network.
                p.run.clear();
                return added;
            }
        }
        p.add_mask_step();
    } catch (const dnnl::error& e) {
        p.run.clear();
        return VbUnexpected(OrtelkitError::virtual_background(std::string("oneDNN: ") + e.what()));
    }
    p.height = height;
    p.width = width;
    return {};
}

// Rows of interleaved channels, 4 floats per pixel, as frame_to_input writes them. The span is
// empty before the first prepare and must be fetched again after preparing another size, which
// replaces the buffer.
std::span<float> CpuNetwork::input() {
    auto& p = *impl_;
    if (p.values.empty()) return {};
    return {static_cast<float*>(p.values[0].get_data_handle()), std::size_t{p.height} * p.width * 4};
}

// Executes the plan on whatever input() currently holds. The returned span views the network's own
// mask: the next run overwrites it, and preparing another size may reallocate it.
VbResult<std::span<const float>> CpuNetwork::run() {
    auto& p = *impl_;
    if (p.run.empty()) return VbUnexpected(OrtelkitError::shader_runtime("The network has no input size yet"));
    // The OpenMP runtime's thread count is per calling thread.
    omp_set_num_threads(p.threads);
    try {
        for (const auto& step : p.run) step();
        // The mask may be read once the stream has finished its work.
        p.stream.wait();
    } catch (const dnnl::error& e) {
        return VbUnexpected(OrtelkitError::virtual_background(std::string("oneDNN: ") + e.what()));
    }
    return std::span<const float>(p.mask);
}

// Both mask sides are 0 before the first prepare. They can differ from the input's size, as they
// follow the last step's output.
std::uint32_t CpuNetwork::mask_width() const { return impl_->mask_shape.w; }
std::uint32_t CpuNetwork::mask_height() const { return impl_->mask_shape.h; }
int CpuNetwork::threads() const { return impl_->threads; }

}  // namespace virtual_background::nn::cpu_network
