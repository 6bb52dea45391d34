#pragma once

// One studio source: the content a node shows, one of thirteen kinds.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/source/banner.hpp"
#include "shared_lib/studio/source/browser.hpp"
#include "shared_lib/studio/source/comment.hpp"
#include "shared_lib/studio/source/devices.hpp"
#include "shared_lib/studio/source/file.hpp"
#include "shared_lib/studio/source/group.hpp"
#include "shared_lib/studio/source/image.hpp"
#include "shared_lib/studio/source/layout.hpp"
#include "shared_lib/studio/source/placeholder.hpp"
#include "shared_lib/studio/source/scene.hpp"
#include "shared_lib/studio/source/screen.hpp"
#include "shared_lib/studio/source/shape.hpp"
#include "shared_lib/studio/source/text.hpp"

namespace shared_lib::studio::source {

// Kinds in declaration order; the index is the kind's number.
enum class SourceKind : std::uint8_t {
    Banner,
    Browser,
    Comment,
    Devices,
    File,
    Group,
    Image,
    Layout,
    Placeholder,
    Scene,
    Screen,
    Shape,
    Text,
};

// Lower-case kind names, the same texts as the JSON tags.
inline constexpr std::array<std::string_view, 13> kSourceKindTags{
    "banner", "browser",     "comment", "devices", "file",  "group", "image",
    "layout", "placeholder", "scene",   "screen",  "shape", "text"};

inline constexpr std::array<std::string_view, 13> kSourceKindNames{
    "Banner", "Browser",     "Comment", "Devices", "File",  "Group", "Image",
    "Layout", "Placeholder", "Scene",   "Screen",  "Shape", "Text"};

// What the media kinds (browser, devices, file and screen sources) carry
// alike: the tracks the source asks for (null: none), the stream that plays
// them and the participant whose media it is. It points into its source.
struct SourceMedia {
    const AudioSourceData* audio;
    const VideoSourceData* video;
    const std::string& stream_id;
    const std::string& client_id;
};

class Source {
public:
    using Variant =
        std::variant<BannerSource, BrowserSource, CommentSource, DevicesSource, FileSource, GroupSource, ImageSource,
                     LayoutSource, PlaceholderSource, SceneSource, ScreenSource, ShapeSource, TextSource>;

    // An empty banner, for readers that fill a source in place.
    Source() = default;

    template <typename Record>
    requires std::is_constructible_v<Variant, Record&&> Source(Record&& record) : v_(std::forward<Record>(record)) {}

    SourceKind kind() const { return static_cast<SourceKind>(v_.index()); }
    const Variant& variant() const { return v_; }
    Variant& variant() { return v_; }

    template <typename Record>
    const Record* as() const {
        return std::get_if<Record>(&v_);
    }
    template <typename Record>
    Record* as() {
        return std::get_if<Record>(&v_);
    }

    std::string_view kind_name() const { return kSourceKindTags[v_.index()]; }
    const std::string& id() const;

    // Pixel size: media kinds take it from their video record, a
    // placeholder is always 1920 x 1080.
    AppResult<std::pair<std::uint32_t, std::uint32_t>> size() const;
    AppResult<std::pair<float, float>> size_f() const;
    // The same without making (and logging) an error: nothing for a devices
    // or file source without a picture (a microphone, a sound file), which
    // code that only places pictures passes over.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size() const;
    // The source's media, none for a kind without: the one place that knows
    // which kinds are media kinds.
    std::optional<SourceMedia> media() const;
    // The media's stream.
    std::optional<std::string> stream_id() const;
    // Whether the source's media belongs to another participant; the
    // built-in lower-third page is local everywhere.
    bool is_remote(std::string_view local_client_id) const;
    // What a layout counts: a camera is a devices source with a picture,
    // media a file or a screen.
    bool is_camera() const;
    bool is_media() const;
    void set_key(std::string key);
    // Banners, comments and layouts have no free-text name: unchanged.
    void set_name(std::string name);
    // Devices sources only; true when the stored error changed.
    bool set_error(std::optional<SourceError> error);

    // `Kind(Record { .. })`.
    debug::DebugForm debug_form() const;

private:
    Variant v_;
};

// The device video size of a devices source record.
AppResult<std::pair<std::uint32_t, std::uint32_t>> video_size(const DevicesSource& source);

// 48 kHz stereo at unit volume, no processing, feeding the "vod" mixer.
AudioSourceData default_screen_audio(std::string device_name);

// The built-in lower-thirds page, served from beside the executable.
BrowserSource lower_third();
// The page's address for an executable at `executable`: inside an
// application bundle (".../Contents/MacOS/x") the bundle's Resources folder,
// otherwise the executable's own folder.
std::string lower_third_url_for(const std::filesystem::path& executable);

}  // namespace shared_lib::studio::source
