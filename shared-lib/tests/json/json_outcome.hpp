#pragma once

// One text per reading outcome, so that case tables compare strings:
// "ok <value written back>" or the error text (with its position, if any).

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/ipc_argument.hpp"

namespace json_test {

template <typename T>
std::string outcome_of(const shared_lib::json::ReadResult<T>& value) {
    if (!value) return value.error().text();
    auto written = shared_lib::json::to_text(*value);
    return written ? "ok " + *written : "unwritable";
}

template <typename T>
std::string outcome(std::string_view text, const shared_lib::json::ReadContext& ctx) {
    return outcome_of(shared_lib::json::from_text<T>(text, ctx));
}

// `text` read as an IPC command's argument.
template <typename T>
std::string ipc_outcome(std::string_view text) {
    return outcome_of(shared_lib::json::read_ipc_argument<T>(text));
}

inline const shared_lib::json::ReadContext kDirect{shared_lib::json::Mode::Direct};
inline const shared_lib::json::ReadContext kBuffered{shared_lib::json::Mode::Buffered};

// A text and its outcome read directly (with position) and from held content.
struct ModeCase {
    std::string text;
    std::string direct;
    std::string buffered;
};

// The same outcome in both modes, the direct one with `position` (a column
// on line 1) when given.
inline ModeCase both(std::string text, std::string message, const char* position = nullptr) {
    std::string direct = position ? message + " at line 1 column " + position : message;
    return {std::move(text), direct, std::move(message)};
}

template <typename T>
void expect_outcomes(const std::vector<ModeCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<T>(c.text, kDirect), c.direct) << c.text;
        EXPECT_EQ(outcome<T>(c.text, kBuffered), c.buffered) << c.text;
    }
}

// A text and its outcome read from held content and as an IPC argument.
struct HeldCase {
    std::string text;
    std::string buffered;
    std::string ipc;
};

// The same outcome in both.
inline HeldCase same(std::string text, std::string result) { return {std::move(text), result, result}; }

template <typename T>
void expect_held_outcomes(const std::vector<HeldCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<T>(c.text, kBuffered), c.buffered) << c.text;
        EXPECT_EQ(ipc_outcome<T>(c.text), c.ipc) << c.text;
    }
}

}  // namespace json_test
