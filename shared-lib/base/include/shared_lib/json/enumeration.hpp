#pragma once

// Enumerations written as plain strings, described by a table of names:
//
//   enum class Mixer { Vod, Streaming };
//   const json::EnumSpec<Mixer>& json_enum(std::type_identity<Mixer>) {
//       static const json::EnumSpec<Mixer> spec{{{Mixer::Vod, "vod"}, {Mixer::Streaming, "streaming"}}};
//       return spec;
//   }
//
// Reading accepts the string, or an object whose single key is the name and
// whose value is null (buffered reading also takes an empty object). Faults,
// in the order met: the form ("invalid value: map, expected map with a single
// key"; "invalid type: …, expected string or map" when buffered or an IPC
// argument, "expected value" when direct), then the name ("unknown variant
// `x`, expected …"), then the object's value ("invalid type: …, expected
// unit").
// An enumeration built with `EnumOptions{.index_when_buffered = true}` also
// takes, in buffered reading only, an unsigned number naming a value by its
// position ("invalid value: integer `7`, expected variant index 0 <= i < 4"
// past the end).

#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared_lib/json/codec.hpp"

namespace shared_lib::json {

struct EnumOptions {
    bool index_when_buffered = false;
};

// Reads an enumeration value and returns the index of its name in `names`.
ReadResult<std::size_t> read_enum_index(const ReadContext& ctx, Value v, std::span<const std::string_view> names,
                                        EnumOptions options = {});

template <typename E>
class EnumSpec {
public:
    EnumSpec(std::initializer_list<std::pair<E, std::string_view>> entries, EnumOptions options = {})
        : options_(options) {
        for (const auto& [value, name] : entries) {
            values_.push_back(value);
            names_.push_back(name);
        }
    }

    // Names of the values 0, 1, 2, … in order.
    explicit EnumSpec(std::span<const std::string_view> names_in_value_order, EnumOptions options = {})
        : options_(options) {
        for (std::size_t i = 0; i < names_in_value_order.size(); ++i) {
            values_.push_back(static_cast<E>(i));
            names_.push_back(names_in_value_order[i]);
        }
    }

    std::span<const std::string_view> names() const { return names_; }
    EnumOptions options() const { return options_; }
    E value(std::size_t index) const { return values_[index]; }
    std::string_view name(E value) const {
        for (std::size_t i = 0; i < values_.size(); ++i)
            if (values_[i] == value) return names_[i];
        return {};
    }

private:
    EnumOptions options_;
    std::vector<E> values_;
    std::vector<std::string_view> names_;
};

template <typename E>
concept Enumeration = requires {
    { json_enum(std::type_identity<E>{}) } -> std::convertible_to<const EnumSpec<E>&>;
};

template <Enumeration E>
struct Codec<E> {
    static const EnumSpec<E>& spec() { return json_enum(std::type_identity<E>{}); }
    static ReadStatus read(const ReadContext& ctx, Value v, E& out) {
        auto index = read_enum_index(ctx, v, spec().names(), spec().options());
        if (!index) return std::unexpected(std::move(index.error()));
        out = spec().value(*index);
        return {};
    }
    static void write(Writer& w, E v) { w.string(spec().name(v)); }
};

}  // namespace shared_lib::json
