/*
 * Holds one participant's identity, display texts and role as a plain value, and declares its
 * debug and JSON hooks.
 */
#pragma once

// A participant of the studio.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/json/fwd.hpp"

namespace shared_lib::studio::state {

enum class Role : std::uint8_t { Owner, Guest };

struct Client {
    std::optional<std::string> avatar_url;
    std::string display_name;
    std::optional<std::string> display_name_headline;
    std::string id;
    std::string key;  // change key, renewed by every edit
    Role role = Role::Owner;
    std::optional<std::string> user_id;

    debug::DebugForm debug_form() const;
    // Compares every member, key included, so clients alike in all but their keys, "a" and "b",
    // are unequal.
    bool operator==(const Client&) const = default;
};

debug::DebugForm debug_form_of(Role v);
inline debug::DebugForm debug_form_of(const Client& v) { return v.debug_form(); }

// The type_identity argument only selects the overload, so no Role value is needed.
const json::EnumSpec<Role>& json_enum(std::type_identity<Role>);
const json::RecordSpec<Client>& json_record(std::type_identity<Client>);

}  // namespace shared_lib::studio::state
