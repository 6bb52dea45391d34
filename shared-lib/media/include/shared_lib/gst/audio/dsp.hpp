#pragma once

// The echo-cancelling stage of capture devices. One `AudioDspProvider` per
// media stream manager carries the program's locally played mix (sent by the
// audio engine into the quillmoorintersink named "AudioDspProvider") as the echo
// reference; each capture device gets a `DspController`: a bin that runs
// webrtcdsp on the captured signal against a webrtcechoprobe fed from one of
// the provider's channels. The bin becomes the source element of the
// device's `GstAudioBridge`.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/gst/bridge_channel/channel.hpp"

namespace shared_lib::gst::audio {

inline constexpr std::string_view kDspProviderName = "AudioDspProvider";

struct DspController {
    std::string id;  // "dsp_echo_probe::<source element name>": the bin's and the probe's name
    GstRef<GstElement> source_element;
    GstRef<GstElement> dsp_element;  // webrtcdsp: "echo-cancel", "noise-suppression", "gain-control"
    GstRef<GstElement> bin;
    // Keeps the echo-reference channel as long as the controller.
    std::shared_ptr<bridge_channel::GstBridgeChannel> _dsp_channel;

    debug::DebugForm debug_form() const;
};
debug::DebugForm debug_form(const std::optional<DspController>& controller);  // "None" or "Some(..)"

class AudioDspProvider {
public:
    // quillmoorintersrc "AudioDspProvider" → audioconvert → default-settings caps →
    // tee, running from the moment this returns. The bridge has no volume.
    static boost::asio::awaitable<AppResult<std::unique_ptr<AudioDspProvider>>> create();

    // The DSP bin of one capture device; `id` is the device's audio track key
    // text. Sets the source's "low-latency" and "do-timestamp" (when it has
    // them) and "slave-method" re-timestamp.
    boost::asio::awaitable<AppResult<DspController>> request_new_controller(std::string id,
                                                                            GstRef<GstElement> source) const;

    const GstAudioBridge& bridge() const { return bridge_; }

private:
    explicit AudioDspProvider(GstAudioBridge bridge) : bridge_(std::move(bridge)) {}
    GstAudioBridge bridge_;
};

}  // namespace shared_lib::gst::audio
