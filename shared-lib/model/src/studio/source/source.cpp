/*
 * Answers questions about a studio source, a variant held in v_, by dispatching on the record it
 * currently holds. Width and height come from the record's video, its own fields or a fixed size,
 * and a devices or file record without video yields an error. media() gathers the audio, video,
 * stream and client of the four kinds that carry them, and stream_id() and is_remote() build on
 * it. The built-in lower-third page is also made here, with a URL found from the running
 * executable's location.
 */
#include "shared_lib/studio/source/source.hpp"

#include <unistd.h>

#include "shared_lib/logging/log.hpp"

namespace shared_lib::studio::source {

using errors::application::create_graph_error;

namespace {

template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Resolves the link without throwing; if that fails, the link's own path is returned, so callers
// still get a usable path value.
std::filesystem::path current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("/proc/self/exe") : path;
}

}  // namespace

debug::DebugForm Source::debug_form() const {
    // The name is looked up by variant index, so kSourceKindNames must keep the order of the
    // variant's alternatives.
    auto f = debug::DebugForm::tuple(std::string(kSourceKindNames[v_.index()]));
    f.item(std::visit([](const auto& record) { return record.debug_form(); }, v_));
    return f;
}

const std::string& Source::id() const {
    // The explicit reference return type matters: without it the lambda would return a copy and
    // id() would refer to a dead temporary.
    return std::visit([](const auto& r) -> const std::string& { return r.id; }, v_);
}

AppResult<std::pair<std::uint32_t, std::uint32_t>> Source::size() const {
    using Size = std::pair<std::uint32_t, std::uint32_t>;
    auto from_video = [this](const std::optional<VideoSourceData>& video) -> AppResult<Size> {
        if (!video)
            return std::unexpected(create_graph_error(ErrorCode::InvalidType,
                                                      std::string(kind_name()) + " source does not have size", id()));
        return Size{video->width, video->height};
    };
    return std::visit(Overloaded{
                          [](const BrowserSource& s) -> AppResult<Size> {
                              return Size{s.video.width, s.video.height};
                          },
                          [](const ScreenSource& s) -> AppResult<Size> {
                              return Size{s.video.width, s.video.height};
                          },
                          [&](const DevicesSource& s) { return from_video(s.video); },
                          [&](const FileSource& s) { return from_video(s.video); },
                          [](const PlaceholderSource&) -> AppResult<Size> {
                              return Size{1920, 1080};
                          },
                          [](const auto& s) -> AppResult<Size> {
                              // Catches the remaining kinds, so a new kind without width and
                              // height members fails to compile until it gets its own case.
                              return Size{s.width, s.height};
                          },
                      },
                      v_);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Source::picture_size() const {
    // These two checks cover the cases in which size() fails, which is what makes the unchecked
    // dereference below valid. A new failing case in size() needs a check here too.
    if (const auto* d = as<DevicesSource>(); d && !d->video) return std::nullopt;
    if (const auto* f = as<FileSource>(); f && !f->video) return std::nullopt;
    return *size();
}

AppResult<std::pair<float, float>> Source::size_f() const {
    auto s = size();
    if (!s) return std::unexpected(s.error());
    return std::pair<float, float>{static_cast<float>(s->first), static_cast<float>(s->second)};
}

namespace {

const VideoSourceData* video_of(const VideoSourceData& video) { return &video; }
const VideoSourceData* video_of(const std::optional<VideoSourceData>& video) { return video ? &*video : nullptr; }

template <typename Record>
std::optional<SourceMedia> media_of(const Record& r) {
    // The audio and video pointers point into the record, so they must not outlive it or a change
    // of its kind. A devices record with neither still gives a SourceMedia, with both pointers
    // null.
    return SourceMedia{.audio = r.audio ? &*r.audio : nullptr,
                       .video = video_of(r.video),
                       .stream_id = r.stream_id,
                       .client_id = r.client_id};
}

}  // namespace

std::optional<SourceMedia> Source::media() const {
    return std::visit(Overloaded{
                          [](const BrowserSource& s) { return media_of(s); },
                          [](const DevicesSource& s) { return media_of(s); },
                          [](const FileSource& s) { return media_of(s); },
                          [](const ScreenSource& s) { return media_of(s); },
                          [](const auto&) -> std::optional<SourceMedia> { return std::nullopt; },
                      },
                      v_);
}

std::optional<std::string> Source::stream_id() const {
    const auto carried = media();
    if (!carried) return std::nullopt;
    return carried->stream_id;
}

bool Source::is_camera() const {
    const auto* devices = as<DevicesSource>();
    return devices && devices->video.has_value();
}

bool Source::is_media() const { return kind() == SourceKind::File || kind() == SourceKind::Screen; }

bool Source::is_remote(std::string_view local_client_id) const {
    const auto carried = media();
    if (!carried) return false;
    // The built-in page has no client id assigned by lower_third(), so without this exception it
    // would count as remote for a non-empty local id.
    if (const auto* page = as<BrowserSource>(); page && *page == lower_third()) return false;
    return carried->client_id != local_client_id;
}

void Source::set_key(std::string key) {
    // Moving inside the visitor is fine because exactly one alternative is visited.
    std::visit([&](auto& r) { r.key = std::move(key); }, v_);
}

// Banner, comment and layout sources ignore the new name; the exact overloads win over the generic
// one.
void Source::set_name(std::string name) {
    std::visit(Overloaded{
                   [](BannerSource&) {},
                   [](CommentSource&) {},
                   [](LayoutSource&) {},
                   [&](auto& r) { r.name = std::move(name); },
               },
               v_);
}

bool Source::set_error(std::optional<SourceError> error) {
    if (auto* d = std::get_if<DevicesSource>(&v_)) {
        // Compared before the assignment, so the caller learns whether the stored error really
        // changed; nullopt clears it.
        bool changed = d->error != error;
        d->error = error;
        return changed;
    }
    logging::error("shared_lib::studio::source",
                   "Unexpected source.set_error() usage for source type. {}. Missing implementation?", kind_name());
    return false;
}

AppResult<std::pair<std::uint32_t, std::uint32_t>> video_size(const DevicesSource& source) {
    if (!source.video)
        return std::unexpected(create_graph_error(
            ErrorCode::InvalidType, "Failed to get video size, device source does not have video", source.id));
    return std::pair{source.video->width, source.video->height};
}

AudioSourceData default_screen_audio(std::string device_name) {
    // Positional values: reordering AudioSourceData's members could silently swap the neighbouring
    // flags.
    return AudioSourceData{std::move(device_name), 48000, 2,     1.0,   false,
                           std::nullopt,           false, false, false, {media_types::AudioMixerId::Vod}};
}

std::string lower_third_url_for(const std::filesystem::path& executable) {
    std::filesystem::path dir = executable.parent_path();
    std::filesystem::path resources = dir;
    // In a macOS bundle, /A.app/Contents/MacOS/a leads to /A.app/Contents/Resources; otherwise
    // /opt/a/bin/a leads to /opt/a/bin, beside the executable.
    if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents")
        resources = dir.parent_path() / "Resources";
    return "file://" + (resources / "browsersource-assets" / "lower-thirds.html").string();
}

// is_remote() compares against this value, so changing a field here also changes which pages it
// exempts.
BrowserSource lower_third() {
    BrowserSource s;
    s.id = "lower-third";
    s.key = "lower-third";
    s.name = "lower-third";
    s.url = lower_third_url_for(current_executable());
    s.video = VideoSourceData{"lower-third", 1920, 1080, 60.0, false, std::nullopt};
    return s;
}

}  // namespace shared_lib::studio::source
