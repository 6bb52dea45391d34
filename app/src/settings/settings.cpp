/*
 * Reads and writes three kinds of persisted record: the theme, the monitored audio sources and the
 * session. Each has a field table that ties its members to JSON names, and a class that reaches
 * its store through a model. The first two classes only read here, while Session also writes, by
 * taking the model's lock, changing the record it reads and storing it whole. Session fixes its
 * client identity once, in its constructor, and later compares the stored key with that identity
 * before it saves a participant name.
 */
#include "app/settings/app_settings.hpp"
#include "app/settings/audio_engine_settings.hpp"
#include "app/settings/session.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/derived_id.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app {

namespace json = shared_lib::json;
using shared_lib::AppResult;

namespace app_settings {

// to_string looks names up in this same table, so a new mode needs its row here. The static spec
// is built on the first call and lives until exit, which keeps the returned reference valid.
const json::EnumSpec<ThemeModeV1>& json_enum(std::type_identity<ThemeModeV1>) {
    static const json::EnumSpec<ThemeModeV1> spec{
        {{ThemeModeV1::Light, "light"}, {ThemeModeV1::Dark, "dark"}, {ThemeModeV1::System, "system"}}};
    return spec;
}

std::string_view to_string(ThemeModeV1 mode) { return json_enum(std::type_identity<ThemeModeV1>{}).name(mode); }

const json::RecordSpec<AppSettingsV1>& json_record(std::type_identity<AppSettingsV1>) {
    static const json::RecordSpec<AppSettingsV1> spec{"AppSettingsV1",
                                                      {json::field<&AppSettingsV1::theme_mode>("themeMode")}};
    return spec;
}

AppSettings::AppSettings(const store::DataDir& data_dir)
    : model_(store::InternalModel<AppSettingsV1>(store::get_store("app_settings.json", data_dir))) {}

ThemeModeV1 AppSettings::theme_mode() {
    auto record = model_.read();
    // A failed read is not reported: the caller just gets Dark.
    return record ? record->theme_mode : ThemeModeV1::Dark;
}

}  // namespace app_settings

namespace audio_engine_settings {

const json::RecordSpec<AudioEngineSettingsV1>& json_record(std::type_identity<AudioEngineSettingsV1>) {
    static const json::RecordSpec<AudioEngineSettingsV1> spec{
        "AudioEngineSettingsV1", {json::field<&AudioEngineSettingsV1::monitored_source_ids>("monitoredSourceIds")}};
    return spec;
}

AudioEngineSettings::AudioEngineSettings(const store::DataDir& data_dir, shared_lib::ws::types::ClientIds client_ids)
    : client_ids_(std::move(client_ids)),
      model_(store::InternalModel<AudioEngineSettingsV1>(store::get_store("audio_engine_settings.json", data_dir))) {}

AppResult<std::set<std::string>> AudioEngineSettings::get_monitor_source_ids() {
    auto record = model_.read();
    // Unlike the theme, a failed read reaches the caller, who can tell it from an empty set.
    if (!record) return std::unexpected(record.error());
    return std::move(record->monitored_source_ids);
}

}  // namespace audio_engine_settings

namespace session {

// Every call draws a new key, so two defaults never stand for the same client; the other fields
// keep their own defaults.
SessionV1 SessionV1::make_default() {
    return {.client_id_private_key = shared_lib::utils::rand::random_alphanumeric(kPrivateKeyLength)};
}

const json::RecordSpec<SessionV1>& json_record(std::type_identity<SessionV1>) {
    static const json::RecordSpec<SessionV1> spec{
        "SessionV1",
        {json::field<&SessionV1::client_id_private_key>("clientIdPrivateKey"),
         json::field<&SessionV1::auth_token>("authToken"), json::field<&SessionV1::display_name>("displayName"),
         json::field<&SessionV1::display_name_headline>("displayNameHeadline")}};
    return spec;
}

std::string derive_id_from_key(std::string_view key) { return shared_lib::utils::derive_id_from_key(key); }

std::shared_ptr<store::Store> session_store(const store::DataDir& data_dir, store::SecretBackend backend) {
    return store::get_protected_store(SessionV1::kModelName, data_dir, backend);
}

Session::Session(std::shared_ptr<store::Store> store) : model_(store::InternalModel<SessionV1>(std::move(store))) {
    std::string key;
    if (auto record = model_.read()) key = std::move(record->client_id_private_key);
    // A key that cannot be read or stored serves this run only.
    if (key.empty()) key = shared_lib::utils::rand::random_alphanumeric(kPrivateKeyLength);
    // The salt is drawn anew for each Session and is not written to the record. With key "K" and
    // salt "S", client_id comes from "K" and stays the same while the key is kept, but
    // client_session_id comes from "KS" and differs from run to run.
    const auto salt = shared_lib::utils::rand::random_alphanumeric(kSaltLength);
    client_ids_ = {.client_id = derive_id_from_key(key),
                   .client_session_id = derive_id_from_key(key + salt),
                   .client_id_private_key = key,
                   .client_session_id_salt = salt};
}

// Two layers of result: an error means the record could not be read, an empty optional that it was
// read and holds no token.
AppResult<std::optional<std::string>> Session::stored_auth_token() {
    auto record = model_.read();
    if (!record) return std::unexpected(record.error());
    return std::move(record->auth_token);
}

// Folds both layers of stored_auth_token into one, so a missing token becomes an error too.
AppResult<std::string> Session::auth_token() {
    auto token = stored_auth_token();
    if (!token) return std::unexpected(token.error());
    if (!*token) {
        return std::unexpected(
            shared_lib::errors::application::create_generic_error(shared_lib::ErrorCode::Error, "Missing auth token"));
    }
    return std::move(**token);
}

// Passing nullopt clears the token. The record is read after the lock is taken and written back
// before it is released, so the other fields go back as they were just read.
AppResult<void> Session::set_auth_token(std::optional<std::string> token) {
    auto lock = model_.get_lock();
    if (!lock) return std::unexpected(lock.error());
    auto record = (*lock)->get();
    if (!record) return std::unexpected(record.error());
    record->auth_token = std::move(token);
    return (*lock)->set_versioned(*record);
}

// The name comes from memory, then from the record, then from draw, and is remembered whichever
// way it came. draw runs with name_mutex_ held, so it must not call back into this method or
// keep_participant_name.
ParticipantName Session::participant_name(const std::function<ParticipantName()>& draw) {
    std::lock_guard held(name_mutex_);
    if (name_) return *name_;
    if (auto record = model_.read(); record && record->display_name) {
        name_ = ParticipantName{*record->display_name, record->display_name_headline};
        return *name_;
    }
    name_ = draw();
    // Needs name_ set first, because the name to store is read from there.
    store_participant_name();
    return *name_;
}

void Session::keep_participant_name(ParticipantName name) {
    std::lock_guard held(name_mutex_);
    // An unchanged name costs no store access.
    if (name_ == name) return;
    name_ = std::move(name);
    store_participant_name();
}

// Callers hold name_mutex_ and have set name_, which is dereferenced here unchecked. A failure
// leaves name_ in place, so this run goes on using it.
void Session::store_participant_name() {
    auto lock = model_.get_lock();
    if (!lock) return;
    auto record = (*lock)->get();
    if (!record) return;
    // A record whose key differs from this run's belongs to nobody now.
    if (record->client_id_private_key != client_ids_.client_id_private_key) return;
    record->display_name = name_->display_name;
    record->display_name_headline = name_->headline;
    if (auto stored = (*lock)->set_versioned(*record); !stored)
        shared_lib::logging::warn("Quillmoor::session", "The participant's name is kept for this run only: {}",
                                  stored.error().message());
}

}  // namespace session

}  // namespace app
