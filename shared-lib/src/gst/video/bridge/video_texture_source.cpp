/*
 * Gives VideoTextureKey its debug form, its JSON record and its hash, each built from the canvas
 * key, the source id and the device id. A field added to the key has to be added in all three
 * places.
 */
#include "shared_lib/gst/video/bridge/video_texture_source.hpp"

#include <functional>
#include <string_view>

namespace shared_lib::gst::video::bridge {

debug::DebugForm VideoTextureKey::debug_form() const {
    auto form = debug::DebugForm::record("VideoTextureKey");
    form.field("canvas_key", canvas_key.debug_form())
        .field("source_id", debug::DebugForm::str(source_id))
        .field("device_id", debug::DebugForm::unsigned_integer(device_id));
    return form;
}

const json::RecordSpec<VideoTextureKey>& json_record(std::type_identity<VideoTextureKey>) {
    // Built on the first call and then shared, so the returned reference stays valid.
    static const json::RecordSpec<VideoTextureKey> spec{
        "VideoTextureKey",
        {
            json::field<&VideoTextureKey::canvas_key>("canvas_key"),
            json::field<&VideoTextureKey::source_id>("source_id"),
            json::field<&VideoTextureKey::device_id>("device_id"),
        }};
    return spec;
}

std::size_t hash_value(const VideoTextureKey& key) {
    std::size_t seed = std::hash<utils::math::CanvasKey>{}(key.canvas_key);
    // The shifted seed makes the result depend on the order of mixing, so the same values in
    // swapped places generally hash differently.
    auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string_view>{}(key.source_id));
    mix(std::hash<std::uint32_t>{}(key.device_id));
    return seed;
}

}  // namespace shared_lib::gst::video::bridge
