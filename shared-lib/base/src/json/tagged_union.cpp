/*
 * Finds which variant a JSON value holds. read_tag takes the tag from an object's member or an
 * array's first element, turns it into an index into the layout's tag list, and returns it with
 * the container and the tag's position. For a variant without content, read_unit_content then
 * checks that match.
 */
#include "shared_lib/json/tagged_union.hpp"

namespace shared_lib::json {

// The class has to declare name_ and tags_ before the texts built from them, since members are
// initialised in declaration order. The count is read from tags_ because the parameter has been
// moved from; three tags give "variant index 0 <= i < 3".
UnionLayout::UnionLayout(std::string_view name, std::string_view tag_key, std::vector<std::string_view> tags)
    : name_(name),
      tag_key_(tag_key),
      quoted_tag_key_(quoted_key_text(tag_key)),
      tags_(std::move(tags)),
      expecting_("internally tagged enum " + name_),
      index_text_("variant index 0 <= i < " + std::to_string(tags_.size())) {}

std::optional<std::size_t> UnionLayout::index_of(std::string_view tag) const {
    for (std::size_t i = 0; i < tags_.size(); ++i)
        if (tags_[i] == tag) return i;
    return std::nullopt;
}

struct UnionReading {
    static ReadResult<std::size_t> tag_value(const ReadContext& ctx, Value tag, const UnionLayout& layout) {
        if (tag.is_string()) {
            if (auto index = layout.index_of(tag.as_string())) return *index;
            return std::unexpected(ctx.unknown_variant(tag.as_string(), layout.tags_, tag.end()));
        }
        // A number is taken as an index only when ctx.direct() is false: with three tags, 2 is
        // accepted and 3 is an invalid value.
        if (tag.kind() == Kind::Unsigned && !ctx.direct()) {
            if (tag.as_unsigned() < layout.tags_.size()) return static_cast<std::size_t>(tag.as_unsigned());
            return std::unexpected(ctx.invalid_value(ctx.describe(tag), layout.index_text_, tag.end()));
        }
        return std::unexpected(ctx.invalid_type(tag, "variant identifier"));
    }
};

ReadResult<TagMatch> read_tag(const ReadContext& ctx, Value v, const UnionLayout& layout) {
    if (v.is_object()) {
        std::optional<TagMatch> found;
        // The walk goes on after a match so that a second tag member is reported as a duplicate.
        for (Value member : v.children()) {
            if (member.key() != layout.tag_key()) continue;
            if (found) return std::unexpected(ctx.duplicate_field(layout.tag_key(), member.key_end()));
            auto index = UnionReading::tag_value(ctx, member, layout);
            if (!index) return std::unexpected(std::move(index.error()));
            found = TagMatch{*index, v, member.index()};
        }
        if (!found) return std::unexpected(ctx.missing_field(layout.tag_key(), v.end()));
        return *found;
    }
    if (v.is_array()) {
        if (v.size() == 0) return std::unexpected(ctx.missing_field(layout.tag_key(), v.end()));
        Value first = *v.children().begin();
        auto index = UnionReading::tag_value(ctx, first, layout);
        if (!index) return std::unexpected(std::move(index.error()));
        return TagMatch{*index, v, first.index()};
    }
    return std::unexpected(ctx.invalid_type(v, layout.expecting()));
}

ReadStatus read_unit_content(const ReadContext& ctx, const TagMatch& match) {
    // The first element is the tag, so an array of one is complete and a longer one is refused at
    // its second element. Objects pass with whatever other members they have.
    if (match.container.is_array() && match.container.size() > 1) {
        auto after_tag = match.container.children().begin();
        ++after_tag;
        return std::unexpected(ctx.surplus_elements(match.container.size() - 1, 0, *after_tag, match.container.end()));
    }
    return {};
}

}  // namespace shared_lib::json
