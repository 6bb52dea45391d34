// The node walk against a plain reference walk over random graphs: the
// reference gathers and sorts every parent's children afresh, recomputes each
// node's matrix and path and guards cycles by id, as the walk once did. Edits
// between walks prove that the graph's kept index follows every edit.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <thread>

#include "graph_fixture.hpp"
#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/graph/render_walk.hpp"

namespace {

using namespace graph_test;
using graph::IterAccumulator;
using graph::NoExt;
using node::Mat4;

// One step of a walk in comparable form. The numbers are kept as bit patterns, so equality demands
// the same rounding and also tells 0 from -0, which a float comparison would not.
struct Visit {
    std::string node_id;
    std::string source_id;
    std::string path;
    std::vector<std::uint32_t> bits;  // transform, then x, y, scale x and y, width, height, rotation

    bool operator==(const Visit&) const = default;
};

// Gives 16 matrix words, column by column, then 7 scalars. Both walks go through this function, so
// the layout matches on either side.
std::vector<std::uint32_t> bits_of(const IterAccumulator<NoExt>& a) {
    std::vector<std::uint32_t> out;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) out.push_back(std::bit_cast<std::uint32_t>(a.transform[c][r]));
    for (float v : {a.x, a.y, a.scale_x, a.scale_y, a.width, a.height, a.rotation})
        out.push_back(std::bit_cast<std::uint32_t>(v));
    return out;
}

struct Outcome {
    std::vector<Visit> visits;
    bool cycle = false;

    bool operator==(const Outcome&) const = default;
};

// The reference: children gathered from both maps on every visit, stable-sorted
// by the parent's order, matrices and paths built for every child.
class ReferenceWalk {
public:
    explicit ReferenceWalk(const SourceGraph& g) : g_(g) {}

    // Meant for one call per object: the result is moved out of out_, which is why callers build a
    // new ReferenceWalk each time.
    Outcome from_source(const std::string& root) {
        root_ = root;
        // The root has no node of its own, so its source is passed as null and looked up later.
        // Its id is kept in root_ to catch cycles, as the ancestor list starts empty.
        visit_children(root, nullptr, IterAccumulator<NoExt>{}, "", {});
        return std::move(out_);
    }

    Outcome from_node(const std::string& node_id) {
        const Node* n = g_.node_opt(node_id);
        if (!n) return {};
        const Source* s = g_.source_opt(n->source_id);
        if (!s) return {};
        // The start node is visited with a default accumulator, not with its own transform. root_
        // stays empty here, so only the ancestor list detects cycles.
        visit(*n, *s, IterAccumulator<NoExt>{}, "/" + node_id, {});
        return std::move(out_);
    }

private:
    struct Child {
        const Node* node;
        const Source* source;
        IterAccumulator<NoExt> acc;
    };

    // Takes the ancestors by value: each branch adds to its own copy, so two siblings showing the
    // same source are not mistaken for a cycle.
    void visit(const Node& n, const Source& s, const IterAccumulator<NoExt>& acc, const std::string& path,
               std::vector<std::string> ancestors) {
        // Recorded before the cycle test, so the node that closes a cycle is listed once but not
        // entered. In a walk from "scene0", a node showing "scene0" appears in the visits and sets
        // the flag, and its children are not walked again.
        out_.visits.push_back(Visit{n.id, n.source_id, path, bits_of(acc)});
        const bool on_path = (!root_.empty() && n.source_id == root_) ||
                             std::find(ancestors.begin(), ancestors.end(), n.source_id) != ancestors.end();
        if (on_path) {
            out_.cycle = true;
            return;
        }
        ancestors.push_back(n.source_id);
        visit_children(n.source_id, &s, acc, path, ancestors);
    }

    void visit_children(const std::string& parent_id, const Source* parent, const IterAccumulator<NoExt>& parent_acc,
                        const std::string& parent_path, const std::vector<std::string>& ancestors) {
        std::vector<Child> children;
        auto gather = [&](const std::string& key, const Node& entry) {
            // The parent is read from the entry at hand, but the node used below comes from the
            // lookup, which prefers the persisted one. An id held in both maps under different
            // parents is therefore listed under both, with the persisted node's data each time.
            if (entry.parent_source_id != parent_id) return;
            const Node* n = g_.node_opt(key);
            if (!n) return;
            const Source* s = g_.source_opt(n->source_id);
            if (!s) return;
            // A node without graphics keeps this default and is still walked. One with graphics is
            // dropped when its source has no size, since its matrix cannot be built.
            IterAccumulator<NoExt> acc;
            if (n->graphics) {
                auto size = s->size();
                if (!size) return;
                const auto& gr = *n->graphics;
                acc.transform = gr.transform(size->first, size->second);
                acc.x = gr.x;
                acc.y = gr.y;
                acc.scale_x = gr.scale_x;
                acc.scale_y = gr.scale_y;
                acc.rotation = gr.rotation;
                acc.width = static_cast<float>(size->first);
                acc.height = static_cast<float>(size->second);
            }
            children.push_back(Child{n, s, acc});
        };
        // Persisted entries come before run-time ones. The stable sort keeps this sequence among
        // equal orders, so swapping the two loops would change the expected result for ties.
        for (const auto& [k, n] : g_.nodes) gather(k, n);
        for (const auto& [k, n] : g_.dynamic_nodes) gather(k, n);
        if (!parent) parent = g_.source_opt(parent_id);
        // An unknown root ends here without a visit, which gives the empty outcome expected for
        // "missing".
        if (!parent) return;
        const auto order = graph::child_order_for(*parent);
        std::stable_sort(children.begin(), children.end(), [order](const Child& a, const Child& b) {
            return order(*a.node, *a.source, *b.node, *b.source);
        });
        for (auto& c : children) {
            // Only the matrix builds up along the path, parent on the left. Position, scale, size
            // and rotation in the accumulator remain the node's own.
            c.acc.transform = parent_acc.transform * c.acc.transform;
            visit(*c.node, *c.source, c.acc, parent_path + "/" + c.node->id, ancestors);
        }
    }

    const SourceGraph& g_;
    std::string root_;
    Outcome out_;
};

template <typename Walk>
Outcome outcome_of(Walk walk) {
    Outcome o;
    for (auto& item : walk)
        o.visits.push_back(Visit{item.node->id, item.node->source_id, item.path().text(), bits_of(item.accumulator)});
    // The flag is read after the loop because it is known only once the walk has run to its end.
    o.cycle = walk.cycle_detected();
    return o;
}

// The old layout count: every node entry of the graph scanned.
source::Layout reference_layout(const SourceGraph& g, const source::LayoutSource& layout) {
    std::uint64_t cameras = 0;
    std::uint64_t media = 0;
    g.for_each_node_entry([&](const std::string&, const Node& n) {
        if (n.parent_source_id != layout.id) return;
        const Source* s = g.source_opt(n.source_id);
        if (!s || !n.active || !n.graphics) return;
        if (const auto* d = s->as<source::DevicesSource>()) {
            // A device source without video counts as nothing: it has already taken this branch,
            // so it cannot fall through to the media count.
            if (d->video) ++cameras;
        } else if (s->kind() == source::SourceKind::File || s->kind() == source::SourceKind::Screen) {
            ++media;
        }
    });
    return source::Layout::from_counts(layout.name, layout.width, layout.height, cameras, media);
}

// The slots a layout hands to a run of cameras, then to a run of files.
std::vector<std::optional<source::LayoutSlot>> slots_of(source::Layout layout) {
    source::DevicesSource cam;
    cam.video = video(1280, 720);
    const Source camera(cam);
    source::FileSource f;
    f.video = video(1280, 720);
    const Source file(f);
    std::vector<std::optional<source::LayoutSlot>> out;
    for (int i = 0; i < 8; ++i) out.push_back(layout.pop_slot(camera));
    for (int i = 0; i < 8; ++i) out.push_back(layout.pop_slot(file));
    return out;
}

// A random studio: scenes, groups and layouts holding each other (cycles
// included), media, cameras without video, nodes without graphics or with a
// missing source, run-time nodes (one shadowing a persisted id), few sort
// orders so that ties are common.
class RandomStudio {
public:
    explicit RandomStudio(std::uint32_t seed) : rng_(seed) {
        const int scenes = pick(1, 3);
        for (int i = 0; i < scenes; ++i) containers_.push_back(f.scene("scene" + std::to_string(i)).id());
        // The bound is drawn again before each round, so there are at most three groups and small
        // numbers are the more likely ones. The layouts below work the same way, with at most two.
        for (int i = 0; i < pick(0, 3); ++i)
            containers_.push_back(f.group("group" + std::to_string(i), pick(1, 900), pick(1, 900)).id());
        for (int i = 0; i < pick(0, 2); ++i)
            containers_.push_back(
                f.layout("layout" + std::to_string(i), static_cast<source::LayoutName>(pick(0, 12))).id());
        leaves_.push_back(f.camera("cam", 1280, 720).id());
        auto& dark = f.camera("cam-dark");
        std::get<source::DevicesSource>(dark.variant()).video.reset();
        leaves_.push_back(dark.id());
        leaves_.push_back(f.file("file", 640, 360).id());
        leaves_.push_back(f.screen("screen", 1280, 800).id());
        leaves_.push_back(f.image("image", 300, 200).id());
        leaves_.push_back(f.shape("shape").id());
        leaves_.push_back(f.text("text").id());
        const int nodes = pick(5, 40);
        for (int i = 0; i < nodes; ++i) add_node("n" + std::to_string(i));
        // "n1" is found here only if it was not made a run-time node. In about half of those
        // graphs a run-time twin is added under a container drawn anew, so one id can turn up
        // below two parents.
        if (auto it = f.graph.nodes.find("n1"); it != f.graph.nodes.end() && pick(0, 1) == 0) {
            Node shadow = it->second;
            shadow.parent_source_id = any_container();
            f.graph.dynamic_nodes.insert_or_assign("n1", std::move(shadow));
        }
    }

    std::string any_source() {
        // One draw in twenty names a source that does not exist. Of the rest, a third are
        // containers, which is what nests them and creates cycles.
        if (pick(0, 19) == 0) return "missing";
        return pick(0, 2) == 0 ? containers_[pick(0, containers_.size() - 1)] : leaves_[pick(0, leaves_.size() - 1)];
    }
    std::string any_container() { return containers_[pick(0, containers_.size() - 1)]; }
    std::vector<std::string> node_ids() const {
        std::vector<std::string> ids;
        f.graph.for_each_node_entry([&](const std::string& k, const Node&) { ids.push_back(k); });
        // Sorted because edit() picks by index: the choice then depends on the seed and not on the
        // order of the maps.
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    const std::vector<std::string>& containers() const { return containers_; }

    void add_node(const std::string& id) {
        auto spec = f.place(id, any_source());
        // Five possible orders for up to 40 nodes.
        spec.in(any_container()).order(pick(0, 4));
        if (pick(0, 5) == 0) {
            spec.without_graphics();
        } else {
            spec.at(coord(), coord()).scale(scale(), scale()).rotate(static_cast<float>(pick(-180, 180)) * 0.7f);
            if (pick(0, 3) == 0) spec.crop(node::RectCrop{0.1f, 0.2f, 0.5f, 0.7f});
        }
        if (pick(0, 4) == 0) spec.inactive();
        if (pick(0, 4) == 0) spec.dynamic();
    }

    // One edit through the graph's setters or straight through its maps.
    void edit() {
        // The list is read again for every edit, so the chosen id exists and the unchecked
        // dereferences below are valid.
        const auto ids = node_ids();
        if (ids.empty()) {
            add_node("late" + std::to_string(next_++));
            return;
        }
        const std::string id = ids[pick(0, ids.size() - 1)];
        auto& g = f.graph;
        switch (pick(0, 11)) {
            // Results are dropped because a refused edit is fine here: a node without graphics,
            // for example, rejects it, and the walks must still agree.
            case 0: (void)g.set_node_position(id, "k", coord(), coord()); break;
            case 1: (void)g.set_node_transform(id, "k", coord(), coord(), scale(), scale(), 33.0f); break;
            case 2: (void)g.set_node_scale(id, "k", coord(), coord(), scale(), scale()); break;
            case 3: (void)g.set_node_crop(id, "k", node::RectCrop{0.0f, 0.25f, 0.75f, 0.5f}); break;
            case 4: (void)g.set_node_active(id, "k", pick(0, 1) == 1); break;
            // This and the next case write through the pointer from node_mut, after the call has
            // returned. The index must take account of such late writes to the order and the
            // parent.
            case 5: (*g.node_mut(id))->sort_order = pick(0, 4); break;
            case 6: (*g.node_mut(id))->parent_source_id = any_container(); break;
            case 7: (void)g.remove_node_subgraph(id, {}); break;
            case 8: add_node("late" + std::to_string(next_++)); break;
            // No node is named here, yet nodes that show "cam" can get other matrices through the
            // new source size.
            case 9: (void)g.set_video_source_size("cam", "k", pick(1, 3000), pick(1, 3000)); break;
            case 10:
                // A write straight into the public map, with no setter involved. It applies to
                // persisted nodes only.
                if (auto it = g.nodes.find(id); it != g.nodes.end()) it->second.graphics.reset();
                break;
            default: {
                auto n = *g.node(id);
                // The copy is needed because n points into the graph. Storing it creates a
                // persisted entry, so a run-time node of the same id becomes shadowed from then
                // on.
                Node copy = *n;
                copy.source_id = any_source();
                g.upsert_node(std::move(copy));
                break;
            }
        }
    }

    GraphFixture f;

private:
    // Both ends are included.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // Lets callers pass size() - 1. The list must not be empty, or the subtraction would wrap
    // around. At least one scene, the fixed leaves and the check in edit() see to that.
    int pick(int lo, std::size_t hi) { return pick(lo, static_cast<int>(hi)); }
    float coord() { return static_cast<float>(pick(-2000, 2000)) * 0.37f; }
    // Covers about -3.25 to 3.35 and never hits 0, as no whole multiple of 0.11 equals -0.05.
    // Negative values give mirrored nodes.
    float scale() { return static_cast<float>(pick(-30, 30)) * 0.11f + 0.05f; }

    std::mt19937 rng_;
    std::vector<std::string> containers_;
    std::vector<std::string> leaves_;
    int next_ = 0;
};

// Compares walks from each container, from an id that does not exist and from each node. For
// layouts it also compares the slots handed out, which depend on the counts of cameras and media
// below them.
void expect_same_walks(RandomStudio& studio, const std::string& where) {
    const SourceGraph& g = studio.f.graph;
    for (const auto& root : studio.containers()) {
        EXPECT_EQ(outcome_of(graph::iterate_from_source(g, root)), ReferenceWalk(g).from_source(root))
            << where << " from " << root;
        const Source* s = g.source_opt(root);
        if (const auto* layout = s ? s->as<source::LayoutSource>() : nullptr) {
            EXPECT_EQ(slots_of(graph::layout_for(g, *layout)), slots_of(reference_layout(g, *layout))) << where;
        }
    }
    EXPECT_EQ(outcome_of(graph::iterate_from_source(g, "missing")), ReferenceWalk(g).from_source("missing")) << where;
    for (const auto& id : studio.node_ids())
        EXPECT_EQ(outcome_of(graph::NodeIter<SourceGraph>::from_node(g, id)), ReferenceWalk(g).from_node(id))
            << where << " from node " << id;
}

TEST(NodeWalkOracle, RandomGraphsWalkAsTheReferenceDoesBeforeAndAfterEdits) {
    bool met_cycle = false;
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        // The seed fixes the studio and its edits, so a failure message naming seed and edit is
        // enough to replay it.
        RandomStudio studio(seed);
        expect_same_walks(studio, "seed " + std::to_string(seed));
        for (int e = 0; e < 12; ++e) {
            studio.edit();
            expect_same_walks(studio, "seed " + std::to_string(seed) + " edit " + std::to_string(e));
            for (const auto& root : studio.containers())
                met_cycle = met_cycle || ReferenceWalk(studio.f.graph).from_source(root).cycle;
        }
        // Stops after the first seed that fails, which keeps one fault from flooding the output.
        if (HasFailure()) break;
    }
    EXPECT_TRUE(met_cycle);  // the table reaches the cycle guard
}

// A copied graph walks as the original, and an edit of the copy leaves the
// original's walk as it was.
TEST(NodeWalkOracle, CopiesKeepTheirOwnIndex) {
    RandomStudio studio(7);
    // Walking before the copy is made means that the original's index is already in use when it is
    // copied.
    const auto before = outcome_of(graph::iterate_from_source(studio.f.graph, "scene0"));
    SourceGraph copy = studio.f.graph;
    EXPECT_EQ(outcome_of(graph::iterate_from_source(copy, "scene0")), before);
    // Moves each node that has graphics to (1, 2) in the copy alone. Nodes without graphics
    // refuse, which does not matter here.
    for (const auto& id : studio.node_ids()) (void)copy.set_node_position(id, "k", 1.0f, 2.0f);
    EXPECT_EQ(outcome_of(graph::iterate_from_source(copy, "scene0")), ReferenceWalk(copy).from_source("scene0"));
    EXPECT_EQ(outcome_of(graph::iterate_from_source(studio.f.graph, "scene0")), before);
}

// Readers under a shared lock walk at once right after an edit: one of them
// rebuilds the index while the others wait for it.
TEST(NodeWalkOracle, ConcurrentReadersAfterAnEditSeeOneIndex) {
    RandomStudio studio(11);
    for (int round = 0; round < 20; ++round) {
        studio.edit();
        const SourceGraph& g = studio.f.graph;
        std::vector<Outcome> expected;
        // The reference goes through the maps and does not call iterate_from_source, so the first
        // such walk after the edit is made by the reader threads, where the rebuild can be
        // contended.
        for (const auto& root : studio.containers()) expected.push_back(ReferenceWalk(g).from_source(root));
        // All four slots exist before the first thread starts, and each thread writes only to its
        // own, so the results need no lock.
        std::vector<std::vector<Outcome>> seen(4);
        std::vector<std::thread> readers;
        for (auto& out : seen)
            readers.emplace_back([&] {
                for (const auto& root : studio.containers())
                    out.push_back(outcome_of(graph::iterate_from_source(g, root)));
            });
        // Joining first makes the results complete and visible to this thread, and it ends all
        // reading before the next round edits the graph.
        for (auto& t : readers) t.join();
        for (const auto& out : seen) EXPECT_EQ(out, expected) << "round " << round;
    }
}

}  // namespace
