#pragma once

#include <cstddef>
#include <string_view>

namespace shared_lib::utf8 {

// Decodes the UTF-8 sequence at `s[i]` and moves `i` past it. A byte that
// starts no complete sequence gives -1 and moves `i` by that one byte, so a
// caller walking a string never stops on bad input.
long decode_utf8(std::string_view s, std::size_t& i);

}  // namespace shared_lib::utf8
