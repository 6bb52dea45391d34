#pragma once

// The structural "debug form" that log lines and error texts quote:
//   Name { field: value, other: None }      compact
//   Name {\n    field: value,\n}            pretty, four-space indents
// A value is described once as a tree of DebugForm nodes and rendered in
// either style.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shared_lib::debug {

class DebugForm {
public:
    enum class Kind { Atom, Struct, Tuple, List, Set, Map };

    // A value written as it stands (an enum name, a number, a pre-quoted text).
    static DebugForm atom(std::string text);
    // A text value: quoted and escaped.
    static DebugForm str(std::string_view text);
    static DebugForm boolean(bool v);
    static DebugForm integer(std::int64_t v);
    static DebugForm unsigned_integer(std::uint64_t v);
    // Shortest text that reads back as the same number, ".0" after whole values.
    static DebugForm f32(float v);
    static DebugForm f64(double v);
    static DebugForm none();
    static DebugForm some(DebugForm inner);

    // `Name { a: .., b: .. }`; a struct without fields prints just its name.
    static DebugForm record(std::string name);
    // `Name(a, b)`; with an empty name a plain tuple `(a, b)`.
    static DebugForm tuple(std::string name);
    static DebugForm list();
    static DebugForm set();
    static DebugForm map();

    DebugForm& field(std::string name, DebugForm value);
    DebugForm& item(DebugForm value);
    DebugForm& entry(DebugForm key, DebugForm value);
    // A record that leaves further fields out: `Name { a: 1, .. }`.
    DebugForm& non_exhaustive();

    Kind kind() const { return kind_; }

    std::string compact() const;
    std::string pretty() const;

private:
    void write_compact(std::string& out) const;
    void write_pretty(std::string& out, int indent) const;

    Kind kind_ = Kind::Atom;
    std::string text_;  // atom text, or the type name
    bool non_exhaustive_ = false;
    std::vector<std::pair<std::string, DebugForm>> fields_;  // struct
    std::vector<DebugForm> items_;                           // tuple, list, set
    std::vector<std::pair<DebugForm, DebugForm>> entries_;   // map
};

// Quote and escape a text the way the debug form writes strings.
std::string quote(std::string_view text);

// Shortest round-trip decimal forms, always with a '.' or an exponent
// ("30.0", "0.1", "1e20", "1.5e-7"); NaN and infinities as "NaN", "inf", "-inf".
std::string float_text(float v);
std::string double_text(double v);
// The same with the decimal-exponent range [min_exp, max_exp] written without
// an exponent (writers with other thresholds share the digit generation).
std::string shortest_text(float v, int min_exp, int max_exp);
std::string shortest_text(double v, int min_exp, int max_exp);
// The same, appended to `out` without temporaries.
void append_shortest_text(std::string& out, float v, int min_exp, int max_exp);
void append_shortest_text(std::string& out, double v, int min_exp, int max_exp);

// `std::optional<T>` as None / Some(..) given a converter for T.
template <typename T, typename F>
DebugForm optional(const std::optional<T>& v, F&& to_form) {
    if (!v) return DebugForm::none();
    return DebugForm::some(to_form(*v));
}

inline DebugForm optional_str(const std::optional<std::string>& v) {
    return optional(v, [](const std::string& s) { return DebugForm::str(s); });
}

}  // namespace shared_lib::debug
