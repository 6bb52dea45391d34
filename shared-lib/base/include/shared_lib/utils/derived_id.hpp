#pragma once

// The identifier a client and its service both derive from the client's
// private key (and, salted, its session identifier), so neither has to send
// it to the other.

#include <cstddef>
#include <string>
#include <string_view>

namespace shared_lib::utils {

inline constexpr std::size_t kDerivedIdLength = 24;

// SHA-256 of the text, written in base 62 (a-z, A-Z, 0-9) with one "a" per
// leading zero byte, cut to 24 characters.
std::string derive_id_from_key(std::string_view key);

}  // namespace shared_lib::utils
