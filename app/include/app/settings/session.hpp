#pragma once

// The session: the user's authentication token and the client's private key,
// kept in the protected store, and the client identity of this run derived
// from that key (a stable client identifier, and a client session identifier
// salted anew at every start).

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/store/model.hpp"
#include "shared_lib/ws/types.hpp"

namespace app::session {

inline constexpr std::size_t kPrivateKeyLength = 32;
inline constexpr std::size_t kSaltLength = 16;
inline constexpr std::size_t kDerivedIdLength = 24;

struct SessionV1 {
    static constexpr std::string_view kModelName = "session";
    std::string client_id_private_key;
    std::optional<std::string> auth_token;
    // The name and headline this installation joins studios under: drawn
    // once, when it first joins, and replaced by each name the studio gives
    // it later (a headline taken away stays absent).
    std::optional<std::string> display_name;
    std::optional<std::string> display_name_headline;
    static SessionV1 make_default();
};
const shared_lib::json::RecordSpec<SessionV1>& json_record(std::type_identity<SessionV1>);

// SHA-256 of the text, written in base 62 (a-z, A-Z, 0-9) with one "a" per
// leading zero byte, cut to 24 characters.
std::string derive_id_from_key(std::string_view key);

// How a participant is shown to the others.
struct ParticipantName {
    std::string display_name;
    std::optional<std::string> headline;
    bool operator==(const ParticipantName&) const = default;
};

class Session {
public:
    // Never fails: a session that cannot be read gives a key for this run only.
    explicit Session(std::shared_ptr<store::Store> store);

    const shared_lib::ws::types::ClientIds& client_ids() const { return client_ids_; }
    // The token, or "Missing auth token".
    shared_lib::AppResult<std::string> auth_token();
    // The stored token, or none (no error for a missing token).
    shared_lib::AppResult<std::optional<std::string>> stored_auth_token();
    // An absent token removes it; the private key stays.
    shared_lib::AppResult<void> set_auth_token(std::optional<std::string> token);
    // The name this installation joins under: the stored one, or one that
    // `draw` makes now and that is stored beside the client key (kept for
    // this run only when it cannot be stored).
    ParticipantName participant_name(const std::function<ParticipantName()>& draw);
    // The name the studio gave this participant since: stored in place of
    // the one it joined under, and the one `participant_name` gives from
    // now on (for this run only when it cannot be stored).
    void keep_participant_name(ParticipantName name);

private:
    // Stores `name_` beside the client key; with `name_mutex_` held.
    void store_participant_name();

    shared_lib::ws::types::ClientIds client_ids_;
    store::Model<SessionV1> model_;
    std::mutex name_mutex_;
    std::optional<ParticipantName> name_;
};

// The session's store: the protected one of model "session".
std::shared_ptr<store::Store> session_store(const store::DataDir& data_dir,
                                            store::SecretBackend backend = store::SecretBackend::Automatic);

}  // namespace app::session
