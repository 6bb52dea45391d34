#pragma once

// A command's JSON answer: the value written by its JSON codec, or the
// AppError of a failed call (or of a value that cannot be written).

#include "app/commands/dispatcher.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/codec.hpp"

namespace app::commands {

template <typename T>
Reply json_value_reply(const T& value) {
    auto text = shared_lib::json::to_text(value);
    if (!text) return Reply::error(text.error());
    return Reply::value(std::move(*text));
}

template <typename T>
Reply json_result_reply(const shared_lib::AppResult<T>& result) {
    if (!result) return Reply::error(result.error());
    return json_value_reply(*result);
}

}  // namespace app::commands
