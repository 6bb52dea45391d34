#pragma once

// What consumes the encoded programme: a fragmented MP4 file, an RTMP
// stream or the loopback debug stream. Each live output is an `OutputBin`,
// a bin "output_muxer::<id>" in the recorder pipeline holding
//
//   file:   multiqueue ! mp4mux fragment-duration=2000 ! filesink
//   rtmp:   multiqueue ! flvmux streamable=true ! rtmpsink location=<url>
//   debug:  multiqueue ! flvmux streamable=true ! tcpserversink host=127.0.0.1 port=<debug port>
//
// fed by one new pad of each encoder tee: video into the queue's stream 0,
// audio into stream 1. RTMP addresses carry stream keys: they appear in log
// lines only in their redacted form.
//
// Threads: built, finished and dropped on the task that holds the recorder
// state's write lock; the queue's pad-added handler runs on the thread that
// makes the queue add its pad and reports through one-shot signals only.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "recorder/recorder/inputs/audio.hpp"
#include "recorder/recorder/inputs/video.hpp"
#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/json/fwd.hpp"

namespace recorder::recorder::outputs {

inline constexpr std::string_view kLogTarget = "recorder::recorder::outputs";
inline constexpr std::uint16_t kDefaultDebugPort = 33333;

using shared_lib::AppResult;
using shared_lib::gst::GstRef;

struct FileOutput {
    std::string path;
    std::string filename;
    // Set only in the details of a finished output.
    std::optional<std::uint64_t> duration_ms;
    bool operator==(const FileOutput&) const = default;
};
struct RtmpOutput {
    std::string url;
    bool operator==(const RtmpOutput&) const = default;
};
struct DebugOutput {
    bool operator==(const DebugOutput&) const = default;
};
using Output = std::variant<FileOutput, RtmpOutput, DebugOutput>;

enum class OutputState : std::uint8_t { Inactive, Active, Ended };
std::string_view to_string(OutputState state);

struct OutputDetails {
    std::string id;
    Output output;
    OutputState state = OutputState::Inactive;
    bool operator==(const OutputDetails&) const = default;
};

// path + "/" + filename.
std::string file_location(const FileOutput& file);
// A name nothing in `folder` has yet: `filename`, or else "name (2).ext",
// "name (3).ext", ... (a file output never writes over a file). Fails when
// a hundred are taken.
AppResult<std::string> unused_file_name(const std::string& folder, const std::string& filename);
// "file:///" + the location (a location that begins with "/" gives four slashes).
std::string file_uri(const FileOutput& file);
// The address with its stream key and any credentials replaced by "*****":
// "rtmp://live.example.com/app/*****". Used wherever an address is shown.
std::string redact_rtmp_url(std::string_view url);
// `text` with every RTMP address in it redacted.
std::string redact_rtmp_urls_in(std::string_view text);
// Rewrites the error, warning and info messages posted on `bus` so that no
// RTMP address reaches whoever reads the bus (GStreamer names the sink's
// location in its own error texts).
void redact_bus_messages(GstBus* bus);

// `File { path: "..", filename: "..", duration_ms: None }`, `Rtmp { url: <redacted> }`, `Debug`.
shared_lib::debug::DebugForm debug_form(const Output& output);
// `OutputDetails { id: "..", output: .., state: Active }`.
shared_lib::debug::DebugForm debug_form(const OutputDetails& details);

// JSON: {"id","output":{"type":"file"|"rtmp"|"debug", ...},"state":"Active"}.
const shared_lib::json::UnionSpec<Output>& json_union(std::type_identity<Output>);
const shared_lib::json::EnumSpec<OutputState>& json_enum(std::type_identity<OutputState>);
const shared_lib::json::RecordSpec<OutputDetails>& json_record(std::type_identity<OutputDetails>);
const shared_lib::json::RecordSpec<FileOutput>& json_record(std::type_identity<FileOutput>);
const shared_lib::json::RecordSpec<RtmpOutput>& json_record(std::type_identity<RtmpOutput>);

// Where an output's two streams end (outputs.cpp).
struct StreamEnd;
// The file a file output writes, held open for its sink (outputs.cpp).
struct RecordingFile;

class OutputBin {
public:
    // An `Inactive` output with an empty bin "output_muxer::<id>".
    OutputBin(std::string id, Output output, shared_lib::gst::pipeline::WeakGstreamerPipeline pipeline,
              std::uint16_t debug_port);
    // Ends the output: bin to NULL and out of the pipeline.
    ~OutputBin();
    OutputBin(const OutputBin&) = delete;
    OutputBin& operator=(const OutputBin&) = delete;

    // Builds the bin for the output's kind, adds it to the pipeline, brings
    // it to the pipeline's state and links both encoder tees into it.
    boost::asio::awaitable<AppResult<void>> activate(const inputs::audio::RecorderAudioInput& audio,
                                                     const inputs::video::RecorderVideoInput& video);

    // Ends both of this output's streams at one time, the latest that has
    // entered it of either kind: each carries every frame before that time
    // and then its end of stream, so that its muxer writes its trailer; then
    // lets go of the tees. Waits (at most `limit`) for its sink to take the
    // end of stream. True when it did.
    boost::asio::awaitable<bool> finish(std::chrono::milliseconds limit);
    // Ends both streams with what has entered the output so far, without
    // waiting for the encoders: the kind that went further is cut where the
    // other ends, so that they still end together. Its sink takes the end
    // of stream (a file gets its index) once its muxer has written the rest.
    void end_now();

    OutputDetails details() const { return {id_, output_, state_}; }
    const std::string& id() const { return id_; }
    const Output& output() const { return output_; }
    OutputState state() const { return state_; }
    void set_state(OutputState state) { state_ = state; }
    GstElement* bin() const { return bin_.get(); }
    GstElement* muxer() const { return muxer_.get(); }
    const std::vector<GstRef<GstPad>>& pads() const { return pads_; }

private:
    boost::asio::awaitable<AppResult<void>> build(const inputs::audio::RecorderAudioInput& audio,
                                                  const inputs::video::RecorderVideoInput& video,
                                                  std::vector<shared_lib::gst::ElementSpec> specs);
    boost::asio::awaitable<AppResult<void>> link_bin_to_source(const inputs::video::RecorderVideoInput& video,
                                                               const inputs::audio::RecorderAudioInput& audio,
                                                               GstElement* queue, GstElement* muxer, GstElement* sink);

    Output output_;
    shared_lib::gst::pipeline::WeakGstreamerPipeline pipeline_;
    std::string id_;
    std::vector<GstRef<GstPad>> pads_;
    std::shared_ptr<StreamEnd> end_;
    // Closed after the bin has gone to NULL (members go after the body).
    std::shared_ptr<RecordingFile> file_;
    GstRef<GstElement> bin_;
    GstRef<GstElement> muxer_;
    GstRef<GstElement> sink_;
    OutputState state_ = OutputState::Inactive;
    std::uint16_t debug_port_;
};

}  // namespace recorder::recorder::outputs
