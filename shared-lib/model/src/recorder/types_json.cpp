// JSON form of the recorder status.

#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/recorder/types.hpp"

namespace shared_lib::recorder {

const json::EnumSpec<RecorderStatus>& json_enum(std::type_identity<RecorderStatus>) {
    static const json::EnumSpec<RecorderStatus> spec(kRecorderStatusNames);
    return spec;
}

}  // namespace shared_lib::recorder
