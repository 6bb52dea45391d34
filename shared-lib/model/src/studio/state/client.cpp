/*
 * Gives a studio client its two outside forms: a debug record that prints members under their C++
 * names, and a JSON record under camelCase keys. The role is spelled differently in each, "Owner"
 * in debug text and "owner" in JSON. A member added to Client has to be listed in both forms,
 * since neither is derived from the other.
 */
#include "shared_lib/studio/state/client.hpp"

#include <array>
#include <string_view>

#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"

namespace shared_lib::studio::state {

using debug::DebugForm;

// Anything other than Owner prints as Guest, so a third role would need a case here as well as an
// entry in the JSON table.
DebugForm debug_form_of(Role v) { return DebugForm::atom(v == Role::Owner ? "Owner" : "Guest"); }

DebugForm Client::debug_form() const {
    auto f = DebugForm::record("Client");
    f.field("avatar_url", debug::optional_str(avatar_url));
    f.field("display_name", DebugForm::str(display_name));
    f.field("display_name_headline", debug::optional_str(display_name_headline));
    f.field("id", DebugForm::str(id));
    f.field("key", DebugForm::str(key));
    f.field("role", debug_form_of(role));
    f.field("user_id", debug::optional_str(user_id));
    return f;
}

const json::EnumSpec<Role>& json_enum(std::type_identity<Role>) {
    static const json::EnumSpec<Role> spec{{{Role::Owner, "owner"}, {Role::Guest, "guest"}}};
    return spec;
}

// The argument carries no data; its type alone picks this overload. The spec is a function-local
// static built on the first call, so the returned reference stays valid.
const json::RecordSpec<Client>& json_record(std::type_identity<Client>) {
    static const json::RecordSpec<Client> spec{"Client",
                                               {
                                                   json::field<&Client::avatar_url>("avatarUrl"),
                                                   json::field<&Client::display_name>("displayName"),
                                                   json::field<&Client::display_name_headline>("displayNameHeadline"),
                                                   json::field<&Client::id>("id"),
                                                   json::field<&Client::key>("key"),
                                                   json::field<&Client::role>("role"),
                                                   json::field<&Client::user_id>("userId"),
                                               }};
    return spec;
}

}  // namespace shared_lib::studio::state
