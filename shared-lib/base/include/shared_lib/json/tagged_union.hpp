#pragma once

// Unions tagged by a member ("type"), held as a std::variant and described by
// a table of alternatives in the variant's order:
//
//   using Change = std::variant<SetName, Rebalance, Banner>;
//   const json::UnionSpec<Change>& json_union(std::type_identity<Change>) {
//       static const json::UnionSpec<Change> spec{"Change", {
//           json::struct_variant<Change, SetName>("setName", "SetName"),   // fields beside the tag
//           json::unit_variant<Change, Rebalance>("rebalance"),           // no fields
//           json::newtype_variant<Change, Banner>("banner"),              // a record of its own
//       }};
//       return spec;
//   }
//
// Reading; of several faults, the first met in this order is reported:
// - an object: members in text order; the tag member is read where it stands
//   ("duplicate field `type`" at a second one); every other member is held;
//   after the last, "missing field `type`" when there was none;
// - an array: the first element is the tag ("missing field `type`" when
//   empty), the rest are held;
// - anything else: "invalid type: …, expected internally tagged enum U";
// - the tag: a string naming an alternative ("unknown variant `x`, expected
//   one of …" listing every tag in table order); when buffered also an
//   unsigned index ("invalid value: integer `N`, expected variant index
//   0 <= i < N" past the end); anything else "invalid type: …, expected
//   variant identifier";
// - then the held members or elements, always read buffered (no positions):
//   a struct variant's fields (length text "struct variant U::V with N
//   elements"), a newtype's record (its own length text), or for a unit
//   variant nothing (held members ignored; held elements fail with "invalid
//   length k, expected 0 elements in sequence").
// Writing: {"type":"tag", then the alternative's members in table order}.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "shared_lib/json/record.hpp"

namespace shared_lib::json {

enum class VariantShape : std::uint8_t { Struct, Newtype, Unit };

// The type-independent part of a union table.
class UnionLayout {
public:
    UnionLayout(std::string_view name, std::string_view tag_key, std::vector<std::string_view> tags);

    std::string_view name() const { return name_; }
    std::string_view tag_key() const { return tag_key_; }
    // `"type":`, made once for the writer.
    std::string_view quoted_tag_key() const { return quoted_tag_key_; }
    std::span<const std::string_view> tags() const { return tags_; }
    // The alternative whose tag is exactly `tag`.
    std::optional<std::size_t> index_of(std::string_view tag) const;
    // "internally tagged enum U"
    const std::string& expecting() const { return expecting_; }

private:
    std::string name_;
    std::string tag_key_;
    std::string quoted_tag_key_;
    std::vector<std::string_view> tags_;
    std::string expecting_;
    std::string index_text_;  // "variant index 0 <= i < N"
    friend struct UnionReading;
};

// Where a union's tag was found: the alternative, and the content it holds
// (the container, with the tag member or first element to pass over).
struct TagMatch {
    std::size_t index = 0;
    Value container;
    std::uint32_t tag = 0;
};

ReadResult<TagMatch> read_tag(const ReadContext& ctx, Value v, const UnionLayout& layout);
// The content of a unit variant: held members are ignored, held elements refused.
ReadStatus read_unit_content(const ReadContext& ctx, const TagMatch& match);

template <typename V>
struct Alternative {
    std::string_view tag;
    std::string_view variant_name;  // struct variants: "SetName" in "struct variant U::SetName"
    VariantShape shape = VariantShape::Unit;
    const RecordLayout& (*layout)() = nullptr;  // struct and newtype variants
    V (*make)() = nullptr;                      // a default value of the alternative
    void* (*get)(V&) = nullptr;                 // the alternative inside the variant
    const void* (*get_const)(const V&) = nullptr;
};

namespace detail {
template <typename V, typename R>
Alternative<V> alternative(std::string_view tag, std::string_view variant_name, VariantShape shape) {
    Alternative<V> a;
    a.tag = tag;
    a.variant_name = variant_name;
    a.shape = shape;
    if constexpr (Record<R>) a.layout = []() -> const RecordLayout& { return record_spec<R>(); };
    a.make = [] { return V(std::in_place_type<R>); };
    a.get = [](V& v) -> void* { return &std::get<R>(v); };
    a.get_const = [](const V& v) -> const void* { return &std::get<R>(v); };
    return a;
}
}  // namespace detail

template <typename V, Record R>
Alternative<V> struct_variant(std::string_view tag, std::string_view variant_name) {
    return detail::alternative<V, R>(tag, variant_name, VariantShape::Struct);
}

template <typename V, Record R>
Alternative<V> newtype_variant(std::string_view tag) {
    return detail::alternative<V, R>(tag, {}, VariantShape::Newtype);
}

template <typename V, typename R>
Alternative<V> unit_variant(std::string_view tag) {
    return detail::alternative<V, R>(tag, {}, VariantShape::Unit);
}

template <typename V>
class UnionSpec : public UnionLayout {
public:
    UnionSpec(std::string_view name, std::vector<Alternative<V>> alternatives, std::string_view tag_key = "type")
        : UnionLayout(name, tag_key, tags_of(alternatives)), alternatives_(std::move(alternatives)) {
        // The table is indexed by the variant's index.
        assert(alternatives_.size() == std::variant_size_v<V>);
        for (std::size_t i = 0; i < alternatives_.size(); ++i) assert(alternatives_[i].make().index() == i);
        for (const auto& a : alternatives_) {
            if (a.shape == VariantShape::Struct)
                length_texts_.push_back(
                    with_elements("struct variant " + std::string(name) + "::" + std::string(a.variant_name),
                                  a.layout().read_count()));
            else if (a.shape == VariantShape::Newtype)
                length_texts_.push_back(a.layout().length_text());
            else
                length_texts_.emplace_back();
        }
    }

    ReadStatus read(const ReadContext& ctx, Value v, V& out) const {
        auto match = read_tag(ctx, v, *this);
        if (!match) return std::unexpected(std::move(match.error()));
        const auto& a = alternatives_[match->index];
        const ReadContext content = ctx.buffered();
        out = a.make();
        if (a.shape == VariantShape::Unit) return read_unit_content(content, *match);
        return read_record_content(content, match->container, match->tag, a.layout(), length_texts_[match->index],
                                   a.get(out));
    }

    void write(Writer& w, const V& v) const {
        const auto& a = alternatives_[v.index()];
        w.begin_object();
        w.quoted_key(tag_key(), quoted_tag_key());
        w.string(a.tag);
        if (a.shape != VariantShape::Unit) write_record_members(w, a.layout(), a.get_const(v));
        w.end_object();
    }

private:
    static std::vector<std::string_view> tags_of(const std::vector<Alternative<V>>& alternatives) {
        std::vector<std::string_view> tags;
        for (const auto& a : alternatives) tags.push_back(a.tag);
        return tags;
    }

    std::vector<Alternative<V>> alternatives_;
    std::vector<std::string> length_texts_;
};

template <typename V>
concept TaggedUnion = requires {
    { json_union(std::type_identity<V>{}) } -> std::convertible_to<const UnionSpec<V>&>;
};

template <TaggedUnion V>
struct Codec<V> {
    static ReadStatus read(const ReadContext& ctx, Value v, V& out) {
        return json_union(std::type_identity<V>{}).read(ctx, v, out);
    }
    static void write(Writer& w, const V& v) { json_union(std::type_identity<V>{}).write(w, v); }
};

}  // namespace shared_lib::json
