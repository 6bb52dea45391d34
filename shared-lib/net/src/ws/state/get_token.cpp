/*
 * Fetches the short-lived token that a websocket connect needs and builds the address that carries
 * it. token_step runs one round: it races the request against cancellation, and after a failure it
 * waits out a growing backoff before returning. The request itself takes the caller's auth token,
 * posts the client's identity as JSON and reads token and client id from the reply. The failure
 * count lives in the context, so the pacing carries over from one step to the next.
 */
#include "shared_lib/ws/state/get_token.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared_lib/async/sleep.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/rand.hpp"

namespace shared_lib::ws::state::get_token {

namespace asio = boost::asio;
using errors::ErrorCause;
using errors::application::create_generic_error;

namespace {

// One step tries the endpoint a few times, 1 s and then 1.5 s apart, and
// logs each failure: a service that keeps refusing (a session it no longer
// knows, a restart under way) is heard of at once, not after an endless
// retry inside one request. Failed steps are paced by a backoff of their own
// that grows to the client's reconnect cap.
constexpr std::uint32_t kTokenAttempts = 3;
constexpr std::uint32_t kTokenBackoffBase = 500;
constexpr std::uint32_t kTokenBackoffMax = 1500;

// Control characters other than tab are refused, because a line break would end the header early.
// Bytes from 128 up pass.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

}  // namespace

const json::RecordSpec<GetWebSocketTokenRequest>& json_record(std::type_identity<GetWebSocketTokenRequest>) {
    using R = GetWebSocketTokenRequest;
    // Built on the first call and then shared; callers get a reference that stays valid for the
    // rest of the program.
    static const json::RecordSpec<R> spec{"GetWebSocketTokenRequest",
                                          {
                                              json::field<&R::client_id_private_key>("clientIdPrivateKey"),
                                              json::field<&R::client_session_id_salt>("clientSessionIdSalt"),
                                              json::field<&R::resource_id>("resourceId"),
                                              json::field<&R::resource_type>("resourceType"),
                                          }};
    return spec;
}

const json::RecordSpec<GetWebSocketTokenResponse>& json_record(std::type_identity<GetWebSocketTokenResponse>) {
    using R = GetWebSocketTokenResponse;
    static const json::RecordSpec<R> spec{"GetWebSocketTokenResponse",
                                          {
                                              json::field<&R::token>("token"),
                                              json::field<&R::client_id>("clientId"),
                                          }};
    return spec;
}

asio::awaitable<AppResult<GetWebSocketTokenResponse>> get_websocket_token(const ContextBase& ctx) {
    http::ClientConfig retries{kTokenAttempts, kTokenBackoffBase, kTokenBackoffMax, ctx.config.sleep};
    // The name is captured by value, so the callback does not depend on the context.
    retries.on_retry = [name = ctx.name](std::uint32_t attempt, const std::string& failure) {
        logging::warn(kLogTarget, "{} ws token request failed (attempt {} of {}), retrying: {}", name, attempt,
                      kTokenAttempts, failure);
    };
    // Uses the transport of the context's client but its own retry settings, so the shorter delays
    // apply to token requests alone.
    http::Client client(ctx.http_client.transport(), std::move(retries));
    std::string url = ctx.config.token_url;

    // Asked for once per step. Retries inside the post send the same header again; a changed auth
    // token is picked up by the next step.
    auto auth_token = ctx.get_auth_token();
    if (!auth_token) co_return std::unexpected(std::move(auth_token.error()));
    std::string header = "Bearer " + *auth_token;
    if (!valid_header_value(header))
        co_return std::unexpected(create_generic_error(ErrorCode::Error, "Invalid auth header"));

    // The resource type is not set here and keeps its default.
    GetWebSocketTokenRequest request{ctx.client_id_private_key, ctx.client_session_id_salt, ctx.resource_id};
    // The kit writes the members in their order; the generic value the HTTP
    // client takes keeps that order because it is also the sorted one.
    auto body = json::to_text(request);
    if (!body) co_return std::unexpected(std::move(body.error()));
    http::HeaderMap headers{{"Authorization", std::move(header)}};
    auto reply = co_await client.post<nlohmann::json>(url, nlohmann::json::parse(*body), std::move(headers));
    if (!reply) co_return std::unexpected(std::move(reply.error()));

    // The generic reply is written back to text so that the record reader can check it against the
    // fields declared above. A reply that does not fit becomes an error naming the endpoint.
    auto response = json::from_text<GetWebSocketTokenResponse>(reply->dump());
    if (!response)
        co_return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to deserialize response body",
                                                       http::url_identifier(url),
                                                       ErrorCause::named("JsonError", response.error().text())));
    co_return std::move(*response);
}

asio::awaitable<TokenStep> token_step(ContextBase& ctx) {
    using namespace asio::experimental::awaitable_operators;
    if (ctx.cancel.is_cancelled()) co_return TokenStep{std::nullopt, true};

    // Whichever side finishes first cancels the other: index 0 is the request's result, index 1
    // the cancellation. A cancel therefore also interrupts retries in progress.
    auto raced = co_await (get_websocket_token(ctx) || ctx.cancel.cancelled());
    if (raced.index() == 1) co_return TokenStep{std::nullopt, true};
    auto result = std::get<0>(std::move(raced));
    if (result) {
        ctx.token_failures = 0;
        logging::debug(kLogTarget, "{} got ws token for client: {}, studio: {}", ctx.name, result->client_id,
                       ctx.resource_id);
        co_return TokenStep{std::move(*result), false};
    }

    logging::error(kLogTarget, "{} failed to get ws token: {}", ctx.name, result.error().display());
    ++ctx.token_failures;
    // The counter is raised first, so the first failure passes 1. A success sets it back to 0, and
    // the next outage starts with short waits again.
    auto wait = utils::rand::exponential_backoff(kTokenBackoffBase, ctx.config.backoff_max_ms, ctx.token_failures);
    auto paced =
        co_await (async::sleep_with(ctx.config.sleep, std::chrono::milliseconds(wait)) || ctx.cancel.cancelled());
    // No token and no cancellation tells the caller to try another step; the wait is already over
    // by then.
    co_return TokenStep{std::nullopt, paced.index() == 1};
}

// Resource r1 and token t add /r1?token=t to the base URL. The token sits behind the first '?',
// where address_without_token cuts before logging.
std::string connect_address(const ContextBase& ctx, std::string_view token) {
    return fmt::format("{}/{}?token={}", ctx.url, ctx.resource_id, token);
}

}  // namespace shared_lib::ws::state::get_token
