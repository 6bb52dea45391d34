/*
 * Gives the JSON form of a capture type and of the records describing a captured window and a
 * capture source. The three known kinds are bare strings, while an unknown kind is an object with
 * one key that carries its text. The reader tries the object form first and then looks the name up
 * in a table whose order the index checks rely on.
 */
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/system/screen_capture.hpp"

namespace shared_lib::json {

using system::types::ScreenCaptureType;

namespace {

// The positions matter: unit_value maps 0 to 2, and the reader compares against 3 for "unknown".
constexpr std::array<std::string_view, 4> kNames{"app", "display", "window", "unknown"};

// Every index above 1 becomes window, so the caller must turn away 3 beforehand.
ScreenCaptureType unit_value(std::size_t index) {
    return index == 0   ? ScreenCaptureType::app()
           : index == 1 ? ScreenCaptureType::display()
                        : ScreenCaptureType::window();
}

}  // namespace

// Read as an externally tagged enumeration: three unit variants and the
// newtype variant "unknown" holding the kept text.
ReadStatus Codec<ScreenCaptureType>::read(const ReadContext& ctx, Value v, ScreenCaptureType& out) {
    // The size is checked before the first child is looked at, so an empty object never gets
    // dereferenced.
    if (v.is_object() && v.size() == 1 && (*v.children().begin()).key() == "unknown") {
        std::string text;
        if (auto s = read_string(ctx, *v.children().begin(), text); !s) return s;
        out = ScreenCaptureType::unknown(std::move(text));
        return {};
    }
    auto index = read_enum_index(ctx, v, kNames, {.index_when_buffered = true});
    if (!index) return std::unexpected(index.error());
    // A bare "unknown" lacks the text that this variant must hold, so it is an error.
    if (*index == 3) return std::unexpected(ctx.invalid_type("unit variant", "newtype variant", ctx.at_value(v)));
    out = unit_value(*index);
    return {};
}

void Codec<ScreenCaptureType>::write(Writer& w, const ScreenCaptureType& v) {
    if (v.kind() != ScreenCaptureType::Kind::Unknown) {
        w.string(v.to_string());
        return;
    }
    // An unknown kind with the text "tablet" is written as {"unknown":"tablet"}, which the object
    // branch of the reader turns back into the same value.
    w.begin_object();
    w.key("unknown");
    w.string(v.kept_text());
    w.end_object();
}

}  // namespace shared_lib::json

namespace shared_lib::system::types {

const json::RecordSpec<WindowCaptureInfo>& json_record(std::type_identity<WindowCaptureInfo>) {
    static const json::RecordSpec<WindowCaptureInfo> spec{
        "WindowCaptureInfo",
        {
            json::field<&WindowCaptureInfo::pid>("pid"),
            json::field<&WindowCaptureInfo::executable_path>("executablePath"),
            json::field<&WindowCaptureInfo::title>("title"),
        }};
    return spec;
}

const json::RecordSpec<ScreenCaptureInfo>& json_record(std::type_identity<ScreenCaptureInfo>) {
    static const json::RecordSpec<ScreenCaptureInfo> spec{
        "ScreenCaptureInfo",
        {
            json::field<&ScreenCaptureInfo::id>("id"),
            json::field<&ScreenCaptureInfo::type>("type"),
            json::field<&ScreenCaptureInfo::name>("name"),
            json::field<&ScreenCaptureInfo::window_info>("windowInfo"),
            json::field<&ScreenCaptureInfo::display_info>("displayInfo"),
            json::field<&ScreenCaptureInfo::thumbnail>("thumbnail"),
            json::field<&ScreenCaptureInfo::is_active>("isActive"),
        }};
    return spec;
}

}  // namespace shared_lib::system::types
