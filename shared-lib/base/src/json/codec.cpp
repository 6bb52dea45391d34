/*
 * Converts parsed JSON values into C++ scalars, strings and fixed-size float arrays, and writes
 * parsed values back out through a Writer. The readers check the value's kind first and then its
 * range, and return an error built by the ReadContext when either does not fit. write_value goes
 * the other way and walks a whole value recursively.
 */
#include "shared_lib/json/codec.hpp"

#include <cmath>

namespace shared_lib::json {

// With a max of 255, 255 is stored, while 256 and -1 are invalid values and 1.0 is an invalid
// type. `out` is written only on success.
ReadStatus read_unsigned(const ReadContext& ctx, Value v, std::uint64_t max, std::string_view name,
                         std::uint64_t& out) {
    switch (v.kind()) {
        case Kind::Unsigned:
            if (v.as_unsigned() > max)
                return std::unexpected(ctx.invalid_value(ctx.describe(v), name, ctx.at_value(v)));
            out = v.as_unsigned();
            return {};
        // The parser uses this kind only for integers below zero, so it can never fit.
        case Kind::Signed: return std::unexpected(ctx.invalid_value(ctx.describe(v), name, ctx.at_value(v)));
        default: return std::unexpected(ctx.invalid_type(v, name));
    }
}

// Expects a range that includes zero: the unsigned branch compares with max alone, and max is cast
// to unsigned for that.
ReadStatus read_signed(const ReadContext& ctx, Value v, std::int64_t min, std::int64_t max, std::string_view name,
                       std::int64_t& out) {
    switch (v.kind()) {
        case Kind::Unsigned:
            // Compared before the cast, so a number above the int64 range is refused instead of
            // wrapping to a negative one.
            if (v.as_unsigned() > static_cast<std::uint64_t>(max))
                return std::unexpected(ctx.invalid_value(ctx.describe(v), name, ctx.at_value(v)));
            out = static_cast<std::int64_t>(v.as_unsigned());
            return {};
        case Kind::Signed:
            if (v.as_signed() < min || v.as_signed() > max)
                return std::unexpected(ctx.invalid_value(ctx.describe(v), name, ctx.at_value(v)));
            out = v.as_signed();
            return {};
        default: return std::unexpected(ctx.invalid_type(v, name));
    }
}

// Integers are accepted too, and those beyond 2^53 may be rounded to the nearest double.
ReadStatus read_f64(const ReadContext& ctx, Value v, double& out) {
    if (!v.is_number()) return std::unexpected(ctx.invalid_type(v, "f64"));
    out = v.as_double();
    return {};
}

ReadStatus read_f32(const ReadContext& ctx, Value v, float& out) {
    if (!v.is_number()) return std::unexpected(ctx.invalid_type(v, "f32"));
    // `out` is overwritten before the range check, so after a refusal its content must not be
    // used. 1e39 is a valid double but lies beyond the largest f32, about 3.4e38.
    out = static_cast<float>(v.as_double());
    // Nothing non-finite enters the program: a number beyond the f32 range
    // is refused rather than read as infinity.
    if (!std::isfinite(out)) return std::unexpected(ctx.invalid_value(ctx.describe(v), "f32", ctx.at_value(v)));
    return {};
}

// Needs exactly out.size() elements. Elements are stored as they are read, so a failure can leave
// the span partly filled.
ReadStatus read_f32_array(const ReadContext& ctx, Value v, std::span<float> out, std::string_view expecting) {
    if (!v.is_array()) return std::unexpected(ctx.invalid_type(v, expecting));
    std::size_t count = 0;
    for (Value element : v.children()) {
        // This test also protects the write below: with three slots, the fourth element is refused
        // before out[3] is touched.
        if (count == out.size()) return std::unexpected(ctx.surplus_elements(v.size(), out.size(), element, v.end()));
        if (auto ok = read_f32(ctx, element, out[count]); !ok) return ok;
        ++count;
    }
    if (count < out.size()) return std::unexpected(ctx.invalid_length(count, expecting, v.end()));
    return {};
}

ReadStatus read_bool(const ReadContext& ctx, Value v, bool& out) {
    if (v.kind() != Kind::Bool) return std::unexpected(ctx.invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
}

ReadStatus read_string(const ReadContext& ctx, Value v, std::string& out) {
    if (v.kind() != Kind::String) return std::unexpected(ctx.invalid_type(v, "a string"));
    out.assign(v.as_string());
    return {};
}

// Checks the kind only; the elements are left for the caller to read.
ReadStatus expect_array(const ReadContext& ctx, Value v) {
    if (v.kind() != Kind::Array) return std::unexpected(ctx.invalid_type(v, "a sequence"));
    return {};
}

ReadStatus expect_object(const ReadContext& ctx, Value v) {
    if (v.kind() != Kind::Object) return std::unexpected(ctx.invalid_type(v, "a map"));
    return {};
}

// Members come out in the order they are stored, repeated keys included. Recursion goes as deep as
// the value nests, which the parser limits.
void write_value(Writer& w, Value v) {
    switch (v.kind()) {
        case Kind::Null: w.null(); return;
        case Kind::Bool: w.boolean(v.as_bool()); return;
        case Kind::Unsigned: w.unsigned_integer(v.as_unsigned()); return;
        case Kind::Signed: w.signed_integer(v.as_signed()); return;
        // Writes the parsed number rather than its source text, so the original spelling is not
        // kept.
        case Kind::Float: w.f64(v.as_double()); return;
        case Kind::String: w.string(v.as_string()); return;
        case Kind::Array:
            w.begin_array();
            for (Value element : v.children()) write_value(w, element);
            w.end_array();
            return;
        case Kind::Object:
            w.begin_object();
            for (Value member : v.children()) {
                w.key(member.key());
                // A member's node holds both its key and its value, so the same Value serves for
                // both calls.
                write_value(w, member);
            }
            w.end_object();
            return;
    }
}

}  // namespace shared_lib::json
