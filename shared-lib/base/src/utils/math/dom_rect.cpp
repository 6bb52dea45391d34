/*
 * Describes how a rectangle maps to JSON, tying each member to the key it has there.
 */
#include "shared_lib/utils/math/dom_rect.hpp"

#include "shared_lib/json/record.hpp"

namespace shared_lib::utils::math {

// The four edges are mapped as values of their own beside the position and size. Nothing here
// derives one from the other or checks that they agree, so code that changes a rectangle must keep
// both sets in step. The spec is built once, on first use, and shared by later callers.
const json::RecordSpec<DomRect>& json_record(std::type_identity<DomRect>) {
    static const json::RecordSpec<DomRect> spec{"DomRect",
                                                {
                                                    json::field<&DomRect::x>("x"),
                                                    json::field<&DomRect::y>("y"),
                                                    json::field<&DomRect::width>("width"),
                                                    json::field<&DomRect::height>("height"),
                                                    json::field<&DomRect::top>("top"),
                                                    json::field<&DomRect::right>("right"),
                                                    json::field<&DomRect::bottom>("bottom"),
                                                    json::field<&DomRect::left>("left"),
                                                }};
    return spec;
}

}  // namespace shared_lib::utils::math
