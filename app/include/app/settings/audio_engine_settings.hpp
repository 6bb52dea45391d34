/*
 * Pairs a persisted set of source ids with the client ids of this run; reads and edits of the set
 * go through the mutex of `Model`.
 */
#pragma once

// The audio-engine settings model: the sources played on the local monitor,
// kept in audio_engine_settings.json in the data directory.

#include <set>
#include <string>

#include "app/store/model.hpp"
#include "shared_lib/ws/types.hpp"

namespace app::audio_engine_settings {

inline constexpr std::string_view kLogTarget = "Quillmoor::audio_engine_settings";

struct AudioEngineSettingsV1 {
    static constexpr std::string_view kModelName = "audio_engine_settings";
    std::set<std::string> monitored_source_ids;
    // The empty set, which `InternalModel::deserialize` stores and returns when no record exists
    // yet.
    static AudioEngineSettingsV1 make_default() { return {}; }
};
const shared_lib::json::RecordSpec<AudioEngineSettingsV1>& json_record(std::type_identity<AudioEngineSettingsV1>);

class AudioEngineSettings {
public:
    AudioEngineSettings(const store::DataDir& data_dir, shared_lib::ws::types::ClientIds client_ids);

    shared_lib::AppResult<std::set<std::string>> get_monitor_source_ids();
    // To edit, hold one guard from `get_lock` across `get` and `set_versioned`; with two separate
    // locks, another thread's change in between would be overwritten.
    store::Model<AudioEngineSettingsV1>& model() { return model_; }
    const shared_lib::ws::types::ClientIds& client_ids() const { return client_ids_; }

private:
    shared_lib::ws::types::ClientIds client_ids_;
    store::Model<AudioEngineSettingsV1> model_;
};

}  // namespace app::audio_engine_settings
