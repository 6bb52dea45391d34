/*
 * Gives a node its ids, its debug text and its JSON. One record spec lists the JSON members. The
 * text form is written from that spec, and the generic value is made by parsing that text again,
 * so both outputs share the same member names.
 */
#include "shared_lib/studio/node/node.hpp"

#include <nlohmann/json.hpp>

#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/utils/rand.hpp"

namespace shared_lib::studio::node {

using debug::DebugForm;

namespace {

// Counted in bytes, not characters, so random_id may have to step back from this point.
constexpr std::size_t kPrefixBytes = 10;

// In UTF-8, every byte of a character after its first has the top bits 10.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// The id starts with up to ten bytes of source_id, so its origin stays readable. An empty
// source_id gives just '_' and random text.
std::string Node::random_id(std::string_view source_id) {
    std::size_t cut = std::min(source_id.size(), kPrefixBytes);
    // Never split a multi-byte character: cut before the one the tenth byte falls in.
    while (cut > 0 && cut < source_id.size() && is_continuation_byte(source_id[cut])) --cut;
    // Must hold at least cut + 1 characters, since substr throws when it starts past the end.
    const std::string tail = utils::rand::random_id();
    std::string id;
    id.reserve(utils::rand::kIdLength);
    id.append(source_id.substr(0, cut));
    id.push_back('_');
    // Dropping cut + 1 characters makes up for the prefix and '_', so the result is as long as the
    // tail: with cut 10, eleven go.
    id.append(std::string_view(tail).substr(cut + 1));
    return id;
}

DebugForm Node::debug_form() const {
    auto f = DebugForm::record("Node");
    f.field("id", DebugForm::str(id));
    f.field("key", DebugForm::str(key));
    f.field("name", DebugForm::str(name));
    f.field("active", DebugForm::boolean(active));
    f.field("sort_order", DebugForm::unsigned_integer(sort_order));
    f.field("source_id", DebugForm::str(source_id));
    f.field("parent_source_id", DebugForm::str(parent_source_id));
    f.field("graphics", debug::optional(graphics, [](const auto& g) { return g.debug_form(); }));
    return f;
}

// The static is built on the first call and lives until exit, so the returned reference stays
// valid.
const json::RecordSpec<Node>& json_record(std::type_identity<Node>) {
    static const json::RecordSpec<Node> spec{"Node",
                                             {
                                                 json::field<&Node::id>("id"),
                                                 json::field<&Node::key>("key"),
                                                 json::field<&Node::name>("name"),
                                                 json::field<&Node::active>("active"),
                                                 json::field<&Node::sort_order>("sortOrder"),
                                                 json::field<&Node::source_id>("sourceId"),
                                                 json::field<&Node::parent_source_id>("parentSourceId"),
                                                 json::field<&Node::graphics>("graphics"),
                                             }};
    return spec;
}

std::string to_json_text(const Node& node) {
    std::string out;
    json::Writer w(out, json::NonFinite::WriteNull);
    json::write(w, node);
    return out;
}

namespace {

// Every float of a node is an f32: its shortest text reads back as the same
// f32, which is then widened.
void widen_floats(nlohmann::json& v) {
    if (v.is_number_float()) {
        // For example, 0.1 becomes 0.10000000149011612, the exact value of the f32. Integers don't
        // reach this branch.
        v = static_cast<double>(static_cast<float>(v.get<double>()));
    } else if (v.is_structured()) {
        for (auto& child : v) widen_floats(child);
    }
}

}  // namespace

// Takes the route through text so that the spec remains the one list of members.
nlohmann::json to_json_value(const Node& node) {
    auto doc = json::Document::parse(to_json_text(node));
    // The writer's own output always parses.
    nlohmann::json value = json::to_generic(doc->root());
    widen_floats(value);
    return value;
}

}  // namespace shared_lib::studio::node
