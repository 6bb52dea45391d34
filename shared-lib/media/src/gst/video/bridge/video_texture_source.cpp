/*
 * Serves the texture key and its frame news: it describes the key for logs and JSON, hashes it,
 * and calls the listeners of a set of demands when a frame has arrived. The description, the JSON
 * record and the hash each go through the same three fields, so a change to the key touches all of
 * them.
 */
#include "shared_lib/gst/video/bridge/video_texture_source.hpp"
#include "shared_lib/utils/hash.hpp"

#include <algorithm>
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
    static const json::RecordSpec<VideoTextureKey> spec{"VideoTextureKey",
                                                        {
                                                            json::field<&VideoTextureKey::canvas_key>("canvas_key"),
                                                            json::field<&VideoTextureKey::source_id>("source_id"),
                                                            json::field<&VideoTextureKey::device_id>("device_id"),
                                                        }};
    return spec;
}

// A listener shared by several demands is called once per frame: two demands holding the same one
// give one call, not two. Sameness is that of the pointer, and null or empty listeners are
// skipped. The calls run on the caller's thread, so a slow listener delays those after it.
void tell_frame_arrived(const std::vector<std::shared_ptr<TextureDemand>>& demands) {
    std::vector<TextureDemand::FrameListener> told;
    const auto tell = [&](const TextureDemand::FrameListener& listener) {
        if (!listener || !*listener || std::ranges::find(told, listener) != told.end()) return;
        told.push_back(listener);
        (*listener)();
    };
    for (const auto& demand : demands) {
        if (!demand) continue;
        tell(demand->drawn_listener());
        tell(demand->stream_listener());
    }
}

std::size_t hash_value(const VideoTextureKey& key) {
    std::size_t seed = std::hash<shared_lib::utils::math::CanvasKey>{}(key.canvas_key);
    utils::hash_combine(seed, std::hash<std::string_view>{}(key.source_id));
    utils::hash_combine(seed, std::hash<std::uint32_t>{}(key.device_id));
    return seed;
}

}  // namespace shared_lib::gst::video::bridge
