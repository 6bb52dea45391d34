#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shared_lib::locale {

// The short locale code ("hr", "nb", "zh") for the English name of a
// language as font files report it ("Croatian (Latin)"); only the first word
// counts. Empty when the language is not known.
std::optional<std::string> language_to_locale(std::string_view language);

}  // namespace shared_lib::locale
