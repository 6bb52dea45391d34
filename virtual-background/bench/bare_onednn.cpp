/*
 * Translates a network graph into a list of oneDNN primitives with their memories already bound,
 * then replays that list. The constructor walks the steps in order and appends one shape and one
 * memory per step, so value 0 is the input and step i writes value i + 1; a step's inputs are
 * indices into the same numbering. Weights are converted to the library's preferred layout while
 * building, which leaves run() with nothing but execution.
 */
#include "bare_onednn.hpp"

#include <oneapi/dnnl/dnnl.hpp>
#include <unordered_map>
#include <vector>

namespace virtual_background::bench {

using dnnl::memory;
using Tag = memory::format_tag;
using Dims = memory::dims;
using nn::graph::StepKind;

struct BareOneDnn::Impl {
    // Declared before the stream, which is constructed from it.
    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    dnnl::stream stream{engine};
    // The memory objects are shared handles, so these copies keep the buffers alive after the
    // constructor's own vectors are gone.
    std::vector<std::pair<dnnl::primitive, std::unordered_map<int, memory>>> primitives;
};

namespace {

// oneDNN takes dimensions in the logical order n, c, h, w whatever the layout; the tag alone sets
// the channels-last storage. {256, 256, 4} becomes {1, 4, 256, 256}.
memory::desc nhwc(const Dims& d) { return {{1, d[2], d[0], d[1]}, memory::data_type::f32, Tag::nhwc}; }

}  // namespace

BareOneDnn::BareOneDnn(const nn::graph::Graph& graph, const testing::CpuParameters& parameters, std::uint32_t size)
    : impl_(std::make_unique<Impl>()) {
    auto& e = impl_->engine;
    std::vector<memory> values;
    std::vector<Dims> shapes;  // h, w, c
    shapes.push_back({size, size, 4});
    values.emplace_back(nhwc(shapes[0]), e);
    for (const auto& step : graph.steps) {
        // A reference into shapes, valid until the push_back at the end of the step.
        const auto& s = shapes[step.inputs[0]];
        Dims out;
        dnnl::primitive p;
        std::unordered_map<int, memory> args{{DNNL_ARG_SRC, values[step.inputs[0]]}};
        if (step.kind == StepKind::Conv || step.kind == StepKind::Depthwise ||
            step.kind == StepKind::TransposedConv2x2) {
            const auto& layer = parameters.at(step.layer);
            const auto k = static_cast<memory::dim>(layer.weights.shape[0]);
            const bool depthwise = step.kind == StepKind::Depthwise;
            const bool transposed = step.kind == StepKind::TransposedConv2x2;
            const memory::dim stride = transposed ? 1 : step.stride;
            const memory::dim oc = depthwise ? s[2] : transposed ? 4 : layer.weights.shape[3];
            // Rounds up: a height of 5 at stride 2 gives 3.
            out = {(s[0] + stride - 1) / stride, (s[1] + stride - 1) / stride, oc};
            const memory::dim shift = stride >= 2 && k > 1 && (!depthwise || step.aligned) ? 1 : 0;
            // pad_r is solved so that the last window ends at the padded edge. For height 256, k 3
            // and stride 2, out is 128: a plain convolution has shift 1 and pads 0 and 1, an
            // unaligned depthwise one has shift 0 and pads 1 and 0. The height's padding serves
            // the width too, as the input is square and the steps keep it so.
            const memory::dim pad_l = k / 2 - shift, pad_r = (out[0] - 1) * stride + k - 1 - pad_l - (s[0] - 1);
            // Depthwise weights carry a leading group dimension, one group per channel.
            const Dims wdims = depthwise ? Dims{s[2], 1, 1, k, k} : Dims{oc, s[2], k, k};
            memory user(memory::desc(wdims, memory::data_type::f32, depthwise ? Tag::hwigo : Tag::hwio), e);
            std::vector<float> w = layer.weights.data, b = layer.biases.data;
            if (transposed) {
                const auto full = layer.weights.shape[3], group = full / 4;
                w.assign(static_cast<std::size_t>(s[2]) * 4, 0.0F);
                b.assign(4, 0.0F);
                // Keeps the first column of each of the four groups. With full 16, group is 4 and
                // input channel 2 reads entries 32, 36, 40 and 44 into w[8] to w[11].
                for (memory::dim i = 0; i < s[2]; ++i)
                    for (std::uint32_t g = 0; g < 4; ++g) w[i * 4 + g] = layer.weights.data[i * full + g * group];
                for (std::uint32_t g = 0; g < 4; ++g) b[g] = layer.biases.data[g * group];
            }
            std::copy(w.begin(), w.end(), static_cast<float*>(user.get_data_handle()));
            memory bias({{oc}, memory::data_type::f32, Tag::a}, e);
            std::copy(b.begin(), b.end(), static_cast<float*>(bias.get_data_handle()));
            // Source and output are pinned to channels-last so that steps can share memories
            // directly; only the weights are left to the library, hence the reorder below.
            dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                 dnnl::algorithm::convolution_direct, nhwc(s),
                                                 memory::desc(wdims, memory::data_type::f32, Tag::any), bias.get_desc(),
                                                 nhwc(out), {stride, stride}, {pad_l, pad_l}, {pad_r, pad_r});
            // The activation runs inside the convolution primitive; a name not matched here adds
            // none.
            dnnl::post_ops ops;
            const auto& a = step.activation;
            if (a == "relu") ops.append_eltwise(1.0F, dnnl::algorithm::eltwise_relu, 0.0F, 0.0F);
            if (a == "relu6") ops.append_eltwise(1.0F, dnnl::algorithm::eltwise_clip, 0.0F, 6.0F);
            if (a == "sigmoid") ops.append_eltwise(1.0F, dnnl::algorithm::eltwise_logistic, 0.0F, 0.0F);
            if (a == "hard_swish") ops.append_eltwise(1.0F, dnnl::algorithm::eltwise_hardswish, 0.0F, 0.0F);
            dnnl::primitive_attr attr;
            attr.set_post_ops(ops);
            dnnl::convolution_forward::primitive_desc pd(desc, attr, e);
            memory weights(pd.weights_desc(), e);
            dnnl::reorder(user, weights).execute(impl_->stream, user, weights);
            p = dnnl::convolution_forward(pd);
            args[DNNL_ARG_WEIGHTS] = weights;
            args[DNNL_ARG_BIAS] = bias;
        } else if (step.kind == StepKind::Add || step.kind == StepKind::Multiply) {
            auto first = step.inputs[0], second = step.inputs[1];
            // The output takes the first operand's shape, so a 1 × 1 operand has to be second,
            // where it is broadcast. Both operations commute, so the swap keeps the result.
            if (shapes[first][0] == 1) std::swap(first, second);
            out = shapes[first];
            dnnl::binary::primitive_desc pd(
                {step.kind == StepKind::Add ? dnnl::algorithm::binary_add : dnnl::algorithm::binary_mul, nhwc(out),
                 nhwc(shapes[second]), nhwc(out)},
                e);
            p = dnnl::binary(pd);
            args = {{DNNL_ARG_SRC_0, values[first]}, {DNNL_ARG_SRC_1, values[second]}};
        } else if (step.kind == StepKind::ChannelMeans) {
            // One window the size of the whole input leaves a single mean per channel.
            out = {1, 1, s[2]};
            p = dnnl::pooling_forward(
                dnnl::pooling_forward::primitive_desc({dnnl::prop_kind::forward_inference,
                                                       dnnl::algorithm::pooling_avg_exclude_padding,
                                                       nhwc(s),
                                                       nhwc(out),
                                                       {1, 1},
                                                       {s[0], s[1]},
                                                       {0, 0},
                                                       {0, 0}},
                                                      e));
        } else if (step.kind == StepKind::Resize2x) {
            out = {s[0] * 2, s[1] * 2, s[2]};
            p = dnnl::resampling_forward(dnnl::resampling_forward::primitive_desc(
                {dnnl::prop_kind::forward_inference, dnnl::algorithm::resampling_linear, nhwc(s), nhwc(out)}, e));
        } else {
            // Every remaining kind is treated as a concatenation of two inputs; axis 1 is the
            // channel axis in logical order.
            const auto& t = shapes[step.inputs[1]];
            out = {s[0], s[1], s[2] + t[2]};
            p = dnnl::concat(dnnl::concat::primitive_desc(nhwc(out), 1, {nhwc(s), nhwc(t)}, e));
            args = {{DNNL_ARG_MULTIPLE_SRC, values[step.inputs[0]]},
                    {DNNL_ARG_MULTIPLE_SRC + 1, values[step.inputs[1]]}};
        }
        // values and shapes must grow together, once per step, or later input indices would point
        // at the wrong tensor.
        values.emplace_back(nhwc(out), e);
        shapes.push_back(out);
        args[DNNL_ARG_DST] = values.back();
        impl_->primitives.emplace_back(std::move(p), std::move(args));
    }
    // Lets the weight reorders finish before the first run.
    impl_->stream.wait();
}

BareOneDnn::BareOneDnn(BareOneDnn&&) noexcept = default;
// Defaulted here, where Impl is complete, as unique_ptr needs for deleting it.
BareOneDnn::~BareOneDnn() = default;

// Keeps the graph's order, since primitives read what earlier ones wrote, and waits so that a
// caller's timing covers finished work. A moved-from object has no impl_ and must not be run.
void BareOneDnn::run() {
    for (auto& [p, args] : impl_->primitives) p.execute(impl_->stream, args);
    impl_->stream.wait();
}

}  // namespace virtual_background::bench
