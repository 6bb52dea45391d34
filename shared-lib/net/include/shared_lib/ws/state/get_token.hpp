#pragma once

// The session token request: the user's auth token and the client's identity
// go to the service's token endpoint; the reply's token becomes part of the
// connect address.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/ws/state/context.hpp"

namespace shared_lib::ws::state::get_token {

inline constexpr std::string_view kLogTarget = "shared_lib::ws::state::get_token";

struct GetWebSocketTokenRequest {
    std::string client_id_private_key;
    std::string client_session_id_salt;
    std::string resource_id;
    std::string resource_type = "studio";
};
const json::RecordSpec<GetWebSocketTokenRequest>& json_record(std::type_identity<GetWebSocketTokenRequest>);

struct GetWebSocketTokenResponse {
    std::string token;
    std::string client_id;
};
const json::RecordSpec<GetWebSocketTokenResponse>& json_record(std::type_identity<GetWebSocketTokenResponse>);

// One request, tried up to three times by the HTTP client (each failure that
// is tried again logged at warn level); fails when the auth token is missing
// or not valid in a header, when every attempt failed, or when the reply
// cannot be read.
boost::asio::awaitable<AppResult<GetWebSocketTokenResponse>> get_websocket_token(const ContextBase& ctx);

struct TokenStep {
    std::optional<GetWebSocketTokenResponse> response;  // absent: no token this time
    bool cancelled = false;                             // the client was dropped
};

// One request raced against the client's cancellation. A failure is logged
// and followed by a backoff wait (also raced) that grows with the failed
// steps in a row up to the client's `backoff_max_ms`, so that a failure that
// comes back at once never spins and a long outage costs few log lines.
boost::asio::awaitable<TokenStep> token_step(ContextBase& ctx);

// `url` + "/" + resource + "?token=" + token
std::string connect_address(const ContextBase& ctx, std::string_view token);

}  // namespace shared_lib::ws::state::get_token
