/*
 * Turns a JSON value into the index of an enum variant within the caller's list of names. A string
 * is looked up as it stands, while an object gives the name as its key and must carry an empty
 * payload. The context's mode decides which forms are accepted, and the order of the checks
 * decides which error a malformed value gets.
 */
#include "shared_lib/json/enumeration.hpp"

namespace shared_lib::json {

namespace {

// The comparison is exact, case included, and a name listed twice resolves to its lower index.
ReadResult<std::size_t> find_name(const ReadContext& ctx, std::string_view name,
                                  std::span<const std::string_view> names, Position at) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::unexpected(ctx.unknown_variant(name, names, at));
}

}  // namespace

ReadResult<std::size_t> read_enum_index(const ReadContext& ctx, Value v, std::span<const std::string_view> names,
                                        EnumOptions options) {
    if (v.is_string()) return find_name(ctx, v.as_string(), names, v.end());
    const bool buffered = ctx.mode() == Mode::Buffered;
    // With three names, 2 is returned as the index and 3 is rejected.
    if (options.index_when_buffered && buffered && v.kind() == Kind::Unsigned) {
        if (v.as_unsigned() < names.size()) return static_cast<std::size_t>(v.as_unsigned());
        return std::unexpected(ctx.invalid_value("integer `" + std::to_string(v.as_unsigned()) + "`",
                                                 "variant index 0 <= i < " + std::to_string(names.size()),
                                                 ctx.at_value(v)));
    }
    if (!v.is_object()) {
        if (ctx.direct()) return std::unexpected(ctx.syntax("expected value", v.start()));
        return std::unexpected(ctx.invalid_type(v, "string or map"));
    }
    if (!ctx.direct() && v.size() != 1)
        return std::unexpected(ctx.invalid_value("map", "map with a single key", v.end()));
    // Direct reading meets the name, then its value, and fails where it
    // expected the key of an empty object or the brace after the first member.
    if (v.size() == 0) return std::unexpected(ctx.syntax("expected value", v.end()));
    Value member = *v.children().begin();
    auto index = find_name(ctx, member.key(), names, member.key_end());
    if (!index) return index;
    // Buffered input accepts an empty object as payload as well as null.
    bool unit = member.is_null() || (buffered && member.is_object() && member.size() == 0);
    if (!unit) return std::unexpected(ctx.invalid_type(member, "unit"));
    // Checked last, so an unknown name or a bad payload in the first member is reported ahead of
    // the extra member.
    if (v.size() > 1) return std::unexpected(ctx.syntax("expected value", member.end()));
    return index;
}

}  // namespace shared_lib::json
