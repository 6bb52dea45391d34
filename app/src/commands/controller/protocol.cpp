/*
 * Turns a client's JSON text into a request, runs the named action against the host and shapes the
 * outcome as a JSON response. Parsing settles only the outer form; each handler checks its own
 * parameters before it calls the host. Failures of parameters or host calls become error responses
 * with a message. Handlers await the host, so whatever they use after an await has to live in a
 * coroutine frame.
 */
#include "app/commands/controller/protocol.hpp"

#include <chrono>

#include "shared_lib/json/document.hpp"
#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/logging/log.hpp"

namespace app::commands::controller {

namespace json = shared_lib::json;
namespace logging = shared_lib::logging;
using shared_lib::AppError;
using shared_lib::AppResult;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::application::create_generic_error;

// Whole milliseconds since the Unix epoch, with the rest cut off: 1.5 seconds after it gives 1500.
std::uint64_t timestamp_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Two different errors: absent or null params give "Missing required parameter", while params
// without the name, or with another type under it, give "must be a string". So {"params":{}} asked
// for node_id answers "Parameter 'node_id' must be a string".
AppResult<std::string> ControllerRequest::get_string_param(std::string_view name) const {
    if (!params || params->is_null())
        return std::unexpected(
            create_generic_error(ErrorCode::Error, fmt::format("Missing required parameter: {}", name)));
    if (params->is_object()) {
        auto found = params->find(std::string(name));
        if (found != params->end() && found->is_string()) return found->get<std::string>();
    }
    return std::unexpected(
        create_generic_error(ErrorCode::Error, fmt::format("Parameter '{}' must be a string", name)));
}

// Unknown members are skipped, but a repeated `action` or `params` is refused, so no value
// silently wins over another. Params may have any JSON type here; the handlers are the ones that
// require an object.
std::expected<ControllerRequest, std::string> parse_request(std::string_view text) {
    auto doc = json::Document::parse(text);
    if (!doc) return std::unexpected(doc.error().text());
    const auto root = doc->root();
    if (!root.is_object()) return std::unexpected("expected a request object");
    ControllerRequest request;
    bool has_action = false;
    bool has_params = false;
    for (json::Value member : root.children()) {
        if (member.key() == "action") {
            if (has_action) return std::unexpected("duplicate field `action`");
            if (!member.is_string()) return std::unexpected("`action` must be a string");
            request.action = std::string(member.as_string());
            has_action = true;
        } else if (member.key() == "params") {
            if (has_params) return std::unexpected("duplicate field `params`");
            // Set before the null check, so a null `params` followed by a second one still counts
            // as a duplicate. A null leaves request.params unset, just like an absent member.
            has_params = true;
            if (!member.is_null()) request.params = json::to_generic(member);
        }
    }
    if (!has_action) return std::unexpected("missing field `action`");
    return request;
}

ControllerResponse ControllerResponse::success(std::string message, nlohmann::json data) {
    return {"success", std::move(message), std::move(data)};
}

ControllerResponse ControllerResponse::error(std::string message) {
    return {"error", std::move(message), std::nullopt};
}

ControllerResponse ControllerResponse::from_app_error(AppError error) {
    return ControllerResponse::error(error.display());
}

// All three members are written for every response: an error, which has no data, still carries
// "data":null, so a client can read the same shape either way.
std::string ControllerResponse::to_json_text() const {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("status");
    w.string(status);
    w.key("message");
    w.string(message);
    w.key("data");
    if (data)
        json::write_generic(w, *data);
    else
        w.null();
    w.end_object();
    return out;
}

// The request is taken by value and so stays in this coroutine's frame; the handlers take it by
// reference and may suspend, which holds only because each is awaited here before the frame ends.
boost::asio::awaitable<ControllerResponse> ActionHandler::handle_action(std::string action, ControllerRequest request) {
    if (action == "toggle_node") co_return co_await handle_toggle_node(request);
    if (action == "select_scene") co_return co_await handle_select_scene(request);
    if (action == "get_app_state") co_return co_await handle_get_app_state();
    if (action == "get_recorder_state") co_return co_await handle_get_recorder_state();
    if (action == "update_recorder_status") co_return co_await handle_update_recorder_status(request);
    co_return ControllerResponse::error("Unknown action: " + action);
}

// For node_id "cam1" and active false the message is "Node 'cam1' toggled to false", and the data
// holds nodeId, active and the time. Only a JSON boolean is accepted for active: 1 or "true" is an
// error.
boost::asio::awaitable<ControllerResponse> ActionHandler::handle_toggle_node(const ControllerRequest& request) {
    auto node_id = request.get_string_param("node_id");
    if (!node_id) co_return ControllerResponse::from_app_error(std::move(node_id.error()));
    // Stays null for absent params, a missing member and a wrong type alike, so one check below
    // answers them all.
    const nlohmann::json* active = nullptr;
    if (request.params && request.params->is_object()) {
        auto found = request.params->find("active");
        if (found != request.params->end() && found->is_boolean()) active = &*found;
    }
    if (!active)
        co_return ControllerResponse::from_app_error(
            create_generic_error(ErrorCode::Error, "Parameter 'active' must be a boolean"));
    const bool flag = active->get<bool>();
    // A copy to give away, since node_id is needed again for the reply after the call.
    std::string id = *node_id;
    auto toggled = co_await host_->set_node_active(std::move(id), flag);
    if (!toggled) co_return ControllerResponse::from_app_error(std::move(toggled.error()));
    co_return ControllerResponse::success(fmt::format("Node '{}' toggled to {}", *node_id, flag),
                                          {{"nodeId", *node_id}, {"active", flag}, {"timestamp", timestamp_now()}});
}

boost::asio::awaitable<ControllerResponse> ActionHandler::handle_select_scene(const ControllerRequest& request) {
    auto scene_id = request.get_string_param("scene_id");
    if (!scene_id) co_return ControllerResponse::from_app_error(std::move(scene_id.error()));
    std::string id = *scene_id;
    auto selected = co_await host_->select_scene(std::move(id));
    if (!selected) co_return ControllerResponse::from_app_error(std::move(selected.error()));
    co_return ControllerResponse::success(fmt::format("Scene '{}' selected", *scene_id),
                                          {{"sceneId", *scene_id}, {"timestamp", timestamp_now()}});
}

namespace {

// Text that does not parse gives nullopt rather than an error, which lets the caller fall back to
// null.
std::optional<nlohmann::json> parse_value(const std::string& text) {
    auto doc = json::Document::parse(text);
    if (!doc) return std::nullopt;
    return json::to_generic(doc->root());
}

}  // namespace

// Answers with success even when a part is not available: that part is null. Here a recorder
// failure does not hide the studio state, unlike in handle_get_recorder_state, where it is the
// whole answer.
boost::asio::awaitable<ControllerResponse> ActionHandler::handle_get_app_state() {
    nlohmann::json studio = nullptr;
    if (auto lock = host_->studio_state()) {
        // The read lock covers only the conversion to JSON and is released before the recorder is
        // awaited, so writers of the studio state do not wait on the recorder.
        auto guard = co_await lock->read();
        shared_lib::studio::state::StudioEvent event{*guard, shared_lib::studio::state::active_source_nodes(*guard)};
        studio = shared_lib::studio::state::to_json_value(event);
    }
    nlohmann::json recorder = nullptr;
    if (auto state = co_await host_->get_recorder_state()) {
        if (auto value = parse_value(*state)) recorder = std::move(*value);
    }
    co_return ControllerResponse::success(
        "App state retrieved",
        {{"studio_state", std::move(studio)}, {"recorder_state", std::move(recorder)}, {"timestamp", timestamp_now()}});
}

boost::asio::awaitable<ControllerResponse> ActionHandler::handle_get_recorder_state() {
    auto state = co_await host_->get_recorder_state();
    if (!state) co_return ControllerResponse::from_app_error(std::move(state.error()));
    // The host gives the state as text; parsing it again puts it into the response as JSON instead
    // of as a quoted string.
    auto doc = json::Document::parse(*state);
    if (!doc) {
        logging::error(kLogTarget, "Failed to serialize recorder state: {}", doc.error().text());
        co_return ControllerResponse::error("Failed to serialize recorder state");
    }
    co_return ControllerResponse::success("Recorder state retrieved", json::to_generic(doc->root()));
}

// The status must be exactly "live" or "ended", in lower case. The client gets back the same
// payload that was emitted, so both carry one timestamp.
boost::asio::awaitable<ControllerResponse> ActionHandler::handle_update_recorder_status(
    const ControllerRequest& request) {
    auto status = request.get_string_param("status");
    if (!status) co_return ControllerResponse::from_app_error(std::move(status.error()));
    if (*status != "live" && *status != "ended")
        co_return ControllerResponse::error(fmt::format("Invalid status '{}'. Must be one of: live, ended", *status));
    // Only announced: the web interface ends its outputs first and then
    // asks the recorder itself, so the recorder is not touched here.
    nlohmann::json payload = {{"status", *status}, {"timestamp", timestamp_now()}};
    // Written out while payload is still whole; the response takes it over at the end.
    std::string text;
    json::Writer w(text);
    json::write_generic(w, payload);
    if (auto emitted = host_->events().emit(kRecorderStatusEvent, text); !emitted) {
        logging::error(kLogTarget, "Failed to emit recorder status update event: {}", emitted.error().display());
        co_return ControllerResponse::error("Failed to emit status update event");
    }
    co_return ControllerResponse::success("Recorder status updated", std::move(payload));
}

}  // namespace app::commands::controller
