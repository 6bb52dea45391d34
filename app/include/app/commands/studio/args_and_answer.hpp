#pragma once

// What the studio commands add to the shared frame of an edit
// (app/studio_edit/edit_frame.hpp): reading a call's arguments, and the
// answer of an edit.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/commands/shell_commands.hpp"
#include "shared_lib/errors/app_error.hpp"

namespace app::commands::studio {

namespace detail {
template <typename T>
struct OptionalArg : std::false_type {};
template <typename T>
struct OptionalArg<std::optional<T>> : std::true_type {};
}  // namespace detail

// The arguments under `keys`, read in that order; a `std::optional` one is
// none when its key is missing or null. The first refusal text otherwise.
template <typename... T, typename... Keys>
requires(sizeof...(T) == sizeof...(Keys)) std::expected<std::tuple<T...>, std::string> read_args(const Call& call,
                                                                                                 Keys... keys) {
    const auto one = [&call]<typename A>(std::type_identity<A>, std::string_view key) {
        if constexpr (detail::OptionalArg<A>::value) {
            return call.arg_opt<typename A::value_type>(key);
        } else {
            return call.arg<A>(key);
        }
    };
    // A braced list is evaluated left to right.
    std::tuple<std::expected<T, std::string>...> read{one(std::type_identity<T>{}, keys)...};
    std::optional<std::string> refused;
    // Stops at the first refusal.
    std::apply([&](const auto&... r) { (void)((r ? true : (refused = r.error(), false)) && ...); }, read);
    if (refused) return std::unexpected(std::move(*refused));
    return std::apply([](auto&... r) { return std::tuple<T...>{std::move(*r)...}; }, read);
}

// Null on success, else the error object.
Reply answer(const shared_lib::AppResult<void>& result);

}  // namespace app::commands::studio
