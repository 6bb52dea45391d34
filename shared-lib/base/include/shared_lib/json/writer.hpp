#pragma once

// Compact JSON text appended to a caller's buffer, members in the order they
// are written, no white space. Floats are written in their shortest
// round-trip form ("0.1", "30.0", "1e20", "1.5e-7").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"

namespace shared_lib::json {

// What the writer does with NaN and infinities, fixed per writer so that one
// format decides it once: refuse (the write fails; nothing non-finite leaves
// the program as a number) or write null where a format asks for that.
enum class NonFinite : std::uint8_t { Refuse, WriteNull };

// How an f32 is written: in its own shortest form ("0.1"), or widened to f64
// first ("0.10000000149011612"), as a generic JSON value holds it.
enum class F32Form : std::uint8_t { Shortest, Widened };

class Writer {
public:
    explicit Writer(std::string& out, NonFinite non_finite = NonFinite::Refuse, F32Form f32_form = F32Form::Shortest)
        : out_(out), non_finite_(non_finite), f32_form_(f32_form) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // A member key; the next write is its value.
    void key(std::string_view name);
    // The same for a key whose quoted text with its colon (`"name":`) was
    // made once beforehand (record tables), so that it is not scanned again.
    void quoted_key(std::string_view name, std::string_view quoted);

    void null();
    void boolean(bool v);
    void unsigned_integer(std::uint64_t v);
    void signed_integer(std::int64_t v);
    void f32(float v);
    void f64(double v);
    void string(std::string_view v);

    // Whether a non-finite number was refused; the output is then incomplete.
    bool failed() const { return failed_; }
    // The outcome of the whole write: the error of the first refused number.
    errors::AppResult<void> finish() const;

private:
    void separate() {
        if (need_comma_) out_.push_back(',');
    }
    void open(char c) {
        separate();
        out_.push_back(c);
        need_comma_ = false;
    }
    void close(char c) {
        out_.push_back(c);
        need_comma_ = true;
    }
    bool refuse_non_finite();

    std::string& out_;
    NonFinite non_finite_;
    F32Form f32_form_;
    bool need_comma_ = false;
    bool failed_ = false;
    std::string last_key_;
    std::optional<errors::AppError> error_;
};

// Appends `text` as a JSON string: quote, backslash and control characters
// escaped (\b \t \n \f \r, others as \u00xx), everything else as it stands.
void append_quoted(std::string& out, std::string_view text);
// `"name":`, the text `quoted_key` expects.
std::string quoted_key_text(std::string_view name);

// The shortest forms of the writer: plain decimals for decimal exponents in
// [-5, 15] (f64) and [-6, 12] (f32), exponent form otherwise.
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);

}  // namespace shared_lib::json
