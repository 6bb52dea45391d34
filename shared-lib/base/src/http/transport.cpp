/*
 * Runs HTTP requests through libcurl on one worker thread per engine and hands each result back to
 * the coroutine that awaits it. send_on has Engine::prepare check the request and configure a
 * Transfer on the caller's side; submit then queues it and wakes the worker, whose run loop adds,
 * drives and completes it. The completion goes through WaitingCompletions, which posts to the
 * awaiting executor unless that context has shut down. The two queues and the stop flag are shared
 * under the engine's mutex, while the map of active transfers belongs to the worker until it is
 * joined.
 */
#include <curl/curl.h>
#include <sys/socket.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "shared_lib/http/client.hpp"

namespace shared_lib::http {

namespace asio = boost::asio;
using ErrorCodeSys = boost::system::error_code;

namespace {

// call_once makes engines constructed at the same time wait until the one global set-up has
// finished, so it must run before any other libcurl call in Engine's constructor.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl opens its sockets without close-on-exec; child processes (the
// page engine's) would keep our connections open.
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
    // The flag is set as the socket is created; setting it afterwards would leave a moment in
    // which a fork and exec could inherit the descriptor.
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) ||
               std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// A CR or LF would end the header line and let the rest be sent as another header, and a NUL would
// cut the line short where prepare passes it on as a C string. The length 3 is given because the
// literal itself contains a NUL.
bool valid_header_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The result is a view into the caller's buffer. Line ends are stripped only at the back, where
// libcurl's header lines carry them.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// One transfer from its set-up on the caller's thread to its completion on
// the worker thread.
struct Transfer {
    std::uint64_t id = 0;
    // The handle stores raw pointers to this object and to its buffers, so a Transfer is kept
    // behind a unique_ptr and its address stays fixed while ownership moves between queues.
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    std::string url;
    // libcurl reads the request body from here without copying it, so it must stay unchanged until
    // the transfer ends.
    std::string body;
    Response response;
    std::optional<std::uint64_t> max_body_bytes;
    // Tells outcome that the write error was caused by on_body's own refusal.
    bool body_too_large = false;
    char error_text[CURL_ERROR_SIZE] = {};
    // Posts the result to the awaiting coroutine's executor; called once.
    std::move_only_function<void(ErrorCodeSys, Outcome)> complete;

    ~Transfer() {
        // The easy handle goes first because it still refers to the form and the header list.
        // Those two free functions accept null, which covers a Transfer dropped halfway through
        // prepare.
        if (easy) curl_easy_cleanup(easy);
        curl_mime_free(mime);
        curl_slist_free_all(headers);
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        // The check comes before the append, so the stored body stays within the limit. With a
        // limit of 10 and 8 bytes held, a chunk of 2 is taken (10 is not above 10) and a chunk of
        // 3 is refused.
        if (t.max_body_bytes && t.response.body.size() + size * count > *t.max_body_bytes) {
            t.body_too_large = true;
            return 0;  // libcurl ends the transfer with a write error
        }
        t.response.body.append(data, size * count);
        return size * count;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        // libcurl calls this once per header line, the status line and the closing blank line
        // included; the blank one has no colon and is ignored.
        auto& response = static_cast<Transfer*>(self)->response;
        std::string_view line = trim(std::string_view(data, size * count));
        if (line.starts_with("HTTP/")) {
            // A new status line (after a redirect or an interim reply): start over.
            response.headers.clear();
            response.reason.clear();
            auto first = line.find(' ');
            // "HTTP/1.1 404 Not Found" has its spaces at 8 and 12, which leaves "Not Found" as the
            // reason. "HTTP/2 200" has no second space, so the reason stays empty.
            auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
            if (second != std::string_view::npos) response.reason = std::string(trim(line.substr(second + 1)));
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // Only the first colon separates, so a value may contain colons. Repeated headers are
            // kept as separate entries in the order received.
            response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                          std::string(trim(line.substr(colon + 1))));
        }
        return size * count;
    }

    // Called on the worker once the transfer is done. It moves the response out, so it can give a
    // meaningful result only once.
    Outcome outcome(CURLcode code) {
        // Tested before the general error branch, since both ways of exceeding the limit also
        // arrive as a libcurl error code and would otherwise be reported with its generic text.
        if (body_too_large || code == CURLE_FILESIZE_EXCEEDED)
            return std::unexpected(
                HttpError::request(url, fmt::format("reply body larger than {} bytes", max_body_bytes.value_or(0))));
        if (code != CURLE_OK) {
            std::string detail = curl_easy_strerror(code);
            if (error_text[0]) detail += fmt::format(": {}", error_text);
            return std::unexpected(HttpError::request(url, std::move(detail)));
        }
        // An HTTP status such as 404 is still a successful Outcome here; only transport failures
        // become an HttpError.
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
        return std::move(response);
    }
};

using Completion = std::move_only_function<void(ErrorCodeSys, Outcome)>;

// The completions waiting in one execution context. A transfer's result is
// posted back to the context its caller awaits in; a context that shuts down
// first (its runtime ended while a transfer was still out) takes back what
// still waits and drops it there, while the context can still release it, so
// the worker never posts to a context that is gone.
class WaitingCompletions final : public asio::execution_context::service {
public:
    using key_type = WaitingCompletions;
    static inline asio::execution_context::id id;

    // Held by shared_ptr because the functions returned by hold live in transfers on the worker
    // and may outlast the service itself.
    struct Shared {
        std::mutex mutex;  // held while a completion is posted
        bool shut_down = false;
        std::unordered_map<std::uint64_t, Completion> waiting;
    };

    explicit WaitingCompletions(asio::execution_context& context)
        : asio::execution_context::service(context), shared_(std::make_shared<Shared>()) {}

    // Keeps `completion` until it runs or the context's shutdown; the
    // returned function runs it once, and not at all after the shutdown.
    // Keys are drawn here: transfer ids count per client, and clients share
    // contexts.
    Completion hold(Completion completion) {
        static std::atomic<std::uint64_t> next_key{0};
        // Drawn before the lock is taken; the atomic counter alone keeps the keys distinct across
        // contexts and threads.
        const std::uint64_t id = ++next_key;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->waiting.emplace(id, std::move(completion));
        }
        // The function carries only the key, not the completion, so shutdown can destroy the
        // completion and its handler while the transfer is still running.
        return [shared = shared_, id](ErrorCodeSys ec, Outcome outcome) {
            std::lock_guard lock(shared->mutex);
            // Extracting the entry is what limits it to one run: a second call finds an empty
            // node. Holding the lock through the call makes shutdown wait until the post has been
            // made.
            auto node = shared->waiting.extract(id);
            if (shared->shut_down || node.empty()) return;
            node.mapped()(ec, std::move(outcome));
        };
    }

private:
    void shutdown() override {
        std::unordered_map<std::uint64_t, Completion> dropped;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->shut_down = true;
            dropped.swap(shared_->waiting);
        }
        // Released outside the lock: a handler may hold the last reference
        // to the engine, whose worker may be waiting on that lock.
        dropped.clear();
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace

struct Transport::Engine {
    TransportOptions options;
    // Once the worker runs, other threads touch this handle only through curl_multi_wakeup, which
    // libcurl allows from any thread. The remaining calls belong to the worker, or to the
    // destructor after the join.
    CURLM* multi = nullptr;
    // Atomic because prepare runs on the callers' threads. The ids identify transfers in `active`
    // and in cancel requests.
    std::atomic<std::uint64_t> next_id{1};

    std::mutex mutex;  // guards the three below
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<std::uint64_t> cancelled;
    bool stopping = false;

    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;  // worker thread only
    std::thread worker;

    explicit Engine(TransportOptions opts) : options(std::move(opts)) {
        global_init();
        multi = curl_multi_init();
        // Started last, when the multi handle and the other members it uses are ready.
        worker = std::thread([this] { run(); });
    }

    ~Engine() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        // After the join no other thread uses the queues or the map, so the lines below read them
        // without the lock.
        worker.join();
        for (auto& t : incoming) abort(*t);
        for (auto& [id, t] : active) {
            // An easy handle must leave the multi handle before it is cleaned up, and the cleanup
            // happens in ~Transfer when the map is cleared. The multi handle itself goes last.
            curl_multi_remove_handle(multi, t->easy);
            abort(*t);
        }
        active.clear();
        incoming.clear();
        curl_multi_cleanup(multi);
    }

    // Completes a transfer with operation_aborted, for a cancel as well as for the engine's end.
    // The Transfer stays owned by the caller, which must destroy it afterwards.
    static void abort(Transfer& t) {
        t.complete(asio::error::operation_aborted, std::unexpected(HttpError::request(t.url, "abandoned")));
    }

    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex);
            incoming.push_back(std::move(t));
        }
        // If the worker is not polling yet, the wakeup is remembered and the next poll returns at
        // once, so a transfer queued just before the poll does not wait for its timeout.
        curl_multi_wakeup(multi);
    }

    // Only records the request; the worker carries it out. An id that has already finished is
    // harmless, because run skips ids it does not find.
    void cancel(std::uint64_t id) {
        {
            std::lock_guard lock(mutex);
            cancelled.push_back(id);
        }
        curl_multi_wakeup(multi);
    }

    // Each round takes over the queued work, applies cancels, lets libcurl progress, delivers
    // finished transfers and then sleeps until something happens.
    void run() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> added;
            std::vector<std::uint64_t> to_cancel;
            {
                std::lock_guard lock(mutex);
                // Transfers still queued or active are left in place for the destructor to abort.
                if (stopping) return;
                // Both queues are taken under one lock and additions are applied before cancels. A
                // cancel that follows its submit therefore finds the transfer in `active`, even
                // when both arrive in the same round.
                added.swap(incoming);
                to_cancel.swap(cancelled);
            }
            for (auto& t : added) {
                if (CURLMcode rc = curl_multi_add_handle(multi, t->easy); rc != CURLM_OK) {
                    // The error code stays empty, as the failure travels inside the Outcome. The
                    // Transfer is then freed with `added`, having never entered the map.
                    t->complete({}, std::unexpected(HttpError::request(t->url, curl_multi_strerror(rc))));
                    continue;
                }
                active.emplace(t->id, std::move(t));
            }
            for (auto id : to_cancel) {
                auto it = active.find(id);
                if (it == active.end()) continue;  // already finished
                curl_multi_remove_handle(multi, it->second->easy);
                abort(*it->second);
                active.erase(it);
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                char* id_text = nullptr;
                // The private pointer is not an address: prepare stored the numeric transfer id in
                // it, and the cast below turns it back.
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &id_text);
                auto it = active.find(reinterpret_cast<std::uintptr_t>(id_text));
                // Copied now because libcurl invalidates the message once its handle is removed.
                CURLcode result = msg->data.result;
                curl_multi_remove_handle(multi, msg->easy_handle);
                if (it == active.end()) continue;
                auto& t = *it->second;
                t.complete({}, t.outcome(result));
                // Destroys the Transfer and its easy handle, so it must follow both the removal
                // from the multi handle and the completion.
                active.erase(it);
            }
            // Sleeps until there is socket activity, a libcurl timer, a wakeup or one second has
            // passed, whichever comes first.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }

    // Everything that can be refused is refused here, before the transfer
    // reaches the worker.
    std::expected<std::unique_ptr<Transfer>, HttpError> prepare(Request& request) {
        // Owned from the start, so each early return below also frees the handle and the header
        // list built so far.
        auto t = std::make_unique<Transfer>();
        t->id = next_id++;
        t->url = request.url;
        t->easy = curl_easy_init();
        if (!t->easy) return std::unexpected(HttpError::builder(request.url, "failed to make a transfer"));
        CURL* e = t->easy;

        bool has_content_type = false;
        bool has_expect = false;
        for (const auto& [name, value] : request.headers) {
            if (!valid_header_name(name))
                return std::unexpected(HttpError::builder(request.url, "invalid header name"));
            if (!valid_header_value(value))
                return std::unexpected(
                    HttpError::builder(request.url, fmt::format("invalid value of header `{}`", name)));
            // Remembers whether the caller set the header, so that the defaults below do not
            // override it.
            has_content_type = has_content_type || has_header({{name, value}}, "Content-Type");
            has_expect = has_expect || has_header({{name, value}}, "Expect");
            // "Name;" is how libcurl sends a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t->headers = curl_slist_append(t->headers, line.c_str());
        }
        // No interim 100 round trip; no form-encoded type guessed for raw bodies.
        if (!has_expect) t->headers = curl_slist_append(t->headers, "Expect:");
        if (!has_content_type && std::holds_alternative<std::string>(request.body))
            t->headers = curl_slist_append(t->headers, "Content-Type:");

        curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
        // Carries the id by value inside the pointer, for run to read back when the transfer
        // finishes.
        curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<std::uintptr_t>(t->id)));
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
        if (options.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());
        if (request.max_body_bytes) {
            t->max_body_bytes = request.max_body_bytes;
            // Refused before the body starts when the server announces its length.
            curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body_bytes));
        }

        switch (request.method) {
            case Method::Get: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
            case Method::Post: curl_easy_setopt(e, CURLOPT_POST, 1L); break;
            // CUSTOMREQUEST replaces only the method word; whether data is sent is decided by the
            // body options further down.
            case Method::Delete: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
            case Method::Put: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT"); break;
            case Method::Patch: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH"); break;
            case Method::Options: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "OPTIONS"); break;
            case Method::Head: curl_easy_setopt(e, CURLOPT_NOBODY, 1L); break;
        }
        if (auto* bytes = std::get_if<std::string>(&request.body)) {
            // Moved into the Transfer before its address is taken, because POSTFIELDS keeps the
            // pointer. The explicit size lets the body contain NUL bytes.
            t->body = std::move(*bytes);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
        } else if (auto* form = std::get_if<MultipartForm>(&request.body)) {
            t->mime = curl_mime_init(e);
            for (const auto& part : form->parts()) {
                curl_mimepart* p = curl_mime_addpart(t->mime);
                curl_mime_name(p, part.name.c_str());
                // curl_mime_data copies the bytes, so the form need not outlive this call.
                curl_mime_data(p, part.data.data(), part.data.size());
                if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
                if (part.content_type) curl_mime_type(p, part.content_type->c_str());
            }
            curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
        } else if (request.method == Method::Post) {
            // A POST without a body gets an explicit length of zero; with no data set, libcurl
            // would try to read the body from its read callback.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        }
        return t;
    }
};

namespace {

// A refused request returns its error without reaching the worker. A failed transfer also comes
// back as an error in the Outcome, whereas an abort carries an error code, which use_awaitable
// throws as a system_error.
asio::awaitable<Outcome> send_on(std::shared_ptr<Transport::Engine> engine, Request request) {
    auto prepared = engine->prepare(request);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto initiate = [engine, transfer = std::move(*prepared)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Tracked work keeps the context's run call from returning for lack of work while the
        // transfer is out on the worker.
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Read now because the transfer is moved away below, while the cancel handler still needs
        // the id.
        std::uint64_t id = transfer->id;
        auto& waiting = asio::use_service<WaitingCompletions>(
            asio::query(work, asio::execution::context_as<asio::execution_context&>));
        transfer->complete = waiting.hold(
            [handler = std::move(handler), work = std::move(work)](ErrorCodeSys ec, Outcome outcome) mutable {
                // Posting takes the resumption off the worker thread and out from under the lock
                // held by WaitingCompletions.
                asio::post(work, [handler = std::move(handler), ec, outcome = std::move(outcome)]() mutable {
                    // Cleared before the handler runs, so that a later cancel does not reach the
                    // handler of a finished transfer.
                    asio::get_associated_cancellation_slot(handler).clear();
                    std::move(handler)(ec, std::move(outcome));
                });
            });
        // Assigned before the transfer can finish, on the awaiting executor.
        if (slot.is_connected()) {
            // The weak reference keeps a cancellation slot from prolonging the engine's life; if
            // the engine is gone there is nothing left to cancel.
            slot.assign([weak = std::weak_ptr<Transport::Engine>(engine), id](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto e = weak.lock()) e->cancel(id);
            });
        }
        // Comes last: from here on the worker may complete the transfer at any moment, so
        // `complete` must already be set.
        engine->submit(std::move(transfer));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCodeSys, Outcome)>(
        std::move(initiate), asio::use_awaitable);
}

}  // namespace

std::shared_ptr<Transport> Transport::create(TransportOptions options) {
    return std::shared_ptr<Transport>(new Transport(std::make_shared<Engine>(std::move(options))));
}

Transport::~Transport() = default;

// The coroutine holds its own reference to the engine, so a send in progress keeps the worker
// running even if the Transport is released.
asio::awaitable<Outcome> Transport::send(Request request) const { return send_on(engine_, std::move(request)); }

}  // namespace shared_lib::http
