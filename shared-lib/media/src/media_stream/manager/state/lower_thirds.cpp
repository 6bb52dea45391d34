/*
 * Turns the lower third overlay's properties into a browser page kept in step with them. The
 * properties become sorted JSON, the JSON becomes a script, and the script is run in the existing
 * page or attached to the request that builds a new one. With no comment, banner or ticker the
 * page's resources are removed instead. The upsert step also works for other browser sources, with
 * or without a script.
 */
#include <nlohmann/json.hpp>

#include "shared_lib/json/document.hpp"
#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/media_stream/manager/state/state.hpp"

namespace shared_lib::media_stream::manager::state {

using errors::Unexpected;

using studio::source::BrowserSource;
using studio::source::Source;

AppResult<std::string> lower_third_json(const studio::state::LowerThirdProps& props) {
    // The record tables write members in declaration order; the page's form
    // sorts them, so the text goes through a generic (sorted) value once.
    auto text = json::to_text(props);
    if (!text) return text;
    auto doc = json::Document::parse(*text);
    if (!doc) return Unexpected(doc.error().into_app_error());
    std::string out;
    json::Writer w(out);
    json::write_generic(w, json::to_generic(doc->root()));
    if (auto done = w.finish(); !done) return Unexpected(done.error());
    return out;
}

// Pastes the JSON unescaped as a JavaScript expression, so it must be a complete JSON value:
// {"a":1} gives var props = {"a":1}; in the script. The window property is set before the event is
// sent, so a page that starts listening later can still read the state.
std::string lower_third_script(std::string_view props_json) {
    const std::string indent(16, ' ');
    std::string script = "\n";
    script += indent + "var props = " + std::string(props_json) + ";\n";
    script += indent + "window['__QUILLMOOR_INITIAL_STATE__'] = props;\n";
    script += indent + "var event = new CustomEvent('__QUILLMOOR_STATE__', { detail: props });\n";
    script += indent + "window.dispatchEvent(event);\n";
    script += std::string(12, ' ');
    return script;
}

boost::asio::awaitable<AppResult<void>> MediaStreamManagerState::sync_lower_third_resources(
    const studio::state::LowerThirdProps& props) {
    // One of the three is enough to keep the page; it goes away only when all are absent.
    if (!props.comment && !props.banner && !props.ticker) {
        remove_source_resources({Source(studio::source::lower_third())});
        co_return AppResult<void>{};
    }
    auto text = lower_third_json(props);
    if (!text) co_return Unexpected(text.error());
    const BrowserSource page = studio::source::lower_third();
    std::optional<std::string> script = lower_third_script(*text);
    co_return co_await upsert_browser_resources(page, std::move(script));
}

// Adjusts the stream that already shows this page, or builds one if there is none. Each step
// returns on its first error, and earlier steps are not undone.
boost::asio::awaitable<AppResult<void>> MediaStreamManagerState::upsert_browser_resources(
    const BrowserSource& page, std::optional<std::string> script) {
    const Source source(page);
    // Both resource updates come before the lookup, so a failure in either stops before a script
    // is run or a stream is built.
    if (auto audio = update_audio_resources(source); !audio) co_return Unexpected(audio.error());
    if (auto video = co_await update_video_resources(source); !video) co_return Unexpected(video.error());

    if (MediaStream* found = stream_map.find_media_stream_by_video_track(source)) {
        MediaStream& stream = *found;
        // Without a script or a browser controller this step is skipped and the rest of the update
        // still applies.
        if (script && stream.browser_controller) {
            if (auto handed = stream.browser_controller->execute_javascript(*script); !handed)
                co_return Unexpected(handed.error());
        }
        if (stream.video_track && stream.video_track->texture_source) {
            // Size and frame rate follow the page on each call, so a resized page changes the
            // running texture source without a rebuild.
            video::VideoSettings settings;
            settings.width = page.video.width;
            settings.height = page.video.height;
            settings.framerate = page.video.framerate;
            settings.bitrate = 8000;
            settings.format = media_types::VideoColorFormat::Bgra;
            if (auto set = co_await stream.video_track->texture_source->set_video_settings(settings); !set)
                co_return Unexpected(set.error());
        }
        // Covers a page that had sound and no longer wants it. The bridge is deactivated before
        // the track is dropped; if that fails, the track stays in place.
        if (!page.audio && stream.audio_track) {
            if (stream.audio_track->bridge) {
                if (auto off = co_await stream.audio_track->bridge->deactivate(); !off)
                    co_return Unexpected(off.error());
            }
            stream.audio_track.reset();
            // Nothing takes the page's sound any more: it stops capturing it.
            if (stream.browser_controller) {
                // Reads the current settings and changes a single flag, so the page's other
                // settings are kept.
                auto settings = stream.browser_controller->settings();
                settings.enable_audio = false;
                if (auto quiet = stream.browser_controller->update_settings(std::move(settings)); !quiet)
                    co_return Unexpected(quiet.error());
            }
        }
        co_return AppResult<void>{};
    }
    auto request = builder_for(source);
    // A new page receives the script through its build request, since there is no controller to
    // run it yet.
    request.script = std::move(script);
    co_return co_await build_and_register(std::move(request));
}

}  // namespace shared_lib::media_stream::manager::state
