/*
 * Lets a page make HTTP requests in steps, each hop checked against a URL scope. Fetch validates
 * and stores a request under an id; sending it runs a coroutine on the workers that follows
 * redirects itself, then stores the body under a second id and answers with status and headers.
 * The page collects the body with that second id, or cancels with either one. Requests, bodies and
 * the id counter sit in one shared state behind a mutex, and the coroutine holds its own reference
 * to it.
 */
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <map>
#include <mutex>

#include "plugin_support.hpp"
#include "shared_lib/http/client.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {

namespace {

constexpr std::string_view kHttpName = "http";
// Requests and unread bodies one page may hold at once.
constexpr std::size_t kMaxPending = 256;
// Used when the page gives no maxRedirections.
constexpr std::uint32_t kDefaultRedirects = 10;

namespace http = shared_lib::http;
using shared_lib::json::field;
using shared_lib::json::RecordSpec;

// Only url has neither an initialiser nor an optional type among the single values. Each entry of
// headers should hold a name and a value, which fetch checks, as the type cannot.
struct HttpClientConfig {
    std::string method = "GET";
    std::string url;
    std::vector<std::vector<std::string>> headers;
    std::optional<std::vector<std::uint8_t>> data;
    std::optional<std::uint32_t> max_redirections;
};
const RecordSpec<HttpClientConfig>& json_record(std::type_identity<HttpClientConfig>) {
    static const RecordSpec<HttpClientConfig> spec{
        "ClientConfig",
        {field<&HttpClientConfig::method>("method", shared_lib::json::defaulted), field<&HttpClientConfig::url>("url"),
         field<&HttpClientConfig::headers>("headers", shared_lib::json::defaulted),
         field<&HttpClientConfig::data>("data"), field<&HttpClientConfig::max_redirections>("maxRedirections")}};
    return spec;
}

struct HttpFetchArgs {
    HttpClientConfig client_config;
};
const RecordSpec<HttpFetchArgs>& json_record(std::type_identity<HttpFetchArgs>) {
    static const RecordSpec<HttpFetchArgs> spec{"FetchArgs", {field<&HttpFetchArgs::client_config>("clientConfig")}};
    return spec;
}

// Ignores case in the page's spelling: "post" and "Post" both give Method::Post. A name outside
// the table, such as "TRACE", gives nothing and the fetch is refused.
std::optional<http::Method> method_of(std::string_view name) {
    static constexpr std::pair<std::string_view, http::Method> kMethods[] = {
        {"GET", http::Method::Get},        {"POST", http::Method::Post},   {"DELETE", http::Method::Delete},
        {"PUT", http::Method::Put},        {"PATCH", http::Method::Patch}, {"HEAD", http::Method::Head},
        {"OPTIONS", http::Method::Options}};
    for (const auto& [text, method] : kMethods) {
        // The sizes are compared first because std::equal reads as many characters from name as
        // text has, which would run past the end of a shorter name.
        if (text.size() == name.size() && std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
                return a == std::toupper(static_cast<unsigned char>(b));
            })) {
            return method;
        }
    }
    return std::nullopt;
}

// A redirect's Location read against the address that sent it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    // Setting a URL on a handle that already has one resolves it against the first, so base must
    // go in before location. On one host, "/docs/a" with "b" gives "/docs/b", while a full address
    // replaces the base.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    char* url = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &url, 0) != CURLUE_OK) return std::nullopt;
    // The string belongs to curl, so it is copied and then released with curl_free.
    std::string text(url);
    curl_free(url);
    return text;
}

// Shared between the request table and the running exchange, so a cancel still reaches the
// exchange after the table entry is gone.
struct Pending {
    http::Request request;
    std::uint32_t max_redirects = kDefaultRedirects;
    // Set under the lock by the first fetch_send. The entry stays in the table while the exchange
    // runs, so that it can be cancelled, and this flag stops a second send in that time.
    bool sent = false;
    bool cancelled = false;  // under the state's lock
};

class HttpPlugin final : public Plugin {
public:
    explicit HttpPlugin(HttpOptions options)
        : state_(std::make_shared<State>(std::move(options.scope), std::move(options.transport))),
          workers_(workers_or_own(std::move(options.workers))) {}

    std::string_view name() const override { return kHttpName; }

    // Fetch, reading a body and cancelling are answered before this returns. Only fetch_send takes
    // the responder away, to be answered later from the workers.
    bool handle(PluginCall call, Responder& responder) override {
        const auto& c = call.command;
        if (c == "fetch") {
            answer(responder, state_->fetch(call));
        } else if (c == "fetch_send") {
            send(call, std::move(responder));
        } else if (c == "fetch_read_body" || c == "fetch_cancel") {
            answer(responder, state_->take(call));
        } else {
            return false;
        }
        return true;
    }

private:
    struct State {
        UrlScope scope;
        // May start out null; transport_for_send then creates it on first use.
        std::shared_ptr<http::Transport> transport;
        std::mutex mutex;
        std::map<std::uint32_t, std::shared_ptr<Pending>> requests;
        std::map<std::uint32_t, std::string> bodies;
        // One counter serves both tables, so an id names either a request or a body and
        // fetch_cancel can try both without hitting the wrong one.
        std::uint32_t next_rid = 1;

        State(UrlScope s, std::shared_ptr<http::Transport> t) : scope(std::move(s)), transport(std::move(t)) {}

        // Run on the first address and again on each redirect target. The scope is asked about the
        // parsed, normalised form, while the messages quote the address as given.
        std::expected<void, std::string> admit(const std::string& url) const {
            const auto parsed = parse_url(url);
            if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
                return failure(fmt::format("url not allowed: {} (only http and https addresses)", url));
            }
            if (!scope.allows(parsed->normal))
                return failure(fmt::format("url not allowed on the configured scope: {}", url));
            return {};
        }

        // The caller must hold the mutex; the counter has no protection of its own.
        std::uint32_t add_rid() { return next_rid++; }

        // Sends nothing. It checks the method, address and headers, files the request, and answers
        // with the id that fetch_send needs.
        Reply fetch(const PluginCall& call) {
            auto args = read_args<HttpFetchArgs>(kHttpName, call);
            if (!args) return std::unexpected(args.error());
            auto& config = args->client_config;
            const auto method = method_of(config.method);
            if (!method) return failure(fmt::format("unsupported method `{}`", config.method));
            if (auto admitted = admit(config.url); !admitted) return std::unexpected(admitted.error());
            auto pending = std::make_shared<Pending>();
            pending->request.method = *method;
            pending->request.url = config.url;
            // The transport must not follow redirects by itself, or the later hops would skip the
            // scope check that exchange makes.
            pending->request.follow_redirects = false;
            for (auto& header : config.headers) {
                if (header.size() != 2)
                    return failure(
                        "invalid args `headers` for command `plugin:http|fetch`: expected [name, value] pairs");
                pending->request.headers.emplace_back(std::move(header[0]), std::move(header[1]));
            }
            if (config.data) pending->request.body = std::string(config.data->begin(), config.data->end());
            pending->max_redirects = config.max_redirections.value_or(kDefaultRedirects);
            std::lock_guard lock(mutex);
            // Unread bodies count too, so a page that does not collect its answers runs into the
            // limit. With 200 requests and 56 bodies held, the next fetch is refused.
            if (requests.size() + bodies.size() >= kMaxPending) return failure("too many requests are pending");
            const auto rid = add_rid();
            requests.emplace(rid, std::move(pending));
            return rid;
        }

        // Takes the mutex itself, so it must not be called with it held. The lock also keeps two
        // first sends from creating two transports.
        std::shared_ptr<http::Transport> transport_for_send() {
            std::lock_guard lock(mutex);
            if (!transport) transport = http::Transport::create();
            return transport;
        }

        // fetch_read_body gives the body once; fetch_cancel drops a request
        // that has not been answered yet.
        Reply take(const PluginCall& call) {
            auto args = read_args<RidArgs>(kHttpName, call);
            if (!args) return std::unexpected(args.error());
            std::lock_guard lock(mutex);
            if (call.command == "fetch_cancel") {
                if (const auto found = requests.find(args->rid); found != requests.end()) {
                    // The flag is for an exchange already under way, which holds its own pointer
                    // to the request. The hop in progress is not interrupted; the exchange sees
                    // the flag when that hop returns.
                    found->second->cancelled = true;
                    requests.erase(found);
                }
                // An id that matches nothing is not an error: cancelling something already
                // finished still answers null.
                bodies.erase(args->rid);
                return nullptr;
            }
            const auto found = bodies.find(args->rid);
            if (found == bodies.end()) return failure(fmt::format("no response body with id {}", args->rid));
            // Copied out as numbers before the entry is erased, since erasing destroys the string.
            // A second read of the same id fails.
            auto bytes = std::vector<std::uint8_t>(found->second.begin(), found->second.end());
            bodies.erase(found);
            return bytes;
        }
    };

    static boost::asio::awaitable<void> exchange(std::shared_ptr<State> state, std::uint32_t request_rid,
                                                 std::shared_ptr<Pending> pending, Responder responder) {
        // However the exchange ends, its request goes.
        struct Forget {
            // The destructor locks the mutex, so it must run with the lock free. The lock guards
            // in exchange live in inner blocks and are released first. If a cancel has already
            // erased the entry, erasing it again does nothing.
            State& state;
            std::uint32_t rid;
            ~Forget() {
                std::lock_guard lock(state.mutex);
                state.requests.erase(rid);
            }
        } forget{*state, request_rid};
        auto transport = state->transport_for_send();
        // A working copy, since a redirect may change its address, method and body.
        http::Request request = pending->request;
        for (std::uint32_t redirects = 0;; ++redirects) {
            auto outcome = co_await transport->send(request);
            {
                std::lock_guard lock(state->mutex);
                // Checked after each hop and before its outcome is used, so a cancelled request is
                // not followed further and its answer is dropped.
                if (pending->cancelled) co_return responder.reject_text("Request canceled");
            }
            if (!outcome) co_return responder.reject_text(outcome.error().display());
            const long status = outcome->status;
            const auto location =
                std::ranges::find_if(outcome->headers, [](const auto& h) { return http::has_header({h}, "Location"); });
            const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
            // With a limit of 10, redirects 0 to 9 are followed and an eleventh is handed to the
            // page as an ordinary response. A limit of 0 hands over the first one, and so does a
            // redirect status without a Location.
            if (redirect && location != outcome->headers.end() && redirects < pending->max_redirects) {
                // Each hop is held to the scope, as the first address was.
                const auto next = resolve_location(request.url, location->second);
                if (!next) co_return responder.reject_text(fmt::format("invalid redirect to {}", location->second));
                if (auto admitted = state->admit(*next); !admitted) co_return responder.reject_text(admitted.error());
                // A 303, or a 301 or 302 after a POST, goes on as a GET without a body. 307 and
                // 308 repeat the same method and body at the new address.
                if (status == 303 || ((status == 301 || status == 302) && request.method == http::Method::Post)) {
                    request.method = http::Method::Get;
                    request.body = std::monostate{};
                }
                request.url = *next;
                continue;
            }
            auto headers = nlohmann::json::array();
            for (const auto& [name, value] : outcome->headers) headers.push_back({name, value});
            std::uint32_t rid = 0;
            {
                // The body is stored before the reply goes out, so the page can ask for it as soon
                // as it learns the id.
                std::lock_guard lock(state->mutex);
                rid = state->add_rid();
                state->bodies.emplace(rid, std::move(outcome->body));
            }
            // The url is that of the last hop, which differs from the one the page asked for after
            // a redirect.
            const nlohmann::json reply{{"status", status},
                                       {"statusText", outcome->reason},
                                       {"url", request.url},
                                       {"headers", std::move(headers)},
                                       {"rid", rid}};
            co_return answer(responder, reply);
        }
    }

    void send(const PluginCall& call, Responder responder) {
        auto args = read_args<RidArgs>(kHttpName, call);
        if (!args) return responder.reject_text(args.error());
        std::shared_ptr<Pending> pending;
        {
            // Finding the request and marking it sent happen under one lock, so of two
            // simultaneous sends with one id only one goes ahead.
            std::lock_guard lock(state_->mutex);
            const auto found = state_->requests.find(args->rid);
            if (found == state_->requests.end()) {
                return responder.reject_text(fmt::format("no request with id {}", args->rid));
            }
            pending = found->second;
            if (pending->sent) return responder.reject_text(fmt::format("request {} was already sent", args->rid));
            pending->sent = true;
        }
        // The coroutine outlives this call, so it takes its arguments by value, including its own
        // reference to the state.
        boost::asio::co_spawn(workers_->executor(),
                              exchange(state_, args->rid, std::move(pending), std::move(responder)),
                              boost::asio::detached);
    }

    std::shared_ptr<State> state_;
    shared_lib::async::RuntimeHandle workers_;
};

}  // namespace

std::shared_ptr<Plugin> http_plugin(HttpOptions options) { return std::make_shared<HttpPlugin>(std::move(options)); }

}  // namespace webview::plugins
