// Reading and writing a studio-like document of about 1 MB with the kit, side
// by side with nlohmann::json on the same text.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"

namespace bench {

namespace json = shared_lib::json;

enum class Fit { Fill, Fit, Stretch };
// The std::type_identity argument carries no data. It only lets overload resolution pick the table
// for Fit, so no Fit value is needed to ask for it. The table is a function-local static, built on
// the first call, so the returned reference stays valid afterwards.
const json::EnumSpec<Fit>& json_enum(std::type_identity<Fit>) {
    static const json::EnumSpec<Fit> spec{{Fit::Fill, "fill"}, {Fit::Fit, "fit"}, {Fit::Stretch, "stretch"}};
    return spec;
}

struct Rect {
    float x = 0, y = 0, width = 0, height = 0;
};
const json::RecordSpec<Rect>& json_record(std::type_identity<Rect>) {
    static const json::RecordSpec<Rect> spec{
        "Rect",
        {json::field<&Rect::x>("x"), json::field<&Rect::y>("y"), json::field<&Rect::width>("width"),
         json::field<&Rect::height>("height")}};
    return spec;
}

struct Node {
    std::string id;
    std::string source_id;
    std::string key;
    Rect rect;
    float alpha = 1;
    bool visible = true;
    std::uint32_t sort_order = 0;
    Fit fit = Fit::Fill;
    std::optional<std::string> label;
    std::vector<float> color;
};
const json::RecordSpec<Node>& json_record(std::type_identity<Node>) {
    // Each entry ties a member to its JSON key, and the two can differ: source_id is stored under
    // sourceId and sort_order under sortOrder. Renaming a member leaves the text format alone,
    // while changing a string here changes it.
    static const json::RecordSpec<Node> spec{"Node",
                                             {
                                                 json::field<&Node::id>("id"),
                                                 json::field<&Node::source_id>("sourceId"),
                                                 json::field<&Node::key>("key"),
                                                 json::field<&Node::rect>("rect"),
                                                 json::field<&Node::alpha>("alpha"),
                                                 json::field<&Node::visible>("visible"),
                                                 json::field<&Node::sort_order>("sortOrder"),
                                                 json::field<&Node::fit>("fit"),
                                                 json::field<&Node::label>("label"),
                                                 json::field<&Node::color>("color"),
                                             }};
    return spec;
}

struct Scene {
    std::string id;
    std::string name;
    double duration = 0;
    std::vector<Node> nodes;
};
const json::RecordSpec<Scene>& json_record(std::type_identity<Scene>) {
    static const json::RecordSpec<Scene> spec{
        "Scene",
        {json::field<&Scene::id>("id"), json::field<&Scene::name>("name"), json::field<&Scene::duration>("duration"),
         json::field<&Scene::nodes>("nodes")}};
    return spec;
}

struct Studio {
    std::string id;
    std::uint64_t version = 0;
    std::vector<Scene> scenes;
};
const json::RecordSpec<Studio>& json_record(std::type_identity<Studio>) {
    static const json::RecordSpec<Studio> spec{
        "Studio",
        {json::field<&Studio::id>("id"), json::field<&Studio::version>("version"),
         json::field<&Studio::scenes>("scenes")}};
    return spec;
}

// The result depends only on prefix and n, so repeated runs build the same identifiers. A
// two-letter prefix is followed by 22 generated characters; a prefix of 24 or more would come back
// unchanged.
std::string ident(const char* prefix, std::uint32_t n) {
    // 24-character identifiers, as the program's are.
    std::string out = prefix;
    // Unsigned arithmetic wraps modulo 2^32, so large n is well defined. For n = 0 the state
    // starts at 12345.
    std::uint32_t state = n * 2654435761u + 12345u;
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    while (out.size() < 24) {
        state = state * 1103515245u + 12345u;
        // The upper 16 bits are used because the low bits of such a generator repeat after short
        // periods. The modulus is 62 (26 + 26 + 10), not the array's size of 63, which would let
        // the terminating null into an identifier.
        out.push_back(kAlphabet[(state >> 16) % 62]);
    }
    return out;
}

// Adds whole scenes of 12 nodes until the estimated size reaches the target, so it can overshoot
// by part of a scene. At 330 bytes a node a scene counts 3960, and a target of 1048576 gives 265
// scenes with 3180 nodes. A target of 0 gives no scenes.
Studio make_studio(std::size_t target_bytes) {
    Studio studio{ident("st", 1), 42, {}};
    std::uint32_t n = 0;
    std::size_t approx = 0;
    while (approx < target_bytes) {
        // The quotes and the tab in the name make the writers escape and the parsers unescape.
        // Here n is the number of the scene's first node, so scenes are named 0, 12, 24 and so on.
        Scene scene{ident("sc", n), "Scene \"" + std::to_string(n) + "\"\tmain", 12.5 + n * 0.1, {}};
        // n runs on across scenes while k restarts, so the second scene's first node has n = 12
        // and sort_order 12000.
        for (int k = 0; k < 12; ++k, ++n) {
            Node node;
            node.id = ident("nd", n);
            node.source_id = ident("so", n);
            node.key = ident("ky", n);
            // Dividing by k + 1 avoids a zero divisor at k = 0 and yields both whole widths (640
            // at k = 2) and fractions that need many digits (k = 6).
            node.rect = {0.1f * static_cast<float>(k), 0.25f, 1920.0f / static_cast<float>(k + 1), 1080.0f / 3.0f};
            node.alpha = 1.0f - 0.01f * static_cast<float>(k);
            node.visible = k % 3 != 0;
            node.sort_order = n * 1000;
            // Relies on the enumerators having the values 0, 1 and 2, the possible remainders.
            // Removing one would produce a value with no name in the table.
            node.fit = static_cast<Fit>(k % 3);
            // Odd k gets a label with a non-ASCII character; even k leaves the optional empty, so
            // both cases occur in each scene.
            if (k % 2) node.label = "Label é " + std::to_string(n);
            node.color = {0.2f, 0.4f, 0.6f, 1.0f};
            scene.nodes.push_back(std::move(node));
            // A fixed estimate per node, not a measurement; the real text length comes from
            // studio_text().
            approx += 330;
        }
        studio.scenes.push_back(std::move(scene));
    }
    return studio;
}

const Studio& studio() {
    static const Studio s = make_studio(1 << 20);
    return s;
}

// The text is written once, on the first call. Callers fetch it ahead of their timed loops, so
// building it is not measured.
const std::string& studio_text() {
    static const std::string text = *json::to_text(studio());
    return text;
}

void BM_KitParseDocument(benchmark::State& state) {
    const auto& text = studio_text();
    for (auto _ : state) {
        // The document lives inside the loop body, so freeing it is timed along with parsing.
        auto doc = json::Document::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KitParseDocument)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
    const auto& text = studio_text();
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// Parse and read into the records: what a reader of the program does.
void BM_KitParseAndReadRecords(benchmark::State& state) {
    const auto& text = studio_text();
    for (auto _ : state) {
        auto value = json::from_text<Studio>(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KitParseAndReadRecords)->Unit(benchmark::kMillisecond);

void BM_KitWriteRecords(benchmark::State& state) {
    const auto& s = studio();
    // Holds the last iteration's output length. The input does not change between iterations, so
    // multiplying it by the iteration count gives the total written.
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new string each time makes the buffer's growth part of the cost, comparable to dump(),
        // which also returns a fresh string.
        std::string out;
        json::Writer w(out);
        json::write(w, s);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_KitWriteRecords)->Unit(benchmark::kMillisecond);

void BM_KitWriteDocument(benchmark::State& state) {
    // Parsed once before the loop, so only the walk over the generic document and its output are
    // timed.
    auto doc = json::Document::parse(studio_text());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        json::Writer w(out);
        json::write_value(w, doc->root());
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_KitWriteDocument)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
    auto doc = nlohmann::json::parse(studio_text());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = doc.dump();
        // Throughput uses this writer's own output length, since number formatting may make it
        // differ from the input text.
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace bench
