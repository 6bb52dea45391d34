#include "recorder/recorder/recorder_state.hpp"

#include <gst/gst.h>

#include <functional>

#include "shared_lib/gst/init.hpp"
#include "shared_lib/logging/log.hpp"

namespace recorder::recorder::recorder_state {

namespace logging = shared_lib::logging;
using shared_lib::ErrorCode;
using shared_lib::errors::application::create_recorder_error;
using shared_lib::gst::pipeline::PipelineState;

namespace {

constexpr std::chrono::milliseconds kOutputEndWait{5000};

// The recorder's running time now; 0 before its pipeline has a base time.
GstClockTime running_time_now(GstElement* pipeline) {
    auto clock = shared_lib::gst::shared_clock();
    if (!clock) return 0;
    const GstClockTime base = gst_element_get_base_time(pipeline);
    const GstClockTime now = gst_clock_get_time(clock.get());
    return now >= base ? now - base : 0;
}

// Waits for the pipeline's end of stream as long as it is on its way, up to
// `deadline`: every 2 seconds it looks whether anything moved out of the
// sources or the encoders meanwhile (`moved`), and gives up when nothing
// did; errors (an output's sink may fail on its own) are logged and waited
// past, so that the other outputs still get their trailers. An encoder far
// behind keeps the end coming for as long as it works through its frames.
// False when the wait gave up.
bool await_end_of_stream(GstBus* bus, const std::function<std::uint64_t()>& moved,
                         std::chrono::steady_clock::time_point deadline) {
    std::uint64_t seen = moved();
    auto next_look = std::chrono::steady_clock::now() + kEndOfStreamWait;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            logging::warn(kLogTarget, "The end of stream did not come in time");
            return false;
        }
        if (now >= next_look) {
            if (const std::uint64_t moved_now = moved(); moved_now == seen) {
                logging::warn(kLogTarget, "No message received on bus");
                return false;
            } else {
                seen = moved_now;
            }
            next_look = now + kEndOfStreamWait;
        }
        const auto wait = std::min(next_look, deadline) - now;
        GstMessage* message =
            gst_bus_timed_pop(bus, std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
        if (!message) continue;
        const auto type = GST_MESSAGE_TYPE(message);
        if (type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR) {
            std::string text = GST_MESSAGE_TYPE_NAME(message);
            if (type == GST_MESSAGE_ERROR) {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                text += std::string(" from ") + GST_MESSAGE_SRC_NAME(message) + ": " + (error ? error->message : "");
                if (error) g_error_free(error);
            }
            logging::debug(kLogTarget, "Received message on bus: {}", text);
        }
        gst_message_unref(message);
        if (type == GST_MESSAGE_EOS) return true;
    }
}

}  // namespace

std::string_view debug_name(RecorderStatus status) {
    switch (status) {
        case RecorderStatus::Live: return "Live";
        case RecorderStatus::Stopped: return "Stopped";
        case RecorderStatus::Ended: return "Ended";
    }
    return "Stopped";
}

RecorderState::RecorderState(RecorderState&&) noexcept = default;
RecorderState& RecorderState::operator=(RecorderState&&) noexcept = default;

// Outputs leave the pipeline before it goes.
RecorderState::~RecorderState() { outputs_.clear(); }

AppResult<RecorderState> RecorderState::create(const AudioSettings& audio_settings, const VideoSettings& video_settings,
                                               std::uint16_t debug_port) {
    RecorderState state;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    state.id_ = "recorder-pipeline::" + std::to_string(ms);
    // The base time stays the shared one: the programme's timestamps (made by
    // its own pipeline on the same clock) and the mix's line up.
    auto pipeline =
        GstreamerPipeline::create({.name = state.id_, .use_shared_clock = true, .disable_start_time = true});
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    state.pipeline_ = RecorderPipeline{state.id_, "Recorder", std::move(*pipeline)};
    const GstreamerPipeline& gst_pipeline = *state.pipeline_.pipeline;

    auto video = RecorderVideoInput::create(video_settings, gst_pipeline);
    if (!video) return std::unexpected(std::move(video.error()));
    state.video_input_ = std::make_unique<RecorderVideoInput>(std::move(*video));
    auto audio = RecorderAudioInput::create(audio_settings, gst_pipeline);
    if (!audio) return std::unexpected(std::move(audio.error()));
    state.audio_input_ = std::make_unique<RecorderAudioInput>(std::move(*audio));

    auto probe = shared_lib::gst::utils::file_probe::FileProbe::create();
    if (!probe) return std::unexpected(std::move(probe.error()));
    state.file_probe_ = std::move(*probe);
    state.status_ = std::make_shared<shared_lib::async::RwLock<RecorderStatus>>(RecorderStatus::Stopped);
    if (auto monitored = shared_lib::gst::pipeline::monitor::monitor_source_pipeline(state.pipeline_monitors,
                                                                                     gst_pipeline, state.id_);
        !monitored)
        return std::unexpected(std::move(monitored.error()));
    auto bus = gst_pipeline.bus();
    if (!bus) return std::unexpected(std::move(bus.error()));
    outputs::redact_bus_messages(bus->get());
    state.video_settings_ = video_settings;
    state.audio_settings_ = audio_settings;
    state.debug_port_ = debug_port;
    return state;
}

boost::asio::awaitable<RecorderStatus> RecorderState::current_status() const {
    auto status = status_;
    co_return *(co_await status->read());
}

std::vector<OutputDetails> RecorderState::outputs() const {
    std::vector<OutputDetails> list;
    list.reserve(outputs_.size());
    for (const auto& [id, output] : outputs_) list.push_back(output->details());
    return list;
}

boost::asio::awaitable<AppResult<OutputDetails>> RecorderState::add_output(std::string id, Output output) {
    logging::debug(kLogTarget, "Adding recording output: {}", outputs::debug_form(output).compact());
    if (outputs_.contains(id))
        co_return std::unexpected(create_recorder_error(ErrorCode::NotFound, "Output already exists", id));
    auto bin = std::make_unique<OutputBin>(
        id, std::move(output), shared_lib::gst::pipeline::WeakGstreamerPipeline(*pipeline_.pipeline), debug_port_);
    if (auto active = co_await bin->activate(*audio_input_, *video_input_); !active)
        co_return std::unexpected(std::move(active.error()));
    OutputDetails details = bin->details();
    outputs_.emplace(std::move(id), std::move(bin));
    logging::info(kLogTarget, "Added recording output: {}", outputs::debug_form(details).compact());
    co_return details;
}

std::optional<std::uint64_t> RecorderState::probe_duration(const outputs::FileOutput& file) const {
    auto probed = file_probe_->probe(outputs::file_uri(file));
    if (probed) return probed->duration;
    logging::error(kLogTarget, "Failed to probe finished recording {}: {}", outputs::file_location(file),
                   probed.error().display());
    return std::nullopt;
}

boost::asio::awaitable<AppResult<OutputDetails>> RecorderState::remove_output(const std::string& id) {
    auto found = outputs_.find(id);
    if (found == outputs_.end())
        co_return std::unexpected(create_recorder_error(ErrorCode::NotFound, "Cannot find output", id));
    std::unique_ptr<OutputBin> bin = std::move(found->second);
    outputs_.erase(found);
    OutputDetails details = bin->details();
    // A running output gets its end of stream first: its file is finished,
    // not cut off.
    if (started_ && pipeline_.pipeline->current_state() == PipelineState::Playing) {
        const bool finished = co_await bin->finish(kOutputEndWait);
        if (!finished) logging::warn(kLogTarget, "Output {} did not finish its stream in time", id);
    }
    bin.reset();
    if (auto* file = std::get_if<outputs::FileOutput>(&details.output)) {
        auto probed = file_probe_->probe(outputs::file_uri(*file));
        if (!probed) co_return std::unexpected(std::move(probed.error()));
        file->duration_ms = probed->duration;
    }
    co_return details;
}

boost::asio::awaitable<AppResult<void>> RecorderState::activate() {
    auto status_lock = status_;
    auto status = co_await status_lock->write();
    switch (*status) {
        case RecorderStatus::Live: logging::warn(kLogTarget, "Recorder already recording"); co_return AppResult<void>{};
        case RecorderStatus::Ended:
            co_return std::unexpected(create_recorder_error(ErrorCode::Error, "Recorder already ended", id_));
        case RecorderStatus::Stopped: break;
    }
    if (auto playing = pipeline_.pipeline->set_state(PipelineState::Playing); !playing) co_return playing;
    // The recording's time starts now: the picture from here on.
    video_input_->starts_at(running_time_now(pipeline_.pipeline->element()));
    started_ = true;
    *status = RecorderStatus::Live;
    logging::debug(kLogTarget, "Recorder {} transitioned to {}", id_, debug_name(*status));
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<std::vector<OutputDetails>>> RecorderState::deactivate(
    bool end_recording, std::chrono::nanoseconds limit) {
    auto status_lock = status_;
    auto status = co_await status_lock->write();
    if (*status == RecorderStatus::Ended) {
        logging::warn(kLogTarget, "Recorder {} already ended", id_);
        co_return std::vector<OutputDetails>{};
    }
    // A recording that never started has nothing to end.
    if (!end_recording || !started_) {
        *status = RecorderStatus::Stopped;
        logging::debug(kLogTarget, "Recorder {} transitioned to {}", id_, debug_name(*status));
        co_return outputs();
    }

    // Both kinds end at the moment the recording is ended, each with what
    // its source stamped before it (see EndAt): the picture drawn until then
    // is still on its way on a busy machine when the sound is already in.
    const GstClockTime end = running_time_now(pipeline_.pipeline->element());
    logging::debug(inputs::audio::kLogTarget, "Stopping audio input {}", audio_input_->key().debug_form().compact());
    audio_input_->end().end_at(end);
    logging::debug(inputs::video::kLogTarget, "Stopping video input {}", video_input_->key().debug_form().compact());
    video_input_->end().end_at(end);
    auto bus = pipeline_.pipeline->bus();
    if (!bus) co_return std::unexpected(std::move(bus.error()));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint64_t audio_seen = ~std::uint64_t{0};
    std::uint64_t video_seen = ~std::uint64_t{0};
    std::uint64_t stalled = 0;
    const auto moved = [&] {
        // A stream whose source and encoder went quiet (the mix's, when the
        // program ends with the recording) ends where it stands, while the
        // other goes on to the end; its encoder gets a wait's time to hand
        // over what it still holds.
        if (audio_input_->end().end_if_stalled(audio_seen)) {
            logging::warn(kLogTarget, "Recorder {} ends its sound where its source stopped", id_);
            ++stalled;
        }
        if (video_input_->end().end_if_stalled(video_seen)) {
            logging::warn(kLogTarget, "Recorder {} ends its picture where its source stopped", id_);
            ++stalled;
        }
        return audio_input_->end().moved() + video_input_->end().moved() + stalled;
    };
    if (!await_end_of_stream(bus->get(), moved, deadline) && !outputs_.empty()) {
        // No time left to wait for the encoders (or they stopped working
        // through their frames): each output ends with what they have done,
        // so that the files still get their ends instead of stopping where
        // they are.
        logging::warn(kLogTarget, "Recorder {} ends its outputs with what its encoders have done", id_);
        for (auto& [id, bin] : outputs_) bin->end_now();
        await_end_of_stream(
            bus->get(), [] { return std::uint64_t{0}; }, std::chrono::steady_clock::now() + kEndOfStreamWait);
    }
    *status = RecorderStatus::Ended;
    std::vector<OutputDetails> completed = finish_outputs();
    logging::debug(kLogTarget, "Recorder {} transitioned to {}", id_, debug_name(*status));
    co_return completed;
}

std::vector<OutputDetails> RecorderState::finish_outputs() {
    std::vector<OutputDetails> completed;
    auto taken = std::move(outputs_);
    outputs_.clear();
    for (auto& [id, bin] : taken) {
        bin->set_state(outputs::OutputState::Ended);
        OutputDetails details = bin->details();
        bin.reset();  // the file is closed before it is measured
        if (auto* file = std::get_if<outputs::FileOutput>(&details.output)) file->duration_ms = probe_duration(*file);
        completed.push_back(std::move(details));
    }
    return completed;
}

}  // namespace recorder::recorder::recorder_state
