/*
 * Fills a SourceGraph with sources and nodes through short chained calls, so that a test reads
 * like its scene. GraphFixture owns the graph; its source methods each build one record and store
 * it under its id, returning a reference to the stored source. place() stores a node and hands
 * back a NodeSpec, whose setters write straight into the graph, so there is no final build step.
 * Ids are not checked against each other: a node may name a source or parent that was not added.
 */
#pragma once

// Builds studio graphs for tests in the words of the scene they describe:
//
//   GraphFixture f;
//   f.scene("main");
//   f.camera("cam", 1280, 720);
//   f.place("n-cam", "cam").in("main").at(10, 20).scale(2, 2).order(5);

#include <string>
#include <string_view>

#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/node/graphics_node.hpp"

namespace graph_test {

using namespace shared_lib::studio;
using graph::SourceGraph;
using node::Node;
using source::Source;

// The fields are given by position, so this list has to follow the order in which the struct
// declares them.
inline source::VideoSourceData video(std::uint32_t w, std::uint32_t h) {
    return source::VideoSourceData{"video-device", w, h, 30.0, false, std::nullopt};
}

inline source::AudioSourceData audio() {
    source::AudioSourceData a;
    a.device_name = "mic";
    a.sample_rate = 48000;
    a.channels = 2;
    a.volume = 1.0;
    return a;
}

// A handle to one node, holding a pointer to the graph and the node's id. The node is looked up
// again on each call, so the handle keeps working after the node has moved to the other map, but
// it must not outlive the graph.
class NodeSpec {
public:
    NodeSpec(SourceGraph& g, std::string id) : g_(&g), id_(std::move(id)) {}

    // Takes the id of the parent source, such as a scene, and not the id of a node.
    NodeSpec& in(std::string parent) {
        node().parent_source_id = std::move(parent);
        return *this;
    }
    NodeSpec& at(float x, float y) {
        graphics().x = x;
        graphics().y = y;
        return *this;
    }
    NodeSpec& scale(float sx, float sy) {
        graphics().scale_x = sx;
        graphics().scale_y = sy;
        return *this;
    }
    NodeSpec& rotate(float degrees) {
        graphics().rotation = degrees;
        return *this;
    }
    NodeSpec& alpha(float a) {
        graphics().alpha = a;
        return *this;
    }
    NodeSpec& crop(node::Crop c) {
        graphics().crop = c;
        return *this;
    }
    NodeSpec& overflow_hidden() {
        graphics().overflow = node::NodeOverflow::Hidden;
        return *this;
    }
    // Effects are appended, so calling this twice leaves two blurs, whereas the setters for
    // position, scale or order overwrite.
    NodeSpec& blur(float radius) {
        graphics().effects.push_back(node::BlurEffect{radius, true});
        return *this;
    }
    NodeSpec& order(std::uint32_t sort_order) {
        node().sort_order = sort_order;
        return *this;
    }
    NodeSpec& inactive() {
        node().active = false;
        return *this;
    }
    // Call this after any setter that goes through graphics(), such as at() or scale(), because
    // those dereference the optional emptied here.
    NodeSpec& without_graphics() {
        node().graphics.reset();
        return *this;
    }
    // Moves the node into the run-time map.
    NodeSpec& dynamic() {
        // Extracting and reinserting moves the map entry without copying the node. The flag must
        // change along with it, since node() uses it to pick the map; setters chained after this
        // call then reach the node in dynamic_nodes.
        auto entry = g_->nodes.extract(id_);
        g_->dynamic_nodes.insert(std::move(entry));
        dynamic_ = true;
        return *this;
    }

    Node& node() { return dynamic_ ? g_->dynamic_nodes.at(id_) : g_->nodes.at(id_); }
    // Requires the node to have graphics, which place() provides by default.
    node::GraphicsNodeData& graphics() { return *node().graphics; }

private:
    SourceGraph* g_;
    std::string id_;
    bool dynamic_ = false;
};

class GraphFixture {
public:
    // Public, so that tests can pass it to the code they exercise or edit it directly.
    SourceGraph graph;

    Source& scene(std::string id, std::uint32_t w = 1920, std::uint32_t h = 1080, std::uint32_t sort_order = 0) {
        source::SceneSource s;
        s.id = id;
        s.key = "key-" + id;
        s.name = "Scene " + id;
        s.width = w;
        s.height = h;
        s.sort_order = sort_order;
        return add(std::move(s));
    }
    Source& group(std::string id, std::uint32_t w = 1920, std::uint32_t h = 1080) {
        source::GroupSource s;
        s.id = id;
        s.name = "Group " + id;
        s.width = w;
        s.height = h;
        return add(std::move(s));
    }
    Source& layout(std::string id, source::LayoutName name, std::uint32_t w = 1920, std::uint32_t h = 1080) {
        source::LayoutSource s;
        s.id = id;
        s.name = name;
        s.width = w;
        s.height = h;
        return add(std::move(s));
    }
    // A devices source with video (and audio); `client` owns it.
    Source& camera(std::string id, std::uint32_t w = 1920, std::uint32_t h = 1080, std::string client = "owner",
                   std::optional<bool> is_extra = std::nullopt) {
        // is_extra stays empty unless the caller sets it, which keeps "not given" distinct from
        // false.
        source::DevicesSource s;
        s.id = id;
        s.name = "Camera " + id;
        s.client_id = std::move(client);
        s.is_extra = is_extra;
        s.video = video(w, h);
        s.audio = audio();
        return add(std::move(s));
    }
    Source& microphone(std::string id, std::string client = "owner") {
        // The same source type as a camera, but with video left empty; that absence is what makes
        // it a microphone.
        source::DevicesSource s;
        s.id = id;
        s.name = "Mic " + id;
        s.client_id = std::move(client);
        s.audio = audio();
        return add(std::move(s));
    }
    Source& image(std::string id, std::uint32_t w = 100, std::uint32_t h = 100) {
        source::ImageSource s;
        s.id = id;
        s.name = "Image " + id;
        s.width = w;
        s.height = h;
        return add(std::move(s));
    }
    Source& text(std::string id, std::uint32_t w = 400, std::uint32_t h = 90) {
        source::TextSource s;
        s.id = id;
        s.name = "Text " + id;
        s.width = w;
        s.height = h;
        return add(std::move(s));
    }
    Source& shape(std::string id, std::uint32_t w = 100, std::uint32_t h = 100) {
        source::ShapeSource s;
        s.id = id;
        s.name = "Shape " + id;
        s.width = w;
        s.height = h;
        return add(std::move(s));
    }
    Source& file(std::string id, std::uint32_t w = 1920, std::uint32_t h = 1080, std::string client = "owner") {
        source::FileSource s;
        s.id = id;
        s.name = "File " + id;
        s.client_id = std::move(client);
        // Only video is filled in, here and in screen(); unlike a camera, neither gets audio from
        // this helper.
        s.video = video(w, h);
        return add(std::move(s));
    }
    Source& screen(std::string id, std::uint32_t w = 1920, std::uint32_t h = 1080, std::string client = "owner") {
        source::ScreenSource s;
        s.id = id;
        s.name = "Screen " + id;
        s.client_id = std::move(client);
        s.video = video(w, h);
        return add(std::move(s));
    }
    Source& banner(std::string id, source::BannerType type) {
        source::BannerSource s;
        s.id = id;
        s.width = 1920;
        s.height = 200;
        s.banner_type = type;
        return add(std::move(s));
    }
    Source& placeholder(std::string id, std::string link_id = {}, bool assigned = false) {
        source::PlaceholderSource s;
        s.id = id;
        s.name = "Placeholder " + id;
        s.link_id = std::move(link_id);
        s.assigned = assigned;
        return add(std::move(s));
    }

    // A node showing `source_id`, with the default graphics of a new node.
    NodeSpec place(std::string node_id, std::string source_id) {
        // The new node starts in the nodes map and has no parent set here; in() and dynamic()
        // change that. Placing an id a second time replaces the earlier node, along with
        // everything set on it.
        Node n;
        n.id = node_id;
        n.key = "key-" + node_id;
        n.name = node_id;
        n.source_id = std::move(source_id);
        // Filled in at once so that chained calls such as at() have graphics to write to.
        n.graphics = node::GraphicsNodeBuilder::defaults();
        graph.nodes.insert_or_assign(node_id, std::move(n));
        return NodeSpec(graph, std::move(node_id));
    }

    // Reaches a node by id after the NodeSpec from place() is gone, for changes made in the middle
    // of a test.
    Node& node(std::string_view id) { return *graph.node_mut(id).value(); }
    node::GraphicsNodeData& graphics(std::string_view id) { return *node(id).graphics; }

private:
    template <typename R>
    Source& add(R record) {
        // The id is copied first because the record is moved from in the same call that uses the
        // id as key, and the order in which arguments are evaluated is not fixed. Adding an id
        // that exists replaces the old source, even one of another type, and the returned
        // reference is to the stored entry.
        std::string id = record.id;
        return graph.sources.insert_or_assign(id, Source(std::move(record))).first->second;
    }
};

}  // namespace graph_test
