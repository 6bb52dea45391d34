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
#include "app/studio_edit/edit_frame.hpp"
#include "app/studio_edit/engines.hpp"
#include "app/studio_edit/utils.hpp"

namespace app::commands::studio {

// The shared frame of an edit and its helpers, as the commands name them.
namespace engines = studio_edit::engines;
namespace utils = studio_edit::utils;
using multiplayer::ChangeTicket;
using multiplayer::StudioWriteGuard;
using shared_lib::AppResult;
using shared_lib::studio::state::StateChange;
using shared_lib::studio::state::StudioState;
using studio_edit::build_change;
using studio_edit::centre;
using studio_edit::checked_edit;
using studio_edit::edit_studio;
using studio_edit::edit_then_engine;
using studio_edit::emit_studio_state;
using studio_edit::EngineStep;
using studio_edit::fit_and_centre;
using studio_edit::kLogTarget;
using studio_edit::local_client_id;
using studio_edit::LockPattern;
using studio_edit::Placement;
using studio_edit::publish;
using studio_edit::reserve_change;
using studio_edit::send_change;
using studio_edit::StudioEdit;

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
Reply answer(const AppResult<void>& result);

}  // namespace app::commands::studio
