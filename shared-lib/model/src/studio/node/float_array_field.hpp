#pragma once

// A record member that is a fixed number of f32 values, read from and written
// as a JSON array of exactly that many numbers.

#include <array>
#include <cstddef>
#include <string>

#include "shared_lib/json/record.hpp"

namespace shared_lib::studio::json_support {

template <std::size_t N>
json::ReadStatus read_float_array(const json::ReadContext& ctx, json::Value v, std::array<float, N>& out) {
    static const std::string expected = "an array of length " + std::to_string(N);
    return json::read_f32_array(ctx, v, out, expected);
}

template <std::size_t N>
void write_float_array(json::Writer& w, const std::array<float, N>& v) {
    w.begin_array();
    for (float f : v) w.f32(f);
    w.end_array();
}

template <auto Member>
json::FieldEntry float_array_field(std::string_view key) {
    using Traits = json::detail::MemberTraits<decltype(Member)>;
    using C = typename Traits::Class;
    using T = typename Traits::Type;
    json::FieldEntry entry;
    entry.key = key;
    entry.read = [](const json::ReadContext& ctx, json::Value v, void* record) {
        return read_float_array(ctx, v, static_cast<C*>(record)->*Member);
    };
    entry.write = [](json::Writer& w, const void* record) {
        write_float_array(w, static_cast<const C*>(record)->*Member);
    };
    static_assert(std::tuple_size_v<T> > 0);
    return entry;
}

}  // namespace shared_lib::studio::json_support
