/*
 * Describes two segmentation networks as lists of steps and works out how long each value in them
 * is needed. A value is a number: 0 is the network's input, and each step makes the next one, so a
 * step reads only values made before it. Builder appends steps in the order of its calls, and the
 * two make functions use it to lay out an encoder, a gated head and a decoder that also reads
 * earlier values. Each graph is built on first use and then shared.
 */
#include "virtual_background/nn/graph.hpp"

namespace virtual_background::nn::graph {

// Gives for each value the index of the last step that reads it; steps are walked upwards, so a
// later reader overwrites an earlier one. A chain of two steps gives {0, 1, 2}: the result's entry
// lies one past the last step, so it outlasts them all. A value that no step reads keeps 0, just
// like one read last by step 0.
std::vector<std::size_t> last_uses(const Graph& graph) {
    std::vector<std::size_t> last(graph.steps.size() + 1, 0);
    for (std::size_t i = 0; i < graph.steps.size(); ++i)
        for (auto v : graph.steps[i].inputs) last[v] = i;
    last[graph.result()] = graph.steps.size();
    return last;
}

namespace {

// Appends steps and hands back the value each makes.
class Builder {
public:
    using Value = std::uint32_t;
    static constexpr Value kInput = 0;

    Value conv(Value x, const char* layer, const char* activation = "none", std::uint32_t stride = 1) {
        return add_step(
            {.kind = StepKind::Conv, .inputs = {x}, .layer = layer, .activation = activation, .stride = stride});
    }
    Value depthwise(Value x, const char* layer, std::uint32_t stride, const char* activation, bool aligned) {
        return add_step({.kind = StepKind::Depthwise,
                         .inputs = {x},
                         .layer = layer,
                         .activation = activation,
                         .stride = stride,
                         .aligned = aligned});
    }
    Value add(Value a, Value b) { return add_step({.kind = StepKind::Add, .inputs = {a, b}}); }
    Value multiply(Value a, Value b) { return add_step({.kind = StepKind::Multiply, .inputs = {a, b}}); }
    Value means(Value x) { return add_step({.kind = StepKind::ChannelMeans, .inputs = {x}}); }
    Value resize(Value x) { return add_step({.kind = StepKind::Resize2x, .inputs = {x}}); }
    Value concat(Value a, Value b) { return add_step({.kind = StepKind::Concat, .inputs = {a, b}}); }
    Value transposed_conv(Value x, const char* layer, const char* activation) {
        return add_step({.kind = StepKind::TransposedConv2x2, .inputs = {x}, .layer = layer, .activation = activation});
    }

    Graph graph;

private:
    Value add_step(Step step) {
        graph.steps.push_back(std::move(step));
        return graph.result();
    }
};

Graph make_effnet_v1() {
    Builder g;
    // A depthwise (relu6) then pointwise block, plus its input when residual.
    auto block = [&](Builder::Value in, const char* depthwise, const char* pointwise, std::uint32_t stride,
                     bool residual) {
        const auto p = g.conv(g.depthwise(in, depthwise, stride, "relu6", false), pointwise);
        // The sum needs two inputs of the same shape, so residual goes with stride 1 and an
        // unchanged channel count.
        return residual ? g.add(p, in) : p;
    };
    // Five steps of stride 2 take a side of 256 down to 8. s3, s2 and s1 branch off at 64, 32 and
    // 16, and the decoder meets them in reverse order on its way up.
    auto x = g.conv(Builder::kInput, "layer_1", "relu6", 2);
    x = block(x, "layer_2", "layer_3", 1, false);
    x = block(x, "layer_4", "layer_5", 2, false);
    const auto s3 = block(x, "layer_6", "layer_7", 1, true);
    // The layer numbers also count steps that carry no name: the add after layer_7 stands for 8,
    // hence the jump to layer_9.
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
    // The attention head: channel means gate a reduced copy of the features.
    const auto reduced = g.conv(x, "layer_43", "relu6");
    const auto gate = g.conv(g.means(x), "layer_45", "sigmoid");
    // The gate has one value per channel, which scales that channel at every position. In both
    // networks it is the first input of multiply.
    x = g.multiply(gate, reduced);
    auto decode = [&](Builder::Value in, const Builder::Value* skip, const char* layer) {
        const auto r = g.resize(g.conv(in, layer, "relu"));
        // The resized features come first and the skip second; the weights of the next convolution
        // depend on that channel order.
        return skip != nullptr ? g.concat(r, *skip) : r;
    };
    x = decode(x, &s1, "layer_47");
    x = decode(x, &s2, "layer_50");
    x = decode(x, &s3, "layer_53");
    x = decode(x, nullptr, "layer_56");
    // The returned value can go unused, because the last step added makes the graph's result.
    g.conv(x, "layer_58", "softmax");
    // g.graph is a member, so without the move it would be copied on return.
    return std::move(g.graph);
}

Graph make_portrait() {
    Builder g;
    auto depthwise = [&](Builder::Value x, const char* layer, std::uint32_t stride, const char* activation) {
        return g.depthwise(x, layer, stride, activation, true);
    };
    // The gate of pooled means: 1 × 1 convolutions with relu, then sigmoid.
    auto gate = [&](Builder::Value pooled, const char* reduce, const char* expand) {
        return g.conv(g.conv(pooled, reduce, "relu"), expand, "sigmoid");
    };
    // Expansion, depthwise convolution, the optional channel gate,
    // projection, plus the input in a residual block.
    auto block = [&](Builder::Value x, const char* expand, const char* dw, std::uint32_t stride, const char* activation,
                     const char* reduce, const char* grow, const char* project, bool residual) {
        auto d = depthwise(g.conv(x, expand, activation), dw, stride, activation);
        // A null reduce leaves the gate out, and grow is then not read.
        if (reduce != nullptr) d = g.multiply(gate(g.means(d), reduce, grow), d);
        const auto y = g.conv(d, project);
        return residual ? g.add(y, x) : y;
    };
    const auto stem = g.conv(Builder::kInput, "conv2d", "hard_swish", 2);
    // The outputs of blocks 1 and 3 (64 × 64 and 32 × 32) and the stem
    // (128 × 128) are the decoder's skips.
    const auto s64 = block(stem, "conv2d_1", "depthwise_conv2d", 2, "relu", "conv2d_2", "conv2d_3", "conv2d_4", false);
    auto x = block(s64, "conv2d_5", "depthwise_conv2d_1", 2, "relu", nullptr, nullptr, "conv2d_6", false);
    const auto s32 = block(x, "conv2d_7", "depthwise_conv2d_2", 1, "relu", nullptr, nullptr, "conv2d_8", true);
    // Goes down to 16 × 16, where the remaining blocks stay. The three decode calls then climb
    // through 32 and 64 to 128, each meeting a skip of its own size.
    x = block(s32, "conv2d_9", "depthwise_conv2d_3", 2, "hard_swish", "conv2d_10", "conv2d_11", "conv2d_12", false);
    x = block(x, "conv2d_13", "depthwise_conv2d_4", 1, "hard_swish", "conv2d_14", "conv2d_15", "conv2d_16", true);
    x = block(x, "conv2d_17", "depthwise_conv2d_5", 1, "hard_swish", "conv2d_18", "conv2d_19", "conv2d_20", true);
    x = block(x, "conv2d_21", "depthwise_conv2d_6", 1, "hard_swish", "conv2d_22", "conv2d_23", "conv2d_24", true);
    x = block(x, "conv2d_25", "depthwise_conv2d_7", 1, "hard_swish", "conv2d_26", "conv2d_27", "conv2d_28", true);
    // The head: the features gated by the gate of their means.
    const auto means = g.means(x);
    const auto features = g.conv(x, "conv2d_29", "relu");
    x = g.multiply(g.conv(means, "conv2d_30", "sigmoid"), features);
    // Twice the size, then a 1 × 1 convolution to the skip's channels; the
    // skip, gated by the means of its sum with that, added; then a 1 × 1 and
    // a depthwise convolution with a residual.
    auto decode = [&](Builder::Value in, Builder::Value skip, const char* up, const char* reduce, const char* grow,
                      const char* mix, const char* dw) {
        const auto c = g.conv(g.resize(in), up);
        const auto gated = g.multiply(gate(g.means(g.add(skip, c)), reduce, grow), skip);
        const auto m = g.conv(g.add(gated, c), mix, "relu");
        // m is both the input of the depthwise convolution and the other half of the sum, so the
        // stride has to stay 1.
        return g.add(m, depthwise(m, dw, 1, "relu"));
    };
    x = decode(x, s32, "conv2d_31", "conv2d_32", "conv2d_33", "conv2d_34", "depthwise_conv2d_8");
    x = decode(x, s64, "conv2d_35", "conv2d_36", "conv2d_37", "conv2d_38", "depthwise_conv2d_9");
    x = decode(x, stem, "conv2d_39", "conv2d_40", "conv2d_41", "conv2d_42", "depthwise_conv2d_10");
    g.transposed_conv(x, "segment", "sigmoid");
    return std::move(g.graph);
}

}  // namespace

// Built on the first call, with concurrent first callers waiting for it, and kept until the
// program ends, so the reference can be held on to. portrait works the same way.
const Graph& effnet_v1() {
    static const Graph graph = make_effnet_v1();
    return graph;
}

const Graph& portrait() {
    static const Graph graph = make_portrait();
    return graph;
}

}  // namespace virtual_background::nn::graph
