/*
 * Gives each sample type a table that describes its JSON form, returned by an overload of
 * json_enum, json_record or json_union chosen through std::type_identity. The union table builds
 * on the record tables of SetName and Banner, while Rebalance carries no data and needs none.
 * Being inline, the functions share one static table across the test programs' source files.
 */
#pragma once

// Small records, enumerations and a tagged union that the kit's tests read
// in every mode.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"

namespace json_samples {

namespace json = shared_lib::json;

enum class Side { Left, Right };
inline const json::EnumSpec<Side>& json_enum(std::type_identity<Side>) {
    static const json::EnumSpec<Side> spec{{Side::Left, "left"}, {Side::Right, "right"}};
    return spec;
}

struct Inner {
    // Required in JSON despite the initial value: `{}` is refused with "missing field `width`".
    std::uint32_t width = 0;
    std::optional<std::string> label;
};
inline const json::RecordSpec<Inner>& json_record(std::type_identity<Inner>) {
    static const json::RecordSpec<Inner> spec{
        "Inner", {json::field<&Inner::width>("width"), json::field<&Inner::label>("label")}};
    return spec;
}

struct SetName {
    std::string id;
    std::string name;
    std::optional<Side> side;
};
inline const json::RecordSpec<SetName>& json_record(std::type_identity<SetName>) {
    static const json::RecordSpec<SetName> spec{
        "SetName",
        {json::field<&SetName::id>("id"), json::field<&SetName::name>("name"), json::field<&SetName::side>("side")}};
    return spec;
}

struct Rebalance {};

struct Banner {
    std::string text;
    int reads = 0;  // not in the JSON: set once the members are read
};
// The function after the fields runs once they have been read successfully, and not after a fault.
inline const json::RecordSpec<Banner>& json_record(std::type_identity<Banner>) {
    static const json::RecordSpec<Banner> spec{
        "Banner", {json::field<&Banner::text>("text")}, [](Banner& banner) { ++banner.reads; }};
    return spec;
}

using Change = std::variant<SetName, Rebalance, Banner>;
// The order of entries gives the variant indexes, setName 0, rebalance 1, banner 2, and the order
// of names in fault messages.
inline const json::UnionSpec<Change>& json_union(std::type_identity<Change>) {
    static const json::UnionSpec<Change> spec{"Change",
                                              {
                                                  json::struct_variant<Change, SetName>("setName", "SetName"),
                                                  json::unit_variant<Change, Rebalance>("rebalance"),
                                                  json::newtype_variant<Change, Banner>("banner"),
                                              }};
    return spec;
}

}  // namespace json_samples
