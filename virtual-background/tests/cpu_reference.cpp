/*
 * Evaluates two networks with plain loops over binary32 values, giving the tests simple results to
 * measure an optimised run against. A flat blob is first cut into named weight and bias tensors;
 * the forward functions then look layers up by name and chain the tensor operations in a fixed
 * order. Tensors are height, width, channel with channels innermost, except for the channel-first
 * input of the average pool. Operations that compute new values round their finished result to
 * binary16 on request, which imitates storage between layers while the sums inside an operation
 * stay in binary32.
 */
#include "cpu_reference.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "virtual_background/nn/half.hpp"
#include "virtual_background/nn/parameters.hpp"

namespace virtual_background::testing {

namespace {

// Values stay in float vectors for both types; for binary16 each is replaced by its rounded value,
// so later layers see the precision loss without a second tensor type.
void store(std::vector<float>& values, TensorDataType type) {
    if (type != TensorDataType::F16) return;
    for (auto& v : values) v = nn::round_to_f16(v);
}

// Output extent of a strided layer, so a partial last step still yields a pixel: 5 at stride 2
// gives 3. The divisor must not be zero.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

}  // namespace

// Works in place on groups of four consecutive values, which are four neighbouring channels of one
// pixel when the channel count is a multiple of four. Up to three values left over at the end are
// not touched, and an unknown activation name changes nothing.
void activate(std::vector<float>& values, const std::optional<std::string>& activation) {
    if (!activation || *activation == "none") return;
    const auto& a = *activation;
    for (std::size_t i = 0; i + 3 < values.size(); i += 4) {
        float* v = &values[i];
        if (a == "softmax") {
            float e[4];
            float sum = 0.0F;
            for (int k = 0; k < 4; ++k) sum += (e[k] = std::exp(v[k]));
            // Normalises within the group of four only, not over all channels. The small term in
            // the divisor keeps the four results summing to slightly less than one: four equal
            // inputs of 0 give 1 / 4.001 each, about 0.24994.
            for (int k = 0; k < 4; ++k) v[k] = e[k] / (sum + 1e-3F);
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            if (a == "relu") v[k] = std::max(0.0F, v[k]);
            if (a == "relu6") v[k] = std::min(std::max(0.0F, v[k]), 6.0F);
            if (a == "sigmoid") v[k] = 1.0F / (1.0F + std::exp(-v[k]));
            // Zero at -3 and below, the input itself at 3 and above, and a smooth bend between: 1
            // gives 1 * 4 / 6, about 0.667.
            if (a == "hard_swish") v[k] = v[k] * std::min(std::max(v[k] + 3.0F, 0.0F), 6.0F) / 6.0F;
        }
    }
}

// Direct convolution with the kernel laid out as height, width, input channel, output channel, and
// not flipped. The bias may be null. It is added before the activation, and rounding comes last,
// so only the activated result loses precision.
CpuTensor conv_2d(const CpuTensor& input, const CpuTensor& kernel, const CpuTensor* bias, std::uint32_t stride,
                  const std::optional<std::string>& activation, TensorDataType type) {
    const auto h = input.dim(0), w = input.dim(1), c = input.dim(2);
    const auto kh = kernel.dim(0), kw = kernel.dim(1), cout = kernel.dim(3);
    const auto oh = ceil_div(h, stride), ow = ceil_div(w, stride);
    // Larger kernels take their window from the tiled formulation: centred
    // for stride 1, starting at the output position times the stride above.
    const int shift = kh > 1 && stride >= 2 ? 1 : 0;
    CpuTensor out{{oh, ow, cout}, std::vector<float>(std::size_t{oh} * ow * cout)};
    for (std::uint32_t y = 0; y < oh; ++y) {
        for (std::uint32_t x = 0; x < ow; ++x) {
            for (std::uint32_t o = 0; o < cout; ++o) {
                float sum = 0.0F;
                for (std::uint32_t r = 0; r < kh; ++r) {
                    for (std::uint32_t s = 0; s < kw; ++s) {
                        // The casts come before the subtraction because the position may be
                        // negative, which unsigned arithmetic would wrap. With a 3x3 kernel,
                        // output row 1 reads input rows 0 to 2 at stride 1 but rows 2 to 4 at
                        // stride 2, where the shift moves the window down by one.
                        const int iy = static_cast<int>(y * stride + r) - static_cast<int>(kh / 2) + shift;
                        const int ix = static_cast<int>(x * stride + s) - static_cast<int>(kw / 2) + shift;
                        // Samples outside the input count as zero, and the sum is not rescaled for
                        // them. On a 4-row input the stride 2 window above loses its row 4.
                        if (iy < 0 || ix < 0 || iy >= static_cast<int>(h) || ix >= static_cast<int>(w)) continue;
                        for (std::uint32_t i = 0; i < c; ++i) {
                            sum += input.data[(static_cast<std::size_t>(iy) * w + ix) * c + i] *
                                   kernel.data[((static_cast<std::size_t>(r) * kw + s) * c + i) * cout + o];
                        }
                    }
                }
                if (bias != nullptr) sum += bias->data[o];
                out.data[(static_cast<std::size_t>(y) * ow + x) * cout + o] = sum;
            }
        }
    }
    activate(out.data, activation);
    store(out.data, type);
    return out;
}

// Filters each channel with its own kernel slice, so channels never mix and the output keeps the
// input's channel count. The kernel is indexed as height, width, channel, and a bias is required.
CpuTensor depthwise_2d(const CpuTensor& input, const CpuTensor& kernel, const CpuTensor& bias, std::uint32_t stride,
                       const std::optional<std::string>& activation, TensorDataType type, bool aligned) {
    const auto h = input.dim(0), w = input.dim(1), c = input.dim(2);
    const auto kh = kernel.dim(0), kw = kernel.dim(1);
    const auto oh = ceil_div(h, stride), ow = ceil_div(w, stride);
    // The caller picks the window position for strided layers. For a 5x5 kernel at stride 2,
    // output row 0 covers input rows -2 to 2 unaligned and -1 to 3 aligned. At stride 1 the flag
    // has no effect.
    const int shift = aligned && stride >= 2 ? 1 : 0;
    CpuTensor out{{oh, ow, c}, std::vector<float>(std::size_t{oh} * ow * c)};
    for (std::uint32_t y = 0; y < oh; ++y) {
        for (std::uint32_t x = 0; x < ow; ++x) {
            for (std::uint32_t ch = 0; ch < c; ++ch) {
                float sum = 0.0F;
                for (std::uint32_t r = 0; r < kh; ++r) {
                    for (std::uint32_t q = 0; q < kw; ++q) {
                        const int iy = static_cast<int>(y * stride + r) - static_cast<int>(kh / 2) + shift;
                        const int ix = static_cast<int>(x * stride + q) - static_cast<int>(kw / 2) + shift;
                        if (iy < 0 || ix < 0 || iy >= static_cast<int>(h) || ix >= static_cast<int>(w)) continue;
                        sum += input.data[(static_cast<std::size_t>(iy) * w + ix) * c + ch] *
                               kernel.data[(static_cast<std::size_t>(r) * kw + q) * c + ch];
                    }
                }
                out.data[(static_cast<std::size_t>(y) * ow + x) * c + ch] = sum + bias.data[ch];
            }
        }
    }
    activate(out.data, activation);
    store(out.data, type);
    return out;
}

// Turns every input pixel into a 2x2 block, so the channel count must be a multiple of four.
// Values are only moved, which is why no rounding type is needed.
CpuTensor pixel_interleave_2d(const CpuTensor& input) {
    const auto h = input.dim(0), w = input.dim(1), c = input.dim(2) / 4;
    CpuTensor out{{2 * h, 2 * w, c}, std::vector<float>(std::size_t{4} * h * w * c)};
    for (std::uint32_t y = 0; y < 2 * h; ++y) {
        for (std::uint32_t x = 0; x < 2 * w; ++x) {
            // Picks which quarter of the channels feeds this corner of the block. Output row 3,
            // column 2 gives group 2, read from input pixel (1, 1) starting at channel 2 * c.
            const std::uint32_t group = (y % 2) * 2 + x % 2;
            for (std::uint32_t k = 0; k < c; ++k) {
                out.data[(std::size_t{y} * 2 * w + x) * c + k] =
                    input.data[(std::size_t{y / 2} * w + x / 2) * 4 * c + group * c + k];
            }
        }
    }
    return out;
}

// Bilinear doubling of height and width with pixel centres at half positions, repeating the edge
// pixels beyond the border.
CpuTensor resize_2d(const CpuTensor& input, TensorDataType type) {
    const auto h = input.dim(0), w = input.dim(1), c = input.dim(2);
    const auto oh = 2 * h, ow = 2 * w;
    CpuTensor out{{oh, ow, c}, std::vector<float>(std::size_t{oh} * ow * c)};
    auto at = [&](float row, float col, std::uint32_t ch) {
        // Clamping at zero has to precede the cast, since converting a negative float to an
        // unsigned integer is undefined.
        const auto r = std::min(static_cast<std::uint32_t>(std::max(row, 0.0F)), h - 1);
        const auto q = std::min(static_cast<std::uint32_t>(std::max(col, 0.0F)), w - 1);
        return input.data[(static_cast<std::size_t>(r) * w + q) * c + ch];
    };
    for (std::uint32_t y = 0; y < oh; ++y) {
        for (std::uint32_t x = 0; x < ow; ++x) {
            // Output row 0 maps to -0.25, which blends rows -1 and 0; both clamp to row 0, so the
            // edge is kept. Output row 1 maps to 0.25 and takes 0.75 of row 0 and 0.25 of row 1.
            const float ip = (static_cast<float>(y) + 0.5F) * 0.5F - 0.5F;
            const float jp = (static_cast<float>(x) + 0.5F) * 0.5F - 0.5F;
            const float i0 = std::floor(ip), j0 = std::floor(jp), i1 = i0 + 1.0F, j1 = j0 + 1.0F;
            for (std::uint32_t ch = 0; ch < c; ++ch) {
                out.data[(static_cast<std::size_t>(y) * ow + x) * c + ch] =
                    (i1 - ip) * (j1 - jp) * at(i0, j0, ch) + (i1 - ip) * (jp - j0) * at(i0, j1, ch) +
                    (ip - i0) * (j1 - jp) * at(i1, j0, ch) + (ip - i0) * (jp - j0) * at(i1, j1, ch);
            }
        }
    }
    store(out.data, type);
    return out;
}

// Puts each channel's plane in one contiguous run, the layout global_average_pool_2d reads.
CpuTensor hwc2chw(const CpuTensor& input, TensorDataType type) {
    const auto h = input.dim(0), w = input.dim(1), c = input.dim(2);
    CpuTensor out{{c, h, w}, std::vector<float>(input.data.size())};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (std::uint32_t ch = 0; ch < c; ++ch) {
                out.data[(static_cast<std::size_t>(ch) * h + y) * w + x] =
                    input.data[(static_cast<std::size_t>(y) * w + x) * c + ch];
            }
        }
    }
    store(out.data, type);
    return out;
}

// Expects channel, height, width, so a tensor from the other operations must go through hwc2chw
// first. The 1x1 result is what operation_2d later spreads over a whole map.
CpuTensor global_average_pool_2d(const CpuTensor& input, TensorDataType type) {
    const auto c = input.dim(0), s = input.dim(1) * input.dim(2);
    CpuTensor out{{1, 1, c}, std::vector<float>(c)};
    for (std::uint32_t ch = 0; ch < c; ++ch) {
        float sum = 0.0F;
        for (std::uint32_t i = 0; i < s; ++i) sum += input.data[static_cast<std::size_t>(ch) * s + i];
        out.data[ch] = sum / static_cast<float>(s);
    }
    store(out.data, type);
    return out;
}

// Elementwise add for op 0, subtract for 1 and multiply for any other value. An operand counts as
// a map only if both its height and width are at least 2; otherwise it is read as one value per
// channel and repeated over the other operand's pixels. Two maps must have the same shape.
CpuTensor operation_2d(const CpuTensor& a, const CpuTensor& b, std::uint32_t op, TensorDataType type) {
    auto spatial = [](const CpuTensor& t) { return t.dim(0) >= 2 && t.dim(1) >= 2; };
    const CpuTensor& shape_of = spatial(a) ? a : b;
    const auto c = shape_of.dim(2);
    CpuTensor out{shape_of.shape, std::vector<float>(shape_of.data.size())};
    for (std::size_t i = 0; i < out.data.size(); ++i) {
        // Channels are innermost, so the remainder is the channel number: with 16 channels,
        // element 35 is channel 3 of pixel 2.
        const float x = spatial(a) ? a.data[i] : a.data[i % c];
        const float y = spatial(b) ? b.data[i] : b.data[i % c];
        out.data[i] = op == 0 ? x + y : op == 1 ? x - y : x * y;
    }
    store(out.data, type);
    return out;
}

// Each pixel gets the channels of a followed by those of b. Height and width must match, and the
// order matters because the next layer's weights are laid out for it.
CpuTensor concat_2d(const CpuTensor& a, const CpuTensor& b) {
    const auto h = a.dim(0), w = a.dim(1), ca = a.dim(2), cb = b.dim(2);
    CpuTensor out{{h, w, ca + cb}, {}};
    out.data.reserve(a.data.size() + b.data.size());
    for (std::size_t p = 0; p < std::size_t{h} * w; ++p) {
        out.data.insert(out.data.end(), a.data.begin() + static_cast<std::ptrdiff_t>(p * ca),
                        a.data.begin() + static_cast<std::ptrdiff_t>((p + 1) * ca));
        out.data.insert(out.data.end(), b.data.begin() + static_cast<std::ptrdiff_t>(p * cb),
                        b.data.begin() + static_cast<std::ptrdiff_t>((p + 1) * cb));
    }
    return out;
}

CpuParameters cpu_parameters(const std::vector<float>& blob) {
    return cpu_parameters(nn::parameters::layer_parameters(TensorDataType::F32), blob);
}

// Copies each layer's values out of the blob. Counts and offsets are in floats, not bytes, and are
// not checked here, so the blob must cover every record.
CpuParameters cpu_parameters(const std::vector<nn::parameters::AnonymousLayerParameters>& layers,
                             const std::vector<float>& blob) {
    CpuParameters out;
    for (const auto& r : layers) {
        // A zero in the fourth extent marks a depthwise layer. It is stored as 1 so that the
        // shape's product still equals the number of weights.
        const bool depthwise = r.l[3] == 0;
        CpuLayer layer;
        layer.weights.shape = {r.l[0], r.l[1], r.l[2], depthwise ? 1 : r.l[3]};
        layer.weights.data.assign(blob.begin() + r.a[1], blob.begin() + r.a[1] + r.a[0]);
        layer.biases.shape = {r.k[0]};
        layer.biases.data.assign(blob.begin() + r.k[1], blob.begin() + r.k[1] + r.k[0]);
        out.emplace(r.layer_name, std::move(layer));
    }
    return out;
}

// Fills the blob in record order, weights before biases, from one generator; changing that order
// changes the values a seed yields. Places no record covers stay zero.
std::vector<float> generated_parameter_blob(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<float> blob(nn::parameters::parameter_count());
    for (const auto& r : nn::parameters::layer_parameters(TensorDataType::F32)) {
        const float fan_in = static_cast<float>(r.l[0] * r.l[1] * (r.l[3] == 0 ? 1 : r.l[2]));
        // Shrinks weights as more inputs are summed, so activations neither explode nor vanish
        // through the many layers. A 3x3 kernel over 16 channels sums 144 inputs and gets a range
        // of 1.7 / 12, about 0.142 either way.
        const float scale = 1.7F / std::sqrt(fan_in);
        std::uniform_real_distribution<float> w(-scale, scale);
        std::uniform_real_distribution<float> b(-0.1F, 0.1F);
        for (std::uint32_t i = 0; i < r.a[0]; ++i) blob[r.a[1] + i] = w(rng);
        for (std::uint32_t i = 0; i < r.k[0]; ++i) blob[r.k[1] + i] = b(rng);
    }
    return blob;
}

// Encoder-decoder whose five halvings are followed by four doublings, so the result has half the
// input's side. An input of 64 goes down through 32, 16, 8 and 4 to 2, then back up to 32. Sides
// that are multiples of 32 make every upsampled map match its skip.
CpuTensor forward(const CpuParameters& p, const CpuTensor& input, TensorDataType type) {
    auto conv = [&](const CpuTensor& in, const char* layer, std::optional<std::string> activation,
                    std::uint32_t stride) {
        const auto& l = p.at(layer);
        return conv_2d(in, l.weights, &l.biases, stride, activation, type);
    };
    auto block = [&](const CpuTensor& in, const char* depthwise, const char* pointwise, std::uint32_t stride,
                     bool residual) {
        const auto& d = p.at(depthwise);
        // The pointwise step has no activation, so the residual is added to unclipped values. A
        // residual block needs stride 1 and equal channel counts in and out, or the addition would
        // not line up.
        auto x = conv(depthwise_2d(in, d.weights, d.biases, stride, "relu6", type), pointwise, std::nullopt, 1);
        return residual ? operation_2d(x, in, 0, type) : x;
    };
    auto x = conv(input, "layer_1", "relu6", 2);
    x = block(x, "layer_2", "layer_3", 1, false);
    x = block(x, "layer_4", "layer_5", 2, false);
    const auto s3 = block(x, "layer_6", "layer_7", 1, true);
    x = block(s3, "layer_9", "layer_10", 2, false);
    const auto s2 = block(x, "layer_11", "layer_12", 1, true);
    x = block(s2, "layer_14", "layer_15", 2, false);
    x = block(x, "layer_16", "layer_17", 1, true);
    x = block(x, "layer_19", "layer_20", 1, true);
    x = block(x, "layer_22", "layer_23", 1, false);
    x = block(x, "layer_24", "layer_25", 1, true);
    const auto s1 = block(x, "layer_27", "layer_28", 1, true);
    x = block(s1, "layer_30", "layer_31", 2, false);
    x = block(x, "layer_32", "layer_33", 1, true);
    x = block(x, "layer_35", "layer_36", 1, true);
    x = block(x, "layer_38", "layer_39", 1, true);
    x = block(x, "layer_41", "layer_42", 1, false);
    const auto reduced = conv(x, "layer_43", "relu6", 1);
    // Pools the same features that layer_43 reduces and turns them into one factor between 0 and 1
    // per channel, which the multiplication below applies to every pixel.
    const auto gate = conv(global_average_pool_2d(hwc2chw(x, type), type), "layer_45", "sigmoid", 1);
    x = operation_2d(gate, reduced, 2, type);
    auto decode = [&](const CpuTensor& in, const CpuTensor* skip, const char* layer) {
        auto r = resize_2d(conv(in, layer, "relu", 1), type);
        return skip != nullptr ? concat_2d(r, *skip) : r;
    };
    x = decode(x, &s1, "layer_47");
    x = decode(x, &s2, "layer_50");
    x = decode(x, &s3, "layer_53");
    x = decode(x, nullptr, "layer_56");
    return conv(x, "layer_58", "softmax", 1);
}

// Four halvings, three doublings and a final pixel interleave bring the result back to the input's
// full side. For an input of 256 the kept maps are 128, 64 and 32 wide, as the names s64 and s32
// say; for 128 they are half that. Sides that are multiples of 16 keep skips and upsampled maps
// equal.
CpuTensor portrait_forward(const CpuParameters& p, const CpuTensor& input, TensorDataType type) {
    auto conv = [&](const CpuTensor& in, const char* layer, std::optional<std::string> activation,
                    std::uint32_t stride = 1) {
        const auto& l = p.at(layer);
        return conv_2d(in, l.weights, &l.biases, stride, activation, type);
    };
    auto depthwise = [&](const CpuTensor& in, const char* layer, std::uint32_t stride, const char* activation) {
        const auto& l = p.at(layer);
        return depthwise_2d(in, l.weights, l.biases, stride, activation, type, true);
    };
    auto means = [&](const CpuTensor& x) { return global_average_pool_2d(hwc2chw(x, type), type); };
    auto gate = [&](const CpuTensor& pooled, const char* reduce, const char* expand) {
        return conv(conv(pooled, reduce, "relu"), expand, "sigmoid");
    };
    auto block = [&](const CpuTensor& x, const char* expand, const char* dw, std::uint32_t stride,
                     const char* activation, const char* reduce, const char* grow, const char* project, bool residual) {
        auto d = depthwise(conv(x, expand, activation), dw, stride, activation);
        // The gate is computed from the depthwise output and scales that same output before
        // projection. A null reduce name leaves the gate out, and grow is then not read.
        if (reduce != nullptr) d = operation_2d(gate(means(d), reduce, grow), d, 2, type);
        auto y = conv(d, project, std::nullopt);
        return residual ? operation_2d(y, x, 0, type) : y;
    };
    const auto stem = conv(input, "conv2d", "hard_swish", 2);
    const auto s64 = block(stem, "conv2d_1", "depthwise_conv2d", 2, "relu", "conv2d_2", "conv2d_3", "conv2d_4", false);
    auto x = block(s64, "conv2d_5", "depthwise_conv2d_1", 2, "relu", nullptr, nullptr, "conv2d_6", false);
    const auto s32 = block(x, "conv2d_7", "depthwise_conv2d_2", 1, "relu", nullptr, nullptr, "conv2d_8", true);
    x = block(s32, "conv2d_9", "depthwise_conv2d_3", 2, "hard_swish", "conv2d_10", "conv2d_11", "conv2d_12", false);
    x = block(x, "conv2d_13", "depthwise_conv2d_4", 1, "hard_swish", "conv2d_14", "conv2d_15", "conv2d_16", true);
    x = block(x, "conv2d_17", "depthwise_conv2d_5", 1, "hard_swish", "conv2d_18", "conv2d_19", "conv2d_20", true);
    x = block(x, "conv2d_21", "depthwise_conv2d_6", 1, "hard_swish", "conv2d_22", "conv2d_23", "conv2d_24", true);
    x = block(x, "conv2d_25", "depthwise_conv2d_7", 1, "hard_swish", "conv2d_26", "conv2d_27", "conv2d_28", true);
    x = operation_2d(conv(means(x), "conv2d_30", "sigmoid"), conv(x, "conv2d_29", "relu"), 2, type);
    auto decode = [&](const CpuTensor& in, const CpuTensor& skip, const char* up, const char* reduce, const char* grow,
                      const char* mix, const char* dw) {
        const auto c = conv(resize_2d(in, type), up, std::nullopt);
        // The gate looks at the sum of skip and upsampled features, yet below it scales only the
        // skip; the upsampled part is added back in full.
        const auto g = gate(means(operation_2d(skip, c, 0, type)), reduce, grow);
        const auto m = conv(operation_2d(operation_2d(g, skip, 2, type), c, 0, type), mix, "relu");
        // The depthwise layer refines the mixed map and is added to it, which works because stride
        // 1 keeps the shape.
        return operation_2d(m, depthwise(m, dw, 1, "relu"), 0, type);
    };
    x = decode(x, s32, "conv2d_31", "conv2d_32", "conv2d_33", "conv2d_34", "depthwise_conv2d_8");
    x = decode(x, s64, "conv2d_35", "conv2d_36", "conv2d_37", "conv2d_38", "depthwise_conv2d_9");
    x = decode(x, stem, "conv2d_39", "conv2d_40", "conv2d_41", "conv2d_42", "depthwise_conv2d_10");
    // The convolution runs at half the input's side, and its channels are then spread over 2x2
    // pixels to reach full size.
    return pixel_interleave_2d(conv(x, "segment", "sigmoid"));
}

}  // namespace virtual_background::testing
