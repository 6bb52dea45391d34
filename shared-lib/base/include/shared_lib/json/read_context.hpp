#pragma once

// How a typed reader words its failures and which forms it accepts.
//
// Three modes, each with the forms and failure texts peers expect:
// - Direct: reading straight from the text. Failures carry the position where
//   reading stood; a tag must be a string; an enumeration value is a string or
//   an object {"name":null}; any other enumeration form is a syntax failure
//   ("expected value"); a positional record with too many elements fails with
//   "trailing characters".
// - Buffered: reading a value that was held first (the payload of a tagged
//   union, and everything nested in it). No positions; a tag may also be a
//   variant index; an enumeration value may also be {"name":{}}; other
//   enumeration forms fail with "invalid type: ..., expected string or map";
//   a positional record with too many elements fails with
//   "invalid length N, expected M elements in sequence".
// - IpcArgument: reading the argument of an IPC command, a value tree whose
//   objects hold one member per key in ascending key order
//   (Document::with_sorted_keys; read_ipc_argument in ipc_argument.hpp
//   does both steps). Like Buffered, except that an enumeration's
//   one-member object must hold null, an enumeration takes no index, and a
//   positional form with too many elements fails with "invalid length N,
//   expected fewer elements in array".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shared_lib/json/document.hpp"
#include "shared_lib/json/read_error.hpp"

namespace shared_lib::json {

enum class Mode : std::uint8_t { Direct, Buffered, IpcArgument };

class ReadContext {
public:
    explicit ReadContext(Mode mode = Mode::Buffered) : mode_(mode) {}

    Mode mode() const { return mode_; }
    bool direct() const { return mode_ == Mode::Direct; }

    // The words for a null in "invalid type: ..." texts: "unit value" unless
    // a format says "null".
    ReadContext with_null_text(std::string_view text) const {
        ReadContext copy = *this;
        copy.null_text_ = text;
        return copy;
    }
    std::string_view null_text() const { return null_text_; }

    // The context for content that a tagged union held before its tag was known.
    ReadContext buffered() const {
        ReadContext copy = *this;
        copy.mode_ = Mode::Buffered;
        return copy;
    }

    // "unit value", "boolean `true`", "integer `5`", "floating point `7.0`",
    // "string \"a\"", "sequence", "map".
    std::string describe(Value found) const;

    // Where the reading stood for a fault found in a value: after a scalar,
    // just before an array or object.
    Position at_value(Value v) const;

    // The failure texts; positions are attached in direct mode only.
    ReadError invalid_type(Value found, std::string_view expected) const;
    // The same with the found thing named by the caller ("unit variant").
    ReadError invalid_type(std::string_view unexpected, std::string_view expected, Position at) const;
    ReadError invalid_value(std::string_view unexpected, std::string_view expected, Position at) const;
    ReadError invalid_length(std::size_t length, std::string_view expected, Position at) const;
    ReadError missing_field(std::string_view field, Position at) const;
    ReadError duplicate_field(std::string_view field, Position at) const;
    ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> expected, Position at) const;
    // A syntax-style failure that only direct reading produces ("expected value",
    // "trailing characters").
    ReadError syntax(std::string_view message, Position at) const;
    // Elements left over once a positional form of `taken` elements was read
    // from `total` (the first of them is `first_surplus`, the form ends at
    // `end`): "trailing characters" (direct), "invalid length T, expected N
    // elements in sequence" (buffered), "invalid length T, expected fewer
    // elements in array" (IPC argument).
    ReadError surplus_elements(std::size_t total, std::size_t taken, Value first_surplus, Position end) const;

private:
    ReadError make(std::string message, Position at) const;

    Mode mode_;
    std::string_view null_text_ = "unit value";
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// "struct R with 1 element" / "struct R with N elements"; `what` is
// "struct R" or "struct variant U::V".
std::string with_elements(std::string_view what, std::size_t count);

// "1 element in sequence" / "N elements in sequence".
std::string elements_in_sequence(std::size_t count);

}  // namespace shared_lib::json
