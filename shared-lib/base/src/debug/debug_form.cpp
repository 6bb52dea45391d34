/*
 * Builds small trees of debug values and writes them as text, either on one line or indented over
 * several. Factory functions make a node of one kind, builder calls hang child nodes on it, and
 * two recursive writers walk the tree, appending to one shared string. Numbers and strings become
 * finished text when their node is made, so the writers only lay out names, punctuation and
 * indents. The float formatting is also offered on its own, for callers that append to a buffer
 * they already hold.
 */
#include "shared_lib/debug/debug_form.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "shared_lib/utf8/utf8.hpp"

namespace shared_lib::debug {

namespace {

void append_indent(std::string& out, int indent) { out.append(static_cast<size_t>(indent) * 4, ' '); }

// Appends without building temporaries: writers call this for every float.
template <typename F>
void append_shortest(std::string& out, F v, int min_exp, int max_exp) {
    // NaN and the infinities must leave here: their text has no exponent, so the digit loop below
    // would run past it looking for the 'e'.
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "inf" : "-inf";
        return;
    }
    // Whole numbers below 2^24 (positions, sizes, scales of 1) are the common
    // case: their shortest digits are the integer's own, and every caller's
    // plain-decimal range reaches 10^7. Negative zero keeps the general path.
    if (max_exp >= 7 && std::fabs(v) < F(16777216) && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
        char buf[16];
        auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int32_t>(v));
        out.append(buf, res.ptr);
        out += ".0";
        return;
    }
    // Without a precision, to_chars gives the fewest digits that read back as the same F, so a
    // float 0.1 yields 1e-01 and not the longer digits of its value as a double.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // buf holds "[-]d[.ddd]e±XX": split sign, digits and exponent.
    const char* p = buf;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[32];
    int n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    // Skips the 'e'. The scientific format puts a sign after it in every case, so the next
    // character is taken as one.
    ++p;
    bool exp_neg = *p == '-';
    ++p;
    int exp10 = 0;
    for (; p < res.ptr; ++p) exp10 = exp10 * 10 + (*p - '0');
    if (exp_neg) exp10 = -exp10;
    // Only zero yields a single digit 0. Its minus sign is already written, so negative zero comes
    // out as -0.0.
    if (n == 1 && digits[0] == '0') {
        out += "0.0";
        return;
    }
    if (exp10 >= min_exp && exp10 <= max_exp) {
        if (exp10 >= 0) {
            // All digits stand before the point: digits 12 with exp10 8 are padded with seven
            // zeros and give 120000000.0.
            if (n <= exp10 + 1) {
                out.append(digits, static_cast<size_t>(n));
                out.append(static_cast<size_t>(exp10 + 1 - n), '0');
                out += ".0";
            } else {
                // The point falls inside the digits: 12345 with exp10 3 splits after four of them
                // and gives 1234.5.
                out.append(digits, static_cast<size_t>(exp10 + 1));
                out.push_back('.');
                out.append(digits + exp10 + 1, static_cast<size_t>(n - exp10 - 1));
            }
        } else {
            // Below one, zeros fill the gap: digits 25 with exp10 -4 take three zeros and give
            // 0.00025.
            out += "0.";
            out.append(static_cast<size_t>(-exp10 - 1), '0');
            out.append(digits, static_cast<size_t>(n));
        }
    } else {
        // Outside the plain range the exponent is written afresh, without plus sign or leading
        // zero: 1.5e+20 becomes 1.5e20 and 1e-07 becomes 1e-7.
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<size_t>(n - 1));
        }
        out.push_back('e');
        char ebuf[16];
        auto eres = std::to_chars(ebuf, ebuf + sizeof ebuf, exp10);
        out.append(ebuf, eres.ptr);
    }
}

template <typename F>
std::string shortest(F v, int min_exp, int max_exp) {
    std::string out;
    append_shortest(out, v, min_exp, max_exp);
    return out;
}

}  // namespace

std::string shortest_text(float v, int min_exp, int max_exp) { return shortest(v, min_exp, max_exp); }
std::string shortest_text(double v, int min_exp, int max_exp) { return shortest(v, min_exp, max_exp); }
void append_shortest_text(std::string& out, float v, int min_exp, int max_exp) {
    append_shortest(out, v, min_exp, max_exp);
}
void append_shortest_text(std::string& out, double v, int min_exp, int max_exp) {
    append_shortest(out, v, min_exp, max_exp);
}

// Escapes quotes, backslashes, control characters and undecodable bytes. Other characters are
// copied as their original bytes, so non-ASCII text stays readable.
std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        // Decoding moves i on, so start to i spans the bytes of this character. The loop relies on
        // i advancing even for a bad byte.
        size_t start = i;
        long cp = utf8::decode_utf8(text, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                // A negative result marks bytes that do not decode; the byte at start is shown in
                // hex, 0xFF as \xff. The cast keeps a negative char from widening to ffffffff.
                if (cp < 0) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[start]));
                    out += buf;
                } else if (cp < 0x20 || cp == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%lx}", cp);
                    out += buf;
                } else {
                    out.append(text.substr(start, i - start));
                }
        }
    }
    out.push_back('"');
    return out;
}

// Debug forms write plain decimals from 1e-4 up to (not including) 1e16.
std::string float_text(float v) { return shortest(v, -4, 15); }
std::string double_text(double v) { return shortest(v, -4, 15); }

// Takes the text exactly as given, without quoting or escaping; str quotes first and then comes
// here.
DebugForm DebugForm::atom(std::string text) {
    DebugForm f;
    f.kind_ = Kind::Atom;
    f.text_ = std::move(text);
    return f;
}
DebugForm DebugForm::str(std::string_view text) { return atom(quote(text)); }
DebugForm DebugForm::boolean(bool v) { return atom(v ? "true" : "false"); }
DebugForm DebugForm::integer(std::int64_t v) { return atom(std::to_string(v)); }
DebugForm DebugForm::unsigned_integer(std::uint64_t v) { return atom(std::to_string(v)); }
DebugForm DebugForm::f32(float v) { return atom(float_text(v)); }
DebugForm DebugForm::f64(double v) { return atom(double_text(v)); }
DebugForm DebugForm::none() { return atom("None"); }
DebugForm DebugForm::some(DebugForm inner) {
    auto f = tuple("Some");
    f.item(std::move(inner));
    return f;
}

// text_ holds the type name of a record or tuple and stays empty for lists, sets and maps.
DebugForm DebugForm::record(std::string name) {
    DebugForm f;
    f.kind_ = Kind::Struct;
    f.text_ = std::move(name);
    return f;
}
DebugForm DebugForm::tuple(std::string name) {
    DebugForm f;
    f.kind_ = Kind::Tuple;
    f.text_ = std::move(name);
    return f;
}
DebugForm DebugForm::list() {
    DebugForm f;
    f.kind_ = Kind::List;
    return f;
}
DebugForm DebugForm::set() {
    DebugForm f;
    f.kind_ = Kind::Set;
    return f;
}
DebugForm DebugForm::map() {
    DebugForm f;
    f.kind_ = Kind::Map;
    return f;
}

// Nothing checks the kind: fields print only for a record, items for a tuple, list or set, and
// entries for a map. A child added to another kind is stored but not written.
DebugForm& DebugForm::field(std::string name, DebugForm value) {
    fields_.emplace_back(std::move(name), std::move(value));
    return *this;
}
DebugForm& DebugForm::non_exhaustive() {
    non_exhaustive_ = true;
    return *this;
}

DebugForm& DebugForm::item(DebugForm value) {
    items_.push_back(std::move(value));
    return *this;
}
DebugForm& DebugForm::entry(DebugForm key, DebugForm value) {
    entries_.emplace_back(std::move(key), std::move(value));
    return *this;
}

std::string DebugForm::compact() const {
    std::string out;
    write_compact(out);
    return out;
}

std::string DebugForm::pretty() const {
    std::string out;
    write_pretty(out, 0);
    return out;
}

void DebugForm::write_compact(std::string& out) const {
    switch (kind_) {
        case Kind::Atom: out += text_; return;
        case Kind::Struct:
            out += text_;
            // A record with nothing to show is just its name, without braces, whereas an empty
            // tuple still prints as Name().
            if (fields_.empty() && !non_exhaustive_) return;
            out += " { ";
            for (size_t i = 0; i < fields_.size(); ++i) {
                if (i) out += ", ";
                out += fields_[i].first;
                out += ": ";
                fields_[i].second.write_compact(out);
            }
            // With one field the result is Name { a: 1, .. } and with none it is Name { .. }.
            if (non_exhaustive_) out += fields_.empty() ? ".." : ", ..";
            out += " }";
            return;
        case Kind::Tuple:
        case Kind::List:
        case Kind::Set: {
            const char* open = kind_ == Kind::List ? "[" : kind_ == Kind::Set ? "{" : "(";
            const char* close = kind_ == Kind::List ? "]" : kind_ == Kind::Set ? "}" : ")";
            out += text_;
            out += open;
            for (size_t i = 0; i < items_.size(); ++i) {
                if (i) out += ", ";
                items_[i].write_compact(out);
            }
            out += close;
            return;
        }
        case Kind::Map:
            out += "{";
            for (size_t i = 0; i < entries_.size(); ++i) {
                if (i) out += ", ";
                entries_[i].first.write_compact(out);
                out += ": ";
                entries_[i].second.write_compact(out);
            }
            out += "}";
            return;
    }
}

// Puts each child on its own line with a trailing comma. A node does not indent its own first
// line, as the caller has already done so, and it ends without a newline. indent is the level of
// the closing bracket, so children sit at indent + 1, four spaces further in.
void DebugForm::write_pretty(std::string& out, int indent) const {
    switch (kind_) {
        case Kind::Atom: out += text_; return;
        case Kind::Struct:
            out += text_;
            if (fields_.empty() && !non_exhaustive_) return;
            out += " {\n";
            for (const auto& [name, value] : fields_) {
                append_indent(out, indent + 1);
                out += name;
                out += ": ";
                value.write_pretty(out, indent + 1);
                out += ",\n";
            }
            if (non_exhaustive_) {
                append_indent(out, indent + 1);
                out += "..\n";
            }
            append_indent(out, indent);
            out += "}";
            return;
        case Kind::Tuple:
        case Kind::List:
        case Kind::Set: {
            const char* open = kind_ == Kind::List ? "[" : kind_ == Kind::Set ? "{" : "(";
            const char* close = kind_ == Kind::List ? "]" : kind_ == Kind::Set ? "}" : ")";
            out += text_;
            out += open;
            // Empty containers stay on one line, as Name() or [].
            if (items_.empty()) {
                out += close;
                return;
            }
            out += "\n";
            for (const auto& value : items_) {
                append_indent(out, indent + 1);
                value.write_pretty(out, indent + 1);
                out += ",\n";
            }
            append_indent(out, indent);
            out += close;
            return;
        }
        case Kind::Map:
            out += "{";
            if (entries_.empty()) {
                out += "}";
                return;
            }
            out += "\n";
            for (const auto& [key, value] : entries_) {
                append_indent(out, indent + 1);
                key.write_pretty(out, indent + 1);
                out += ": ";
                value.write_pretty(out, indent + 1);
                out += ",\n";
            }
            append_indent(out, indent);
            out += "}";
            return;
    }
}

}  // namespace shared_lib::debug
