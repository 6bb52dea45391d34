#include "shared_lib/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "shared_lib/debug/debug_form.hpp"

namespace shared_lib::json {

namespace {

// Escape table: 0 = as it stands, otherwise the letter after the backslash
// ('u' for \u00xx).
constexpr auto kEscapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

// The first index from `i` (at most `n`) whose byte needs escaping (a quote,
// a backslash, a control character), or a little before it: plain runs (ids,
// keys, names) are passed over a word at a time, and the word that holds such
// a byte is left to the caller's byte-by-byte loop.
std::size_t plain_run_end(const unsigned char* s, std::size_t i, std::size_t n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // Whether some byte of `w` is zero / below `k` (k <= 0x80).
    auto has_zero = [](std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
    auto has_below = [](std::uint64_t w, std::uint64_t k) { return ((w - kOnes * k) & ~w & kHighs) != 0; };
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\')) || has_below(w, 0x20)) break;
        i += 8;
    }
    return i;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out.reserve(out.size() + n + 2);
    out.push_back('"');
    std::size_t run = 0;  // start of the pending unescaped run
    for (std::size_t i = 0;; ++i) {
        i = plain_run_end(s, i, n);
        if (i == n) break;
        char e = kEscapes[s[i]];
        if (!e) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        out.push_back('\\');
        out.push_back(e);
        if (e == 'u') {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "00";
            out.push_back(kHex[s[i] >> 4]);
            out.push_back(kHex[s[i] & 0xF]);
        }
    }
    out.append(text.data() + run, n - run);
    out.push_back('"');
}

void append_f32(std::string& out, float v) { debug::append_shortest_text(out, v, -6, 12); }
void append_f64(std::string& out, double v) { debug::append_shortest_text(out, v, -5, 15); }

void Writer::key(std::string_view name) {
    separate();
    append_quoted(out_, name);
    out_.push_back(':');
    need_comma_ = false;
    if (non_finite_ == NonFinite::Refuse) last_key_.assign(name);
}

void Writer::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
}

void Writer::boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
    need_comma_ = true;
}

namespace {
template <typename I>
void append_integer(std::string& out, I v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}
}  // namespace

void Writer::unsigned_integer(std::uint64_t v) {
    separate();
    append_integer(out_, v);
    need_comma_ = true;
}

void Writer::signed_integer(std::int64_t v) {
    separate();
    append_integer(out_, v);
    need_comma_ = true;
}

bool Writer::refuse_non_finite() {
    if (non_finite_ == NonFinite::WriteNull) {
        null();
        return false;
    }
    if (!failed_) {
        failed_ = true;
        std::string message = "Cannot write a non-finite number as JSON";
        if (!last_key_.empty()) message += " (member `" + last_key_ + "`)";
        error_ = errors::application::create_generic_error(errors::ErrorCode::InvalidType, message);
    }
    // Keep the text well-formed for whoever still looks at it.
    null();
    return false;
}

void Writer::f32(float v) {
    if (!std::isfinite(v)) {
        refuse_non_finite();
        return;
    }
    separate();
    if (f32_form_ == F32Form::Widened) append_f64(out_, static_cast<double>(v));
    else append_f32(out_, v);
    need_comma_ = true;
}

void Writer::f64(double v) {
    if (!std::isfinite(v)) {
        refuse_non_finite();
        return;
    }
    separate();
    append_f64(out_, v);
    need_comma_ = true;
}

void Writer::string(std::string_view v) {
    separate();
    append_quoted(out_, v);
    need_comma_ = true;
}

errors::AppResult<void> Writer::finish() const {
    if (error_) return std::unexpected(*error_);
    return {};
}

}  // namespace shared_lib::json
