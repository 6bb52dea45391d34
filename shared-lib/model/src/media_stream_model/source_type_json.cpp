// JSON form of the media stream source type.

#include <array>
#include <string_view>

#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"

namespace shared_lib::media_stream {

namespace {
// The spec receives only these texts, so position ties a name to its enumerator: keep the order.
// The spellings match json_name.
constexpr std::array<std::string_view, 7> kSourceTypeJsonNames{"devices",       "application", "browser", "screen",
                                                               "inboundWebrtc", "file",        "internal"};
}

const json::EnumSpec<MediaStreamSourceType>& json_enum(std::type_identity<MediaStreamSourceType>) {
    // Built on the first call and kept, so the returned reference stays valid.
    static const json::EnumSpec<MediaStreamSourceType> spec(kSourceTypeJsonNames, {.index_when_buffered = true});
    return spec;
}

}  // namespace shared_lib::media_stream
