/*
 * Sends HTTP requests through a shared transport and turns failures into application errors. JSON
 * and GET requests go through a retry loop that rebuilds the request for each attempt, waits in
 * between and finally gives up with an error holding the last failure. Form posts are sent once.
 * An HttpError keeps only a reduced form of the URL, and the coroutines take their arguments by
 * value so that these live in their own frames while suspended.
 */
#include "shared_lib/http/client.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/rand.hpp"

namespace shared_lib::http {

namespace asio = boost::asio;
using errors::ErrorCause;
using errors::application::create_generic_error;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The four-iterator form returns false when the lengths differ. tolower is undefined for most
    // negative values, hence the casts.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Anything outside 400 to 599, redirects included, counts as success for the retry loop; send_form
// accepts only 2xx.
bool is_failure_status(long status) { return status >= 400 && status <= 599; }

// attempt counts from 1. With attempts at 3 it sends up to three times and calls on_retry and
// backoff after the first two failures; with 0 it still sends once. Transport errors and failing
// statuses such as 404 are retried alike.
asio::awaitable<AppResult<Response>> retry_loop(std::shared_ptr<Transport> transport, ClientConfig config,
                                                Client::RequestBuilder build) {
    std::uint32_t attempt = 0;
    for (;;) {
        ++attempt;
        Request request = build();
        // Copied now, because request is moved into send and a status failure still needs the url.
        std::string url = request.url;
        auto outcome = co_await transport->send(std::move(request));
        std::optional<HttpError> failure;
        if (!outcome)
            failure = std::move(outcome.error());
        else if (is_failure_status(outcome->status))
            failure = HttpError::status(url, outcome->status, outcome->reason);
        else
            co_return std::move(*outcome);

        if (attempt < config.attempts) {
            if (config.on_retry) config.on_retry(attempt, failure->display());
            co_await config.backoff(attempt);
            continue;
        }
        logging::error(kLogTarget, "Request failed: {}", failure->display());
        co_return std::unexpected(create_generic_error(ErrorCode::Error,
                                                       fmt::format("Failed to send request. Attempts: {}", attempt),
                                                       std::nullopt, failure->as_cause()));
    }
}

}  // namespace

asio::awaitable<void> ClientConfig::backoff(std::uint32_t attempts_made) const {
    return async::sleep_with(sleep,
                             std::chrono::milliseconds(utils::rand::exponential_backoff(base, max, attempts_made)));
}

bool has_header(const HeaderMap& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string url_identifier(std::string_view url) {
    // Cut first, so that a slash or @ in the query is not taken for part of the authority.
    url = url.substr(0, url.find_first_of("?#"));
    std::string out(url);
    auto scheme_end = out.find("://");
    std::size_t authority_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    std::size_t authority_end = out.find('/', authority_start);
    if (authority_end == std::string::npos) authority_end = out.size();
    // Searches back from the end of the authority, so an @ in the path is left alone and
    // everything up to the last @ before the host goes. The zero case keeps the unsigned
    // subtraction from wrapping.
    auto at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at != std::string::npos && at >= authority_start && at < authority_end)
        out.erase(authority_start, at + 1 - authority_start);
    return out;
}

MultipartForm& MultipartForm::text(std::string name, std::string value) {
    parts_.push_back({std::move(name), std::move(value), std::nullopt, std::nullopt});
    return *this;
}

MultipartForm& MultipartForm::file(std::string name, std::string bytes, std::string file_name,
                                   std::optional<std::string> content_type) {
    parts_.push_back({std::move(name), std::move(bytes), std::move(file_name), std::move(content_type)});
    return *this;
}

// The other two factories start from this one and then change the kind, so the url is reduced in
// one place.
HttpError HttpError::builder(std::string_view url, std::string detail) {
    HttpError e;
    e.kind_ = Kind::Builder;
    e.url_ = url_identifier(url);
    e.detail_ = std::move(detail);
    return e;
}

HttpError HttpError::request(std::string_view url, std::string detail) {
    HttpError e = builder(url, std::move(detail));
    e.kind_ = Kind::Request;
    return e;
}

HttpError HttpError::status(std::string_view url, long status, std::string reason) {
    HttpError e = builder(url, std::move(reason));
    e.kind_ = Kind::Status;
    e.status_ = status;
    return e;
}

std::string HttpError::display() const {
    switch (kind_) {
        case Kind::Builder: return fmt::format("builder error for url ({}): {}", url_, detail_);
        case Kind::Request: return fmt::format("error sending request for url ({}): {}", url_, detail_);
        case Kind::Status: break;
    }
    long code = status_.value_or(0);
    // 503 with a reason gives "HTTP status server error (503 Service Unavailable)". The plain
    // "error" is for codes below 400, which send_form can report, such as 304.
    std::string_view range = code >= 500 ? "server error" : code >= 400 ? "client error" : "error";
    std::string status_text = detail_.empty() ? fmt::format("{}", code) : fmt::format("{} {}", code, detail_);
    return fmt::format("HTTP status {} ({}) for url ({})", range, status_text, url_);
}

ErrorCause HttpError::as_cause() const {
    auto form = debug::DebugForm::record("HttpError");
    switch (kind_) {
        case Kind::Builder: form.field("kind", debug::DebugForm::atom("Builder")); break;
        case Kind::Request: form.field("kind", debug::DebugForm::atom("Request")); break;
        case Kind::Status: {
            auto status = debug::DebugForm::tuple("Status");
            status.item(debug::DebugForm::integer(status_.value_or(0)));
            form.field("kind", std::move(status));
            break;
        }
    }
    form.field("url", debug::DebugForm::str(url_));
    // For a status, detail_ is the reason phrase and shows only in the display text.
    if (kind_ != Kind::Status) form.field("source", debug::DebugForm::str(detail_));
    return ErrorCause{std::move(form), display()};
}

Client::Client(ClientConfig config, TransportOptions options)
    : transport_(Transport::create(std::move(options))), config_(config) {}

Client::Client(std::shared_ptr<Transport> transport, ClientConfig config)
    : transport_(std::move(transport)), config_(config) {}

// Hands over copies of the transport pointer and config, so the running loop does not need this
// client to stay alive.
asio::awaitable<AppResult<Response>> Client::send_with_retries(RequestBuilder build) const {
    return retry_loop(transport_, config_, std::move(build));
}

asio::awaitable<AppResult<Response>> Client::get(std::string url, HeaderMap headers) const {
    return send_json(*this, Method::Get, std::move(url), std::nullopt, std::move(headers));
}

// body has three states: absent sends an empty one, a string is sent as it is, and an error is
// returned at once without sending.
asio::awaitable<AppResult<Response>> Client::send_json(Client self, Method method, std::string url,
                                                       std::optional<AppResult<std::string>> body, HeaderMap headers) {
    if (body && !*body) co_return std::unexpected(std::move(body->error()));
    // A Content-Type given by the caller wins, whatever its letter case.
    if (body && !has_header(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/json");
    // The references stay valid because this frame waits for the co_await below. Each call copies
    // url, headers and body, leaving them intact for the next attempt.
    RequestBuilder build = [&] {
        Request request{method, url, headers, {}};
        if (body) request.body = **body;
        return request;
    };
    co_return co_await self.send_with_retries(std::move(build));
}

// Tries only once: the form is moved into the request, which leaves nothing to send again.
asio::awaitable<AppResult<Response>> Client::send_form(Client self, std::string url, MultipartForm form,
                                                       HeaderMap headers) {
    // Named, not a temporary inside the co_await: g++ 12 mishandles those.
    Request request{Method::Post, url, std::move(headers), std::move(form)};
    auto outcome = co_await self.transport_->send(std::move(request));
    std::optional<HttpError> failure;
    if (!outcome)
        failure = std::move(outcome.error());
    else if (outcome->status < 200 || outcome->status > 299)
        failure = HttpError::status(url, outcome->status, outcome->reason);
    else
        co_return std::move(*outcome);
    // Unlike the retry loop, this stores the reduced url as the id of the error.
    co_return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to send form request", url_identifier(url),
                                                   failure->as_cause()));
}

// detail becomes the message of a JsonError cause, and creating the error also logs it when error
// logging is on.
AppError Client::serialize_error(const std::string& url, std::string_view detail) {
    return create_generic_error(ErrorCode::Error, "Failed to serialize request body", url_identifier(url),
                                ErrorCause::named("JsonError", std::string(detail)));
}

AppError Client::decode_error(std::string_view message, const std::string& url, std::string_view detail) {
    return create_generic_error(ErrorCode::Error, message, url_identifier(url),
                                ErrorCause::named("JsonError", std::string(detail)));
}

}  // namespace shared_lib::http
