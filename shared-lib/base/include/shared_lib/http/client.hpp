#pragma once

// The JSON client for the service: bounded retries with exponential backoff,
// JSON request and reply bodies, multipart uploads, every failure an
// `AppError`.
//
// Thread contract: a `Client` holds nothing that a request changes; copy it
// and use it from any coroutine on any executor. Transfers run on the
// transport's own worker thread (libcurl, http and https only); the awaiting
// coroutine is resumed on its own executor, which is never blocked while a
// request is in flight. Cancelling the awaiting coroutine (an asio
// cancellation signal, e.g. the losing side of `||`) abandons the transfer or
// the wait between attempts: the co_await ends with asio's `operation_aborted`
// like any cancelled asio operation, and no `AppError` is built or logged.
// An io_context must not be destroyed while one of its coroutines awaits a
// transfer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shared_lib/async/sleep.hpp"
#include "shared_lib/errors/app_error.hpp"

namespace shared_lib::http {

inline constexpr std::string_view kLogTarget = "shared_lib::http";

struct ClientConfig {
    // The most attempts one request makes; a request is always sent once.
    std::uint32_t attempts = 0;
    std::uint32_t base = 0;  // backoff base, ms
    std::uint32_t max = 0;   // backoff cap, ms

    // The clock the waits between attempts pass on; empty: the real one.
    async::Sleep sleep;
    // Told of every failed attempt that is tried again (the attempt number,
    // from 1, and the failure's text, which shows no query or secret), before
    // the wait; the last failure is logged by the client itself.
    std::function<void(std::uint32_t attempt, const std::string& failure)> on_retry;

    // Waits `exponential_backoff(base, max, attempts_made)` ms on `sleep`.
    boost::asio::awaitable<void> backoff(std::uint32_t attempts_made) const;
};

// Header names compare without regard to case; order is kept and a name may
// repeat. Names and values with CR, LF or NUL make the request fail to send.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

bool has_header(const HeaderMap& headers, std::string_view name);

// The URL as it may appear in an error identifier or a log line: without its
// query, fragment and user information (tokens travel there).
std::string url_identifier(std::string_view url);

struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;     // a file part when set
    std::optional<std::string> content_type;  // e.g. "image/png"
};

class MultipartForm {
public:
    MultipartForm& text(std::string name, std::string value);
    MultipartForm& file(std::string name, std::string bytes, std::string file_name,
                        std::optional<std::string> content_type = std::nullopt);
    const std::vector<FormPart>& parts() const { return parts_; }

private:
    std::vector<FormPart> parts_;
};

enum class Method { Get, Post, Delete, Put, Patch, Head, Options };

// One request as a retry builder makes it.
struct Request {
    Method method = Method::Get;
    std::string url;
    HeaderMap headers;
    std::variant<std::monostate, std::string, MultipartForm> body;
    // Off: a redirect comes back as the response (its caller follows it).
    bool follow_redirects = true;
    // A reply body beyond this many bytes ends the transfer as a failure.
    std::optional<std::uint64_t> max_body_bytes;
};

struct Response {
    long status = 0;
    std::string reason;  // the status line's reason phrase, when the server sent one
    HeaderMap headers;   // of the final response (after redirects)
    std::string body;
};

// A failure of one transfer: the request could not be built, could not be
// sent (connection, TLS, unusable URL, ...), or was answered with a status the
// caller treats as an error. Its texts carry the URL without query or user.
class HttpError {
public:
    enum class Kind { Builder, Request, Status };

    static HttpError builder(std::string_view url, std::string detail);
    static HttpError request(std::string_view url, std::string detail);
    static HttpError status(std::string_view url, long status, std::string reason);

    Kind kind() const { return kind_; }
    std::optional<long> status_code() const { return status_; }
    // "HTTP status server error (503 Service Unavailable) for url (http://host/path)",
    // "error sending request for url (...): <transport detail>", ...
    std::string display() const;
    errors::ErrorCause as_cause() const;

private:
    Kind kind_ = Kind::Request;
    std::string url_;
    std::string detail_;
    std::optional<long> status_;
};

using Outcome = std::expected<Response, HttpError>;

struct TransportOptions {
    // Extra trust anchors (PEM) in place of the system store; tests use it to
    // trust a certificate made at run time.
    std::optional<std::filesystem::path> ca_file;
};

// The libcurl side: one multi handle driven by one worker thread. Every
// `Client` built on the same transport shares its connections.
class Transport {
public:
    static std::shared_ptr<Transport> create(TransportOptions options = {});
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Sends one request and reads the whole reply, whatever its status.
    boost::asio::awaitable<Outcome> send(Request request) const;

    struct Engine;

private:
    explicit Transport(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
    std::shared_ptr<Engine> engine_;
};

class Client {
public:
    explicit Client(ClientConfig config, TransportOptions options = {});
    Client(std::shared_ptr<Transport> transport, ClientConfig config);

    const ClientConfig& config() const { return config_; }
    const std::shared_ptr<Transport>& transport() const { return transport_; }

    using RequestBuilder = std::function<Request()>;

    // POSTs the body's JSON form, retried by the rule of `send_with_retries`;
    // Content-Type is "application/json" unless `headers` sets one. The reply
    // body is decoded as JSON into `Reply`.
    template <typename Reply, typename Body>
    boost::asio::awaitable<AppResult<Reply>> post(std::string url, Body body,
                                                  std::optional<HeaderMap> headers = std::nullopt) const {
        return post_as<Reply, Body>(*this, std::move(url), std::move(body), std::move(headers).value_or(HeaderMap{}));
    }

    // GET with retries; the caller reads the successful response's body.
    boost::asio::awaitable<AppResult<Response>> get(std::string url, HeaderMap headers = {}) const;

    // DELETE with retries, with the body's JSON form when one is given.
    boost::asio::awaitable<AppResult<Response>> del(std::string url, std::nullopt_t, HeaderMap headers = {}) const {
        return send_json(*this, Method::Delete, std::move(url), std::nullopt, std::move(headers));
    }
    template <typename Body>
    boost::asio::awaitable<AppResult<Response>> del(std::string url, std::optional<Body> body,
                                                    HeaderMap headers = {}) const {
        std::optional<AppResult<std::string>> encoded;
        if (body) encoded = encode_json_body(*body, url);
        return send_json(*this, Method::Delete, std::move(url), std::move(encoded), std::move(headers));
    }

    // One multipart POST, not retried; a status outside 200-299 is an error.
    // The reply body is decoded as JSON into `Reply`.
    template <typename Reply>
    boost::asio::awaitable<AppResult<Reply>> post_form(std::string url, MultipartForm form,
                                                       HeaderMap headers = {}) const {
        return post_form_as<Reply>(*this, std::move(url), std::move(form), std::move(headers));
    }

    // Builds and sends a request until one gets a status outside 400-599, at
    // most `attempts` times (at least once), waiting `backoff(n)` after the
    // n-th failure. The last failure is logged and becomes the cause of
    // "Failed to send request. Attempts: n".
    boost::asio::awaitable<AppResult<Response>> send_with_retries(RequestBuilder build) const;

private:
    template <typename Body>
    static AppResult<std::string> encode_json_body(const Body& body, const std::string& url) {
        try {
            return nlohmann::json(body).dump();
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(serialize_error(url, e.what()));
        }
    }

    // The one place where reply bodies become values.
    template <typename Reply>
    static AppResult<Reply> decode_json_reply(const std::string& body, const std::string& url,
                                              std::string_view message) {
        try {
            return nlohmann::json::parse(body).get<Reply>();
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(decode_error(message, url, e.what()));
        }
    }

    template <typename Reply, typename Body>
    static boost::asio::awaitable<AppResult<Reply>> post_as(Client self, std::string url, Body body,
                                                            HeaderMap headers) {
        std::optional<AppResult<std::string>> encoded = encode_json_body(body, url);
        auto reply = co_await send_json(self, Method::Post, url, std::move(encoded), std::move(headers));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return decode_json_reply<Reply>(reply->body, url, kDeserializeResponse);
    }

    template <typename Reply>
    static boost::asio::awaitable<AppResult<Reply>> post_form_as(Client self, std::string url, MultipartForm form,
                                                                 HeaderMap headers) {
        auto reply = co_await send_form(self, url, std::move(form), std::move(headers));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return decode_json_reply<Reply>(reply->body, url, kDeserializeForm);
    }

    // A JSON request with retries; `body` is absent for no body, or holds the
    // encoded JSON, or the encoding failure (then nothing is sent).
    static boost::asio::awaitable<AppResult<Response>> send_json(Client self, Method method, std::string url,
                                                                 std::optional<AppResult<std::string>> body,
                                                                 HeaderMap headers);
    static boost::asio::awaitable<AppResult<Response>> send_form(Client self, std::string url, MultipartForm form,
                                                                 HeaderMap headers);

    static AppError serialize_error(const std::string& url, std::string_view detail);
    static AppError decode_error(std::string_view message, const std::string& url, std::string_view detail);

    static constexpr std::string_view kDeserializeResponse = "Failed to deserialize response body";
    static constexpr std::string_view kDeserializeForm = "Failed to deserialize form response";

    std::shared_ptr<Transport> transport_;
    ClientConfig config_;
};

}  // namespace shared_lib::http
