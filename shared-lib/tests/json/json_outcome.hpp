#pragma once

// One text per reading outcome, so that case tables compare strings:
// "ok <value written back>" or the error text (with its position, if any).

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/json/codec.hpp"

namespace json_test {

template <typename T>
std::string outcome(std::string_view text, const shared_lib::json::ReadContext& ctx) {
    auto value = shared_lib::json::from_text<T>(text, ctx);
    if (!value) return value.error().text();
    auto written = shared_lib::json::to_text(*value);
    return written ? "ok " + *written : "unwritable";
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

}  // namespace json_test
