/*
 * Debug forms for the data that several source kinds embed: virtual background, video and audio.
 * The source records reach them while formatting their own fields.
 */
#include "shared_lib/studio/source/common.hpp"

#include "debug_helpers.hpp"

namespace shared_lib::studio::source {

using debug::DebugForm;

DebugForm debug_form_of(const VirtualBackgroundData& v) {
    // Blur prints as a bare name without fields, unlike the image record below.
    if (std::holds_alternative<VirtualBackgroundBlur>(v)) return DebugForm::atom("Blur");
    // std::get throws on any alternative other than an image, so a further background kind needs
    // its own branch before this.
    const auto& img = std::get<VirtualBackgroundImage>(v);
    auto f = DebugForm::record("Image");
    f.field("path", DebugForm::str(img.path));
    // Backdrop and sensitivity are separate optionals, so either can be set without the other.
    f.field("backdrop", debug::optional(img.backdrop, [](BackDrop b) { return debug_form_of(b); }));
    f.field("sensitivity",
            debug::optional(img.sensitivity, [](std::uint32_t s) { return DebugForm::unsigned_integer(s); }));
    return f;
}

DebugForm VideoSourceData::debug_form() const {
    auto f = DebugForm::record("VideoSourceData");
    f.field("device_name", DebugForm::str(device_name));
    f.field("width", DebugForm::unsigned_integer(width));
    f.field("height", DebugForm::unsigned_integer(height));
    f.field("framerate", DebugForm::f64(framerate));
    f.field("mute", DebugForm::boolean(mute));
    // Kept apart from mute: the flag gives the state, and this optional id can name the client
    // behind it.
    f.field("muted_by_client_id", debug::optional(muted_by_client_id, [](const auto& v) { return DebugForm::str(v); }));
    return f;
}

DebugForm AudioSourceData::debug_form() const {
    auto f = DebugForm::record("AudioSourceData");
    f.field("device_name", DebugForm::str(device_name));
    f.field("sample_rate", DebugForm::unsigned_integer(sample_rate));
    f.field("channels", DebugForm::unsigned_integer(channels));
    // Volume is printed as a 64-bit float, like the frame rate of video data, whereas colours
    // elsewhere use 32-bit floats.
    f.field("volume", DebugForm::f64(volume));
    f.field("mute", DebugForm::boolean(mute));
    f.field("muted_by_client_id", debug::optional(muted_by_client_id, [](const auto& v) { return DebugForm::str(v); }));
    f.field("echo_cancellation", DebugForm::boolean(echo_cancellation));
    f.field("noise_suppression", DebugForm::boolean(noise_suppression));
    f.field("auto_gain_control", DebugForm::boolean(auto_gain_control));
    // A set of mixer ids, printed by name through mixers_form.
    f.field("mixers", mixers_form(mixers));
    return f;
}

}  // namespace shared_lib::studio::source
