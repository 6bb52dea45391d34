/*
 * Builds the errors that JSON readers return and converts them to display text or an application
 * error. The functions for particular faults only compose a message, then hand it to make, which
 * decides whether the position is kept. Callers can therefore pass a position in any mode, and
 * code that consumes an error must cope with one that has none. The free functions at the end
 * phrase name lists and element counts for those messages.
 */
#include "shared_lib/json/read_context.hpp"

#include <climits>

#include "shared_lib/debug/debug_form.hpp"

namespace shared_lib::json {

std::string ReadError::text() const {
    if (!position) return message;
    return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

errors::AppError ReadError::into_app_error(errors::ErrorCode code, std::optional<std::string> id) const {
    auto form = debug::DebugForm::tuple("Error");
    form.item(debug::DebugForm::str(message));
    form.item(debug::DebugForm::atom("line: " + std::to_string(position ? position->line : 0)));
    form.item(debug::DebugForm::atom("column: " + std::to_string(position ? position->column : 0)));
    std::string display = text();
    return errors::application::create_generic_error(code, display, std::move(id),
                                                     errors::ErrorCause{std::move(form), display});
}

std::string ReadContext::describe(Value found) const {
    switch (found.kind()) {
        // The wording for null is held by the context, so it can differ from one context to
        // another.
        case Kind::Null: return std::string(null_text_);
        case Kind::Bool: return found.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(found.as_unsigned()) + "`";
        case Kind::Signed: return "integer `" + std::to_string(found.as_signed()) + "`";
        case Kind::Float: {
            // Plain decimal digits however large or small, ".0" after whole values.
            std::string text = "floating point `";
            debug::append_shortest_text(text, found.as_double(), INT_MIN, INT_MAX);
            text += "`";
            return text;
        }
        case Kind::String: return "string " + debug::quote(found.as_string());
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "map";
}

// Containers are reported one column before their start, other values at their end. An array
// starting at column 5 gives column 4.
Position ReadContext::at_value(Value v) const {
    if (v.kind() == Kind::Array || v.kind() == Kind::Object) return {v.start().line, v.start().column - 1};
    return v.end();
}

// Only direct reading keeps the position; in the other modes it is discarded, whatever the caller
// passed.
ReadError ReadContext::make(std::string message, Position at) const {
    ReadError error{std::move(message), std::nullopt};
    if (direct()) error.position = at;
    return error;
}

ReadError ReadContext::invalid_type(Value found, std::string_view expected) const {
    return make("invalid type: " + describe(found) + ", expected " + std::string(expected), at_value(found));
}

// For callers that word the unexpected part themselves; the overload above derives both wording
// and position from the value.
ReadError ReadContext::invalid_type(std::string_view unexpected, std::string_view expected, Position at) const {
    return make("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected), at);
}

ReadError ReadContext::invalid_value(std::string_view unexpected, std::string_view expected, Position at) const {
    return make("invalid value: " + std::string(unexpected) + ", expected " + std::string(expected), at);
}

ReadError ReadContext::invalid_length(std::size_t length, std::string_view expected, Position at) const {
    return make("invalid length " + std::to_string(length) + ", expected " + std::string(expected), at);
}

ReadError ReadContext::missing_field(std::string_view field, Position at) const {
    return make("missing field `" + std::string(field) + "`", at);
}

ReadError ReadContext::duplicate_field(std::string_view field, Position at) const {
    return make("duplicate field `" + std::string(field) + "`", at);
}

ReadError ReadContext::unknown_variant(std::string_view variant, std::span<const std::string_view> expected,
                                       Position at) const {
    std::string message = "unknown variant `" + std::string(variant) + "`, ";
    // Handled here because one_of would return "one of " with nothing after it for an empty list.
    if (expected.empty())
        message += "there are no variants";
    else
        message += "expected " + one_of(expected);
    return make(std::move(message), at);
}

ReadError ReadContext::syntax(std::string_view message, Position at) const { return make(std::string(message), at); }

// total counts the elements present and taken those the reader has room for. Five elements for
// three places give "invalid length 5, expected 3 elements in sequence" when buffered. Direct
// reading ignores both counts and points at the first surplus element instead, while an IPC
// argument uses the general wording at the bottom.
ReadError ReadContext::surplus_elements(std::size_t total, std::size_t taken, Value first_surplus, Position end) const {
    switch (mode_) {
        case Mode::Direct: return syntax("trailing characters", first_surplus.start());
        case Mode::Buffered: return invalid_length(total, elements_in_sequence(taken), end);
        case Mode::IpcArgument: break;
    }
    return invalid_length(total, "fewer elements in array", end);
}

// One name stands alone, two are joined as "`a` or `b`", and three give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

// Only a count of exactly 1 takes the singular, so 0 reads "0 elements".
std::string with_elements(std::string_view what, std::size_t count) {
    return std::string(what) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string elements_in_sequence(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace shared_lib::json
