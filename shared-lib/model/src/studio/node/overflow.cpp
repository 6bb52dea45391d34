/*
 * Maps the overflow setting to its two spellings: capitalised for debug output, lower case for
 * JSON.
 */
#include "shared_lib/studio/node/overflow.hpp"

#include "shared_lib/json/enumeration.hpp"

namespace shared_lib::studio::node {

debug::DebugForm debug_form_of(NodeOverflow v) {
    // Any value other than Visible prints as Hidden, so a new enumerator needs its own case here.
    return debug::DebugForm::atom(v == NodeOverflow::Visible ? "Visible" : "Hidden");
}

const json::EnumSpec<NodeOverflow>& json_enum(std::type_identity<NodeOverflow>) {
    static const json::EnumSpec<NodeOverflow> spec{
        {NodeOverflow::Visible, "visible"},
        {NodeOverflow::Hidden, "hidden"},
    };
    return spec;
}

}  // namespace shared_lib::studio::node
