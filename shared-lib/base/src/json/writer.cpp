/*
 * Builds JSON text by appending to one string. Each value method calls separate(), appends its
 * text and sets need_comma_, while the key methods clear that flag so that the value after a key
 * follows its colon directly. Numbers that are not finite either become null or, under
 * NonFinite::Refuse, also record an error that finish() hands back, so a caller has to ask
 * finish() before using the text.
 */
#include "shared_lib/json/writer.hpp"

#include <algorithm>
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

// Whether any of the eight bytes in `word` needs an escape: a control
// character, '"' or '\\'. Exact for the block as a whole (the borrows of the
// subtractions can only mark bytes above a byte that matches).
bool block_needs_escape(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    // A byte below 0x20 borrows and gets its high bit set, as 0x1F - 0x20 gives 0xFF. Masking with
    // ~word drops bytes from 0x80 up, so UTF-8 sequences pass unescaped. The XORs below turn a
    // matching byte into zero, which zero_byte then finds.
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
    return (below_space | zero_byte(word ^ (kOnes * '"')) | zero_byte(word ^ (kOnes * '\\'))) != 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t run = 0;  // start of the pending unescaped run
    std::size_t i = 0;
    while (i < text.size()) {
        // Most texts (ids, names) hold nothing to escape: skip them eight bytes at a time.
        if (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            if (!block_needs_escape(word)) {
                i += 8;
                continue;
            }
        }
        // Reached for a block with something to escape, or for a tail shorter than eight bytes.
        // Plain bytes stay pending in the run and are copied in one piece: for a, newline, b the
        // loop appends "a", then the two characters \n, sets run to 2, and the append after the
        // loop adds "b".
        const std::size_t block_end = std::min(i + 8, text.size());
        for (; i < block_end; ++i) {
            char e = kEscapes[static_cast<unsigned char>(text[i])];
            if (!e) continue;
            out.append(text.data() + run, i - run);
            run = i + 1;
            out.push_back('\\');
            out.push_back(e);
            if (e == 'u') {
                static constexpr char kHex[] = "0123456789abcdef";
                auto c = static_cast<unsigned char>(text[i]);
                out += "00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            }
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

std::string quoted_key_text(std::string_view name) {
    std::string out;
    append_quoted(out, name);
    out.push_back(':');
    return out;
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

// `quoted` goes out unchanged, so it must already hold the quotes, the escapes and the colon, as
// quoted_key_text() builds them. `name` only serves the error message.
void Writer::quoted_key(std::string_view name, std::string_view quoted) {
    separate();
    out_.append(quoted);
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
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no check.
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
    // Only the first failure is kept, named after the latest key written; later ones still write
    // null.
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
    // Widened converts to double first, so the text shows the digits of that double and follows
    // the bounds of append_f64.
    if (f32_form_ == F32Form::Widened)
        append_f64(out_, static_cast<double>(v));
    else
        append_f32(out_, v);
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
