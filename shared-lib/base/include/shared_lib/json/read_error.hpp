#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "shared_lib/errors/app_error.hpp"

namespace shared_lib::json {

// Line and column as peers count them: lines from 1, columns
// in bytes from 1; a column of 0 stands just before the first byte of a line.
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool operator==(const Position&) const = default;
};

// A reading failure: the reader's message and, where the reading mode reports
// one, the place where reading stood.
struct ReadError {
    std::string message;
    std::optional<Position> position;

    // The message, followed by " at line L column C" when there is a position.
    std::string text() const;
    // The failure as the program's error (generic kind; logged once, here).
    errors::AppError into_app_error(errors::ErrorCode code = errors::ErrorCode::InvalidType,
                                    std::optional<std::string> id = std::nullopt) const;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

}  // namespace shared_lib::json
