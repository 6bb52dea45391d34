/*
 * Builds slash-separated node paths in which each id is preceded by '/'. Adding an id returns a
 * new path and leaves the current one unchanged.
 */
#include "shared_lib/studio/node/path.hpp"

namespace shared_lib::studio::node {

NodePath NodePath::root_node(std::string_view node_id) {
    std::string text;
    text.reserve(node_id.size() + 1);
    text.push_back('/');
    text.append(node_id);
    return NodePath(std::move(text));
}

// Appending "b" to "/a" gives "/a/b".
NodePath NodePath::append_node(std::string_view node_id) const {
    std::string text;
    text.reserve(text_.size() + node_id.size() + 1);
    text.append(text_);
    text.push_back('/');
    text.append(node_id);
    return NodePath(std::move(text));
}

// No slash is added after the id because text_ brings its own: "r" before "/a" gives "/r/a".
NodePath NodePath::prepend_node(std::string_view node_id) const {
    std::string text;
    text.reserve(text_.size() + node_id.size() + 1);
    text.push_back('/');
    text.append(node_id);
    text.append(text_);
    return NodePath(std::move(text));
}

}  // namespace shared_lib::studio::node
