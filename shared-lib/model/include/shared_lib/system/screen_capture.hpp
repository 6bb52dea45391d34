#pragma once

// What a screen source captures, and one capturable target as the capture
// enumerator reports it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/json/fwd.hpp"
#include "shared_lib/media_types/serializable_media_device.hpp"

namespace shared_lib::system::types {

// app, display, window, or any other capture-type text kept unchanged so
// that it is written back exactly as it was read.
class ScreenCaptureType {
public:
    enum class Kind : std::uint8_t { App, Display, Window, Unknown };

    ScreenCaptureType() : kind_(Kind::Display) {}

    static ScreenCaptureType app() { return ScreenCaptureType(Kind::App, {}); }
    static ScreenCaptureType display() { return ScreenCaptureType(Kind::Display, {}); }
    static ScreenCaptureType window() { return ScreenCaptureType(Kind::Window, {}); }
    static ScreenCaptureType unknown(std::string text) { return ScreenCaptureType(Kind::Unknown, std::move(text)); }
    // "app", "display", "window" exactly; anything else is kept.
    static ScreenCaptureType from_text(std::string text);

    Kind kind() const { return kind_; }
    const std::string& kept_text() const { return text_; }
    std::string to_string() const;
    debug::DebugForm debug_form() const;
    bool operator==(const ScreenCaptureType&) const = default;

private:
    ScreenCaptureType(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

struct WindowCaptureInfo {
    std::uint32_t pid = 0;
    std::string executable_path;
    std::string title;
    bool operator==(const WindowCaptureInfo&) const = default;
};

// One capturable display, application or window, as listed to the user and
// sent back when the user picks it.
struct ScreenCaptureInfo {
    std::string id;
    ScreenCaptureType type;
    std::string name;
    std::optional<WindowCaptureInfo> window_info;
    // The display as a capture device.
    std::optional<media_types::SerializableMediaDevice> display_info;
    // A preview image of the target, as the capture enumerator encodes it.
    std::optional<std::string> thumbnail;
    bool is_active = false;
    bool operator==(const ScreenCaptureInfo&) const = default;
};

// JSON: {"pid","executablePath","title"} and {"id","type","name",
// "windowInfo","displayInfo","thumbnail","isActive"} with absent optional
// members left out; both also read from arrays of their values.
const json::RecordSpec<WindowCaptureInfo>& json_record(std::type_identity<WindowCaptureInfo>);
const json::RecordSpec<ScreenCaptureInfo>& json_record(std::type_identity<ScreenCaptureInfo>);

}  // namespace shared_lib::system::types

namespace shared_lib::json {

// "app", "display", "window", or {"unknown": text} for kept text. Buffered
// documents may also name app, display or window by position (0 to 2).
template <>
struct Codec<system::types::ScreenCaptureType> {
    static ReadStatus read(const ReadContext& ctx, Value v, system::types::ScreenCaptureType& out);
    static void write(Writer& w, const system::types::ScreenCaptureType& v);
};

}  // namespace shared_lib::json
