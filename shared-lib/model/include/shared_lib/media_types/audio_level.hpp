#pragma once

#include <string>
#include <vector>

#include "shared_lib/json/fwd.hpp"

typedef struct _GValue GValue;

namespace shared_lib::media_types {

// One level reading of a source's audio, one entry per channel, each 0..1
// (0 for -60 dB or quieter, 1 for full scale, linear in decibels between).
struct AudioLevel {
    std::vector<double> rms;
    std::vector<double> peak;
    std::vector<double> decay;
    std::string source_id;

    bool operator==(const AudioLevel&) const = default;
};

// JSON: {"rms": [...], "peak": [...], "decay": [...], "sourceId": "..."}.
const json::RecordSpec<AudioLevel>& json_record(std::type_identity<AudioLevel>);

// Maps a "level" message's array of decibel values to 0..1 levels; NaN
// counts as -60 dB.
std::vector<double> gst_value_array_to_level(const GValue* array);

// The same mapping for one value.
double decibels_to_level(double db);

}  // namespace shared_lib::media_types
