#pragma once

// The local controller's protocol: one request per text frame
// ({"action", "params"}), one response per request ({"status", "message",
// "data"}, in that order, "data" null in every error), and the five actions
// that switch scenes, toggle nodes and report the studio and the recorder.
// Result data are generic JSON values written with every object's members
// in ascending byte order of their names.
//
// Thread contract: an `ActionHandler` belongs to one connection, which runs
// its requests one after another; several connections may act at once (the
// studio's lock orders their edits).

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/state/studio_event.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app::commands::controller {

inline constexpr std::string_view kLogTarget = "Quillmoor::commands::controller";
inline constexpr std::string_view kRecorderStatusEvent = "controller_recorder_status_update";

// What the actions reach of the application: the routines of the IPC
// commands of the same names, the studio, and the event bus. The recorder
// is only read here: a controller's status change is announced on the bus,
// and the web interface runs the recorder's own start and end from it.
class ControllerHost {
public:
    virtual ~ControllerHost() = default;

    // The routine of the IPC command `select_scene` ("Scene not found").
    virtual boost::asio::awaitable<shared_lib::AppResult<void>> select_scene(std::string scene_id) = 0;
    // The routine of the IPC command `set_node_active` ("No node found").
    virtual boost::asio::awaitable<shared_lib::AppResult<void>> set_node_active(std::string node_id, bool active) = 0;
    // The recorder state record with its current state and no completed
    // outputs, as its JSON text.
    virtual boost::asio::awaitable<shared_lib::AppResult<std::string>> get_recorder_state() = 0;

    // Null until the application state is built (the server starts before it).
    virtual std::shared_ptr<shared_lib::async::RwLock<shared_lib::studio::state::StudioState>> studio_state() = 0;
    virtual shared_lib::studio::state::EventBus& events() = 0;

    // Where the server that serves this host registers itself while it runs:
    // a host is served by one server, and a second start is refused.
    struct ServerSlot {
        std::mutex mutex;
        std::weak_ptr<void> server;
    };
    ServerSlot& server_slot() { return server_slot_; }

private:
    ServerSlot server_slot_;
};

struct ControllerRequest {
    std::string action;
    std::optional<nlohmann::json> params;  // absent or null: none

    // The named string parameter; "Missing required parameter: <name>"
    // without params, "Parameter '<name>' must be a string" otherwise.
    shared_lib::AppResult<std::string> get_string_param(std::string_view name) const;
};

// The whole text as one request: an object with a string "action" and any
// "params"; other members skipped, a member given twice refused.
std::expected<ControllerRequest, std::string> parse_request(std::string_view text);

struct ControllerResponse {
    std::string status;  // "success" or "error"
    std::string message;
    std::optional<nlohmann::json> data;

    static ControllerResponse success(std::string message, nlohmann::json data);
    static ControllerResponse error(std::string message);
    static ControllerResponse from_app_error(shared_lib::AppError error);
    std::string to_json_text() const;
};

// UTC milliseconds since the Unix epoch.
std::uint64_t timestamp_now();

class ActionHandler {
public:
    explicit ActionHandler(std::shared_ptr<ControllerHost> host) : host_(std::move(host)) {}

    // Never fails: every failure, an unknown action included, is an error response.
    boost::asio::awaitable<ControllerResponse> handle_action(std::string action, ControllerRequest request);

    boost::asio::awaitable<ControllerResponse> handle_toggle_node(const ControllerRequest& request);
    boost::asio::awaitable<ControllerResponse> handle_select_scene(const ControllerRequest& request);
    boost::asio::awaitable<ControllerResponse> handle_get_app_state();
    boost::asio::awaitable<ControllerResponse> handle_get_recorder_state();
    boost::asio::awaitable<ControllerResponse> handle_update_recorder_status(const ControllerRequest& request);

private:
    std::shared_ptr<ControllerHost> host_;
};

}  // namespace app::commands::controller
