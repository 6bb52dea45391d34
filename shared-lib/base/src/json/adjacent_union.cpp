/*
 * Recognises a tagged union written either as an object with a tag member and a content member or
 * as a two-element array of tag and content. read_adjacent_tag passes the value to
 * AdjacentReading, which resolves the tag to its index in the layout's list and returns it with
 * the content, still undecoded. AdjacentLayout prepares the keys and the error texts once, so that
 * reads only refer to them.
 */
#include "shared_lib/json/adjacent_union.hpp"

#include <optional>

namespace shared_lib::json {

// The last two texts are built from the members name_ and tags_, since the tags parameter has been
// moved from by then; both members must therefore be declared before them. Three tags give
// "variant index 0 <= i < 3".
AdjacentLayout::AdjacentLayout(std::string_view name, std::vector<std::string_view> tags, std::string_view tag_key,
                               std::string_view content_key)
    : name_(name),
      tags_(std::move(tags)),
      tag_key_(tag_key),
      content_key_(content_key),
      quoted_tag_key_(quoted_key_text(tag_key)),
      quoted_content_key_(quoted_key_text(content_key)),
      expecting_("adjacently tagged enum " + name_),
      index_text_("variant index 0 <= i < " + std::to_string(tags_.size())) {}

struct AdjacentReading {
    static ReadResult<std::size_t> tag_value(const ReadContext& ctx, Value tag, const AdjacentLayout& layout) {
        if (tag.is_string()) {
            // Names are compared exactly, and the position in the list is the result, so the order
            // of the tags is part of the layout's meaning.
            for (std::size_t i = 0; i < layout.tags_.size(); ++i)
                if (layout.tags_[i] == tag.as_string()) return i;
            return std::unexpected(ctx.unknown_variant(tag.as_string(), layout.tags_, tag.end()));
        }
        // A number may stand for the tag only when the context is not direct. With three tags, 2
        // is accepted and 3 is an invalid value; in a direct context either one is a type error.
        if (tag.kind() == Kind::Unsigned && !ctx.direct()) {
            if (tag.as_unsigned() < layout.tags_.size()) return static_cast<std::size_t>(tag.as_unsigned());
            return std::unexpected(ctx.invalid_value(ctx.describe(tag), layout.index_text_, tag.end()));
        }
        return std::unexpected(ctx.invalid_type(tag, "variant identifier"));
    }

    static ReadResult<AdjacentMatch> read(const ReadContext& ctx, Value v, const AdjacentLayout& layout) {
        if (v.is_object()) {
            // The tag is read where it stands; the content is held until the
            // end, whichever comes first.
            std::optional<std::size_t> index;
            std::optional<Value> content;
            // Members with other keys are skipped. A bad tag ends the loop at once, so its error
            // wins over a repeated or missing member further on.
            for (Value member : v.children()) {
                if (member.key() == layout.tag_key_) {
                    if (index) return std::unexpected(ctx.duplicate_field(member.key(), member.key_end()));
                    auto found = tag_value(ctx, member, layout);
                    if (!found) return std::unexpected(std::move(found.error()));
                    index = *found;
                } else if (member.key() == layout.content_key_) {
                    if (content) return std::unexpected(ctx.duplicate_field(member.key(), member.key_end()));
                    content = member;
                }
            }
            // When both members are absent, the missing tag is the one reported.
            if (!index) return std::unexpected(ctx.missing_field(layout.tag_key_, v.end()));
            if (!content) return std::unexpected(ctx.missing_field(layout.content_key_, v.end()));
            return AdjacentMatch{*index, *content};
        }
        if (v.is_array()) {
            // Checked before the iterator is used, as the next lines read two elements without
            // looking for the end.
            if (v.size() < 2) return std::unexpected(ctx.invalid_length(v.size(), layout.expecting_, v.end()));
            auto it = v.children().begin();
            Value first = *it;
            Value second = *++it;
            // The iterator stands on the second element, so one more step yields the first surplus
            // one. This error comes before any complaint about the tag.
            if (v.size() > 2) return std::unexpected(ctx.surplus_elements(v.size(), 2, *++it, v.end()));
            auto index = tag_value(ctx, first, layout);
            if (!index) return std::unexpected(std::move(index.error()));
            return AdjacentMatch{*index, second};
        }
        return std::unexpected(ctx.invalid_type(v, layout.expecting_));
    }
};

ReadResult<AdjacentMatch> read_adjacent_tag(const ReadContext& ctx, Value v, const AdjacentLayout& layout) {
    return AdjacentReading::read(ctx, v, layout);
}

}  // namespace shared_lib::json
