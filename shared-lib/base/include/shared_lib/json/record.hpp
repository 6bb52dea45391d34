#pragma once

// Records described by a table of fields; one reader and one writer serve
// every record.
//
//   struct Point { float x = 0; std::optional<std::string> label; };
//   // in Point's namespace, defined once in a .cpp:
//   const json::RecordSpec<Point>& json_record(std::type_identity<Point>) {
//       static const json::RecordSpec<Point> spec{"Point", {
//           json::field<&Point::x>("x"),
//           json::field<&Point::label>("label"),              // optional: omitted when absent
//       }};
//       return spec;
//   }
//
// Then json::read<Point>, json::write, json::to_text and every container of
// Point work. A std::optional member is optional (absent or null reads as
// absent, written only when present unless `null_when_absent`); `defaulted`
// keeps the record's own value when the member is missing; every other member
// is required. `json::write_only<&fn>("key")` is a member that is written but
// never read (a constant tag, a derived value). A third argument of the table,
// a function taking Point&, sets what the JSON does not carry once all
// members were read.
//
// Reading, object form; of several faults, the first met in this order is
// reported:
// members in text order (exact key match; unknown keys skipped with their
// value; a known key met twice fails at once with "duplicate field `k`",
// before its value is read; a value fails at once), then the first required
// field missing in table order ("missing field `k`").
// Array form: the elements are the fields in table order, optional ones
// included; too few fail with "invalid length k, expected struct R with N
// elements" at the first missing field; too many fail after the last field
// (ReadContext::surplus_elements).
// Any other value fails with "invalid type: …, expected struct R".

#include <cassert>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shared_lib/json/codec.hpp"

namespace shared_lib::json {

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

struct FieldOptions {
    // Missing member: keep the value the record was built with (null is still refused).
    bool defaulted = false;
    // Absent optional member: write "key":null instead of leaving it out.
    bool null_when_absent = false;
};

inline constexpr FieldOptions defaulted{.defaulted = true};
inline constexpr FieldOptions null_when_absent{.null_when_absent = true};

// One row of a record table, type-erased so that one reader serves all.
struct FieldEntry {
    std::string_view key;
    Presence presence = Presence::Required;
    bool null_when_absent = false;
    ReadStatus (*read)(const ReadContext&, Value, void* record) = nullptr;
    void (*write)(Writer&, const void* record) = nullptr;  // the value only
    bool (*present)(const void* record) = nullptr;         // optional members
};

namespace detail {
template <typename M>
struct MemberTraits;
template <typename C, typename T>
struct MemberTraits<T C::*> {
    using Class = C;
    using Type = T;
};
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace detail

template <typename F>
struct WriteOnlyTraits;
template <typename C>
struct WriteOnlyTraits<void (*)(Writer&, const C&)> {
    using Class = C;
};

template <auto Member>
FieldEntry field(std::string_view key, FieldOptions options = {}) {
    using Traits = detail::MemberTraits<decltype(Member)>;
    using C = typename Traits::Class;
    using T = typename Traits::Type;
    FieldEntry entry;
    entry.key = key;
    entry.null_when_absent = options.null_when_absent;
    entry.read = [](const ReadContext& ctx, Value v, void* record) {
        return Codec<T>::read(ctx, v, static_cast<C*>(record)->*Member);
    };
    entry.write = [](Writer& w, const void* record) { Codec<T>::write(w, static_cast<const C*>(record)->*Member); };
    if constexpr (detail::kIsOptional<T>) {
        entry.presence = Presence::Optional;
        entry.present = [](const void* record) { return (static_cast<const C*>(record)->*Member).has_value(); };
    } else {
        entry.presence = options.defaulted ? Presence::Defaulted : Presence::Required;
    }
    return entry;
}

// A member that is written (by `Write`, a `void (*)(Writer&, const C&)` that
// writes the value) but never read: reading skips the key like an unknown one,
// and the array form has no element for it.
template <auto Write>
FieldEntry write_only(std::string_view key) {
    using C = typename WriteOnlyTraits<decltype(Write)>::Class;
    FieldEntry entry;
    entry.key = key;
    entry.presence = Presence::Defaulted;
    entry.write = [](Writer& w, const void* record) { Write(w, *static_cast<const C*>(record)); };
    return entry;
}

// The type-independent part of a record table.
class RecordLayout {
public:
    // `name` is the record's name in error texts ("struct CanvasKey").
    // `after_read` runs once every member was read, for values the JSON does
    // not carry.
    RecordLayout(std::string_view name, std::vector<FieldEntry> fields, std::function<void(void*)> after_read = {});

    std::string_view name() const { return name_; }
    const std::vector<FieldEntry>& fields() const { return fields_; }
    // `"key":` of field i, made once so that writing does not escape it again.
    std::string_view quoted_key(std::size_t i) const { return quoted_keys_[i]; }
    // Fields that are read (all but the write-only ones): the array form's length.
    std::size_t read_count() const { return read_count_; }
    // "struct R" and "struct R with N elements".
    const std::string& expecting() const { return expecting_; }
    const std::string& length_text() const { return length_text_; }
    void after_read(void* record) const {
        if (after_read_) after_read_(record);
    }

private:
    std::string name_;
    std::vector<FieldEntry> fields_;
    std::vector<std::string> quoted_keys_;
    std::function<void(void*)> after_read_;
    std::size_t read_count_ = 0;
    std::string expecting_;
    std::string length_text_;
};

template <typename T>
class RecordSpec : public RecordLayout {
public:
    RecordSpec(std::string_view name, std::vector<FieldEntry> fields) : RecordLayout(name, std::move(fields)) {}
    RecordSpec(std::string_view name, std::vector<FieldEntry> fields, std::function<void(T&)> after_read)
        : RecordLayout(name, std::move(fields),
                       [after_read = std::move(after_read)](void* record) { after_read(*static_cast<T*>(record)); }) {}
};

// Reads an object or array as the record; `skip` is a member or element to
// pass over (a tagged union's tag), 0 for none. `length_text` is the
// expectation of a short array ("struct R with N elements" or, for a union's
// struct variant, "struct variant U::V with N elements").
ReadStatus read_record_content(const ReadContext& ctx, Value container, std::uint32_t skip, const RecordLayout& layout,
                               std::string_view length_text, void* out);
// Reads any value as the record (other values: "invalid type: …, expected struct R").
ReadStatus read_record(const ReadContext& ctx, Value v, const RecordLayout& layout, void* out);
// Writes the members (not the braces) in table order.
void write_record_members(Writer& w, const RecordLayout& layout, const void* in);

template <typename T>
concept Record = requires {
    { json_record(std::type_identity<T>{}) } -> std::convertible_to<const RecordSpec<T>&>;
};

template <typename T>
const RecordSpec<T>& record_spec() {
    return json_record(std::type_identity<T>{});
}

template <Record T>
struct Codec<T> {
    static ReadStatus read(const ReadContext& ctx, Value v, T& out) {
        return read_record(ctx, v, record_spec<T>(), &out);
    }
    static void write(Writer& w, const T& v) {
        w.begin_object();
        write_record_members(w, record_spec<T>(), &v);
        w.end_object();
    }
};

}  // namespace shared_lib::json
