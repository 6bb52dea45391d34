#pragma once

// Unions tagged beside their content: {"type": tag, "data": payload}, or the
// two-element array [tag, payload]. Each alternative is a record of its own
// (a newtype), held as a std::variant in the table's order:
//
//   using Body = std::variant<Joined, Offer>;
//   static const json::AdjacentUnionSpec<Body> spec{"Body", {
//       json::newtype_variant<Body, Joined>("joined"),
//       json::newtype_variant<Body, Offer>("offer"),
//   }};
//
// Reading; of several faults, the first met in this order is reported:
// - an object: members in text order; keys other than the tag and content
//   keys are skipped with their values; a second tag or content key fails
//   with "duplicate field `k`"; then "missing field `type`", then "missing
//   field `data`";
// - an array: exactly two elements ("invalid length k, expected adjacently
//   tagged enum U" for fewer; surplus elements as any positional form);
// - anything else: "invalid type: …, expected adjacently tagged enum U";
// - the tag: a name of the table ("unknown variant `x`, expected one of …"),
//   or, when buffered, a variant index;
// - the payload, always read buffered, as the alternative's record.
// Writing: {"type":"tag","data":{…}}.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared_lib/json/tagged_union.hpp"

namespace shared_lib::json {

class AdjacentLayout {
public:
    AdjacentLayout(std::string_view name, std::vector<std::string_view> tags, std::string_view tag_key,
                   std::string_view content_key);

    std::string_view name() const { return name_; }
    std::span<const std::string_view> tags() const { return tags_; }
    std::string_view tag_key() const { return tag_key_; }
    std::string_view content_key() const { return content_key_; }
    std::string_view quoted_tag_key() const { return quoted_tag_key_; }
    std::string_view quoted_content_key() const { return quoted_content_key_; }

private:
    friend struct AdjacentReading;
    std::string name_;
    std::vector<std::string_view> tags_;
    std::string tag_key_, content_key_, quoted_tag_key_, quoted_content_key_;
    std::string expecting_;   // "adjacently tagged enum U"
    std::string index_text_;  // "variant index 0 <= i < N"
};

struct AdjacentMatch {
    std::size_t index = 0;
    Value content;
};

ReadResult<AdjacentMatch> read_adjacent_tag(const ReadContext& ctx, Value v, const AdjacentLayout& layout);

template <typename V>
class AdjacentUnionSpec : public AdjacentLayout {
public:
    AdjacentUnionSpec(std::string_view name, std::vector<Alternative<V>> alternatives,
                      std::string_view tag_key = "type", std::string_view content_key = "data")
        : AdjacentLayout(name, tags_of(alternatives), tag_key, content_key), alternatives_(std::move(alternatives)) {}

    ReadStatus read(const ReadContext& ctx, Value v, V& out) const {
        auto match = read_adjacent_tag(ctx, v, *this);
        if (!match) return std::unexpected(std::move(match.error()));
        const auto& a = alternatives_[match->index];
        out = a.make();
        return read_record(ctx.buffered(), match->content, a.layout(), a.get(out));
    }

    void write(Writer& w, const V& v) const {
        const auto& a = alternatives_[v.index()];
        w.begin_object();
        w.quoted_key(tag_key(), quoted_tag_key());
        w.string(a.tag);
        w.quoted_key(content_key(), quoted_content_key());
        w.begin_object();
        write_record_members(w, a.layout(), a.get_const(v));
        w.end_object();
        w.end_object();
    }

private:
    static std::vector<std::string_view> tags_of(const std::vector<Alternative<V>>& alternatives) {
        std::vector<std::string_view> tags;
        for (const auto& a : alternatives) tags.push_back(a.tag);
        return tags;
    }

    std::vector<Alternative<V>> alternatives_;
};

}  // namespace shared_lib::json

namespace shared_lib::json {

// The alternative at index `I` of `V`, a record `R`: for unions whose
// variant holds one record type under several tags.
template <typename V, std::size_t I>
Alternative<V> newtype_at(std::string_view tag) {
    using R = std::variant_alternative_t<I, V>;
    Alternative<V> a;
    a.tag = tag;
    a.shape = VariantShape::Newtype;
    a.layout = []() -> const RecordLayout& { return record_spec<R>(); };
    a.make = [] { return V(std::in_place_index<I>); };
    a.get = [](V& v) -> void* { return &std::get<I>(v); };
    a.get_const = [](const V& v) -> const void* { return &std::get<I>(v); };
    return a;
}

}  // namespace shared_lib::json
