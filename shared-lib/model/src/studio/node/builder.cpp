/*
 * Builds a node for a given source: from_source fills in identity, name, order and parent, and
 * with_graphics can then attach the visual data. The node's name is worked out from the kind of
 * source.
 */
#include "shared_lib/studio/node/builder.hpp"

#include "shared_lib/studio/source/source.hpp"
#include "shared_lib/utils/rand.hpp"

namespace shared_lib::studio::node {

namespace {

// Indexed by the numeric value of a layout source's name, so the order must match that enum and a
// new value needs an entry here.
constexpr std::array<std::string_view, 13> kLayoutNodeNames{
    "solo",       "soloMargin",  "group",         "cropped",        "cinema", "newsLeft", "newsRight",
    "screenLeft", "screenRight", "spotlightLeft", "spotlightRight", "pipTop", "pipBottom"};

std::string node_name(const source::Source& s) {
    using source::SourceKind;
    switch (s.kind()) {
        case SourceKind::Banner: return "Banner";
        case SourceKind::Comment: return "Comment";
        case SourceKind::Layout:
            return std::string(kLayoutNodeNames[static_cast<std::size_t>(s.as<source::LayoutSource>()->name)]);
        default:
            // Other kinds use their own name member if it converts to a string; types without one
            // give an empty name.
            return std::visit(
                [](const auto& r) -> std::string {
                    if constexpr (requires {
                                      { r.name } -> std::convertible_to<std::string>;
                                  })
                        return r.name;
                    else
                        return {};
                },
                s.variant());
    }
}

}  // namespace

NodeBuilder NodeBuilder::from_source(const source::Source& source, std::string parent_source_id,
                                     std::uint32_t sort_order) {
    NodeBuilder b;
    // The id is derived from the source id, while the key is drawn separately, so neither can be
    // computed from the other.
    b.node_.id = Node::random_id(source.id());
    b.node_.key = utils::rand::random_id();
    b.node_.name = node_name(source);
    b.node_.active = true;
    b.node_.sort_order = sort_order;
    b.node_.source_id = source.id();
    b.node_.parent_source_id = std::move(parent_source_id);
    return b;
}

// Replaces graphics set by an earlier call and returns the same builder for chaining.
NodeBuilder& NodeBuilder::with_graphics(GraphicsNodeData graphics) {
    node_.graphics = std::move(graphics);
    return *this;
}

}  // namespace shared_lib::studio::node
