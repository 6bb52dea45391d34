#pragma once

// The chain of node ids by which a walk names a node: "/a/b/c" for node c
// reached through a and b. The graphics engine keys per-node resources by it.

#include <functional>
#include <string>
#include <string_view>

namespace shared_lib::studio::node {

class NodePath {
public:
    NodePath() = default;

    static NodePath root_node(std::string_view node_id);
    NodePath append_node(std::string_view node_id) const;
    NodePath prepend_node(std::string_view node_id) const;

    const std::string& text() const { return text_; }

    bool operator==(const NodePath&) const = default;
    auto operator<=>(const NodePath&) const = default;

private:
    explicit NodePath(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace shared_lib::studio::node

template <>
struct std::hash<shared_lib::studio::node::NodePath> {
    std::size_t operator()(const shared_lib::studio::node::NodePath& p) const noexcept {
        return std::hash<std::string>{}(p.text());
    }
};
