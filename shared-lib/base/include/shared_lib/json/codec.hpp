#pragma once

// Typed reading and writing. `Codec<T>` says how one C++ type is read from a
// document value and written to a Writer:
//   static ReadStatus read(const ReadContext&, Value, T& out);
//   static void write(Writer&, const T&);
// This header serves booleans, integers (with range checks), f32/f64, strings,
// optionals, lists, sets and string-keyed maps; records, enumerations and
// tagged unions get theirs from a table (record.hpp, enumeration.hpp,
// tagged_union.hpp).

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared_lib/json/document.hpp"
#include "shared_lib/json/read_context.hpp"
#include "shared_lib/json/writer.hpp"

namespace shared_lib::json {

template <typename T>
struct Codec;

// Unsigned integer in [0, max]; `name` is "u8", "u16", "u32" or "u64".
// A number written with a fraction or an exponent is a float and refused,
// whatever its value.
ReadStatus read_unsigned(const ReadContext& ctx, Value v, std::uint64_t max, std::string_view name, std::uint64_t& out);
// Signed integer in [min, max]; `name` is "i8" … "i64".
ReadStatus read_signed(const ReadContext& ctx, Value v, std::int64_t min, std::int64_t max, std::string_view name,
                       std::int64_t& out);
// Any number. An f32 that would overflow to infinity is refused
// ("invalid value: floating point `…`, expected f32").
ReadStatus read_f64(const ReadContext& ctx, Value v, double& out);
ReadStatus read_f32(const ReadContext& ctx, Value v, float& out);
// A fixed-length array of f32 (a colour, a corner-radius set): exactly
// `out.size()` numbers. Not an array: "invalid type: …, expected
// <expecting>"; too few: "invalid length k, expected <expecting>"; too many:
// as any positional form (ReadContext::surplus_elements).
ReadStatus read_f32_array(const ReadContext& ctx, Value v, std::span<float> out, std::string_view expecting);
ReadStatus read_bool(const ReadContext& ctx, Value v, bool& out);
ReadStatus read_string(const ReadContext& ctx, Value v, std::string& out);
// An array (else "invalid type: …, expected a sequence").
ReadStatus expect_array(const ReadContext& ctx, Value v);
// An object (else "invalid type: …, expected a map").
ReadStatus expect_object(const ReadContext& ctx, Value v);

template <>
struct Codec<bool> {
    static ReadStatus read(const ReadContext& ctx, Value v, bool& out) { return read_bool(ctx, v, out); }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
    static ReadStatus read(const ReadContext& ctx, Value v, std::string& out) { return read_string(ctx, v, out); }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<float> {
    static ReadStatus read(const ReadContext& ctx, Value v, float& out) { return read_f32(ctx, v, out); }
    static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<double> {
    static ReadStatus read(const ReadContext& ctx, Value v, double& out) { return read_f64(ctx, v, out); }
    static void write(Writer& w, double v) { w.f64(v); }
};

template <typename T>
requires std::unsigned_integral<T> &&(!std::same_as<T, bool>)struct Codec<T> {
    static constexpr std::string_view kName = sizeof(T) == 1   ? "u8"
                                              : sizeof(T) == 2 ? "u16"
                                              : sizeof(T) == 4 ? "u32"
                                                               : "u64";
    static ReadStatus read(const ReadContext& ctx, Value v, T& out) {
        std::uint64_t wide = 0;
        auto status = read_unsigned(ctx, v, std::numeric_limits<T>::max(), kName, wide);
        out = static_cast<T>(wide);
        return status;
    }
    static void write(Writer& w, T v) { w.unsigned_integer(v); }
};

template <typename T>
requires std::signed_integral<T>
struct Codec<T> {
    static constexpr std::string_view kName = sizeof(T) == 1   ? "i8"
                                              : sizeof(T) == 2 ? "i16"
                                              : sizeof(T) == 4 ? "i32"
                                                               : "i64";
    static ReadStatus read(const ReadContext& ctx, Value v, T& out) {
        std::int64_t wide = 0;
        auto status = read_signed(ctx, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), kName, wide);
        out = static_cast<T>(wide);
        return status;
    }
    static void write(Writer& w, T v) { w.signed_integer(v); }
};

// Null reads as absent; an absent value is written as null (records leave
// absent optional members out instead, unless the member says otherwise).
template <typename T>
struct Codec<std::optional<T>> {
    static ReadStatus read(const ReadContext& ctx, Value v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        out.emplace();
        return Codec<T>::read(ctx, v, *out);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
};

template <typename T>
struct Codec<std::vector<T>> {
    static ReadStatus read(const ReadContext& ctx, Value v, std::vector<T>& out) {
        if (auto ok = expect_array(ctx, v); !ok) return ok;
        out.clear();
        out.reserve(v.size());
        for (Value element : v.children()) {
            if (auto ok = Codec<T>::read(ctx, element, out.emplace_back()); !ok) return ok;
        }
        return {};
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& element : v) Codec<T>::write(w, element);
        w.end_array();
    }
};

// Exactly N numbers (a colour): the errors of `read_f32_array`.
template <std::size_t N>
struct Codec<std::array<float, N>> {
    static ReadStatus read(const ReadContext& ctx, Value v, std::array<float, N>& out) {
        static const std::string expecting = "an array of length " + std::to_string(N);
        return read_f32_array(ctx, v, out, expecting);
    }
    static void write(Writer& w, const std::array<float, N>& v) {
        w.begin_array();
        for (float element : v) w.f32(element);
        w.end_array();
    }
};

// A value given twice is held once; written in the set's order.
template <typename T, typename Compare>
struct Codec<std::set<T, Compare>> {
    static ReadStatus read(const ReadContext& ctx, Value v, std::set<T, Compare>& out) {
        if (auto ok = expect_array(ctx, v); !ok) return ok;
        out.clear();
        for (Value element : v.children()) {
            T item{};
            if (auto ok = Codec<T>::read(ctx, element, item); !ok) return ok;
            out.insert(std::move(item));
        }
        return {};
    }
    static void write(Writer& w, const std::set<T, Compare>& v) {
        w.begin_array();
        for (const auto& element : v) Codec<T>::write(w, element);
        w.end_array();
    }
};

// Objects as string-keyed maps, ordered or hashed; a key given twice keeps
// its last value. A hashed map is written in its iteration order.
template <typename Map>
struct StringMapCodec {
    using T = typename Map::mapped_type;
    static ReadStatus read(const ReadContext& ctx, Value v, Map& out) {
        if (auto ok = expect_object(ctx, v); !ok) return ok;
        out.clear();
        for (Value member : v.children()) {
            T item{};
            if (auto ok = Codec<T>::read(ctx, member, item); !ok) return ok;
            out.insert_or_assign(std::string(member.key()), std::move(item));
        }
        return {};
    }
    static void write(Writer& w, const Map& v) {
        w.begin_object();
        for (const auto& [key, element] : v) {
            w.key(key);
            Codec<T>::write(w, element);
        }
        w.end_object();
    }
};

template <typename T>
struct Codec<std::map<std::string, T>> : StringMapCodec<std::map<std::string, T>> {};

template <typename T, typename Hash, typename Eq>
struct Codec<std::unordered_map<std::string, T, Hash, Eq>>
    : StringMapCodec<std::unordered_map<std::string, T, Hash, Eq>> {};

template <typename T>
ReadStatus read(const ReadContext& ctx, Value v, T& out) {
    return Codec<T>::read(ctx, v, out);
}

// A held value reads buffered unless the caller says otherwise.
template <typename T>
ReadResult<T> read(Value v, const ReadContext& ctx = ReadContext{}) {
    T out{};
    if (auto ok = Codec<T>::read(ctx, v, out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// Parses `text` and reads it as a T, directly unless the caller says
// otherwise. Syntax errors come first, with their position: the whole text is
// parsed before any value is read (reading straight from a stream would
// report a type fault that stands before a later syntax fault).
template <typename T>
ReadResult<T> from_text(std::string_view text, const ReadContext& ctx = ReadContext{Mode::Direct}) {
    auto doc = Document::parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return read<T>(doc->root(), ctx);
}

template <typename T>
void write(Writer& w, const T& v) {
    Codec<T>::write(w, v);
}

template <typename T>
errors::AppResult<std::string> to_text(const T& v, NonFinite non_finite = NonFinite::Refuse) {
    std::string out;
    Writer w(out, non_finite);
    Codec<T>::write(w, v);
    if (auto ok = w.finish(); !ok) return std::unexpected(ok.error());
    return out;
}

// Writes a document value back as compact text, members in their order
// (repeated members too); numbers as read (floats in their shortest form).
void write_value(Writer& w, Value v);

}  // namespace shared_lib::json
