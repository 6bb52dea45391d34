/*
 * Answers HTTP requests on the loopback address from a script the caller supplies, and records
 * what arrived. The constructor listens and starts one background thread, whose accept loop spawns
 * a coroutine per connection; that coroutine reads a request, records it, asks the script for a
 * reply and writes it back. The caller's thread reads the same record, so a mutex guards it.
 * Destruction stops the event loop, then joins the thread.
 */
#include "http/scripted_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

namespace shared_lib::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The four-iterator form of equal makes names of different length unequal. The casts are needed
// because tolower is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

std::vector<std::string> RecordedRequest::header(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) out.push_back(v);
    return out;
}

// Member order counts: the acceptor is built on io, so io is declared before it and destroyed
// after it.
struct ScriptedServer::State {
    Script script;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;

    asio::awaitable<void> session(tcp::socket socket) {
        // Kept across requests because one read can take in bytes of the next request, which the
        // next pass must still find.
        beast::flat_buffer buffer;
        for (;;) {
            beast::http::request<beast::http::string_body> req;
            auto [ec, n] = co_await beast::http::async_read(socket, buffer, req,
                                                            asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            RecordedRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            rec.body = req.body();
            rec.received = std::chrono::steady_clock::now();
            std::size_t index;
            {
                std::lock_guard lock(mutex);
                index = requests.size();
                requests.push_back(rec);
            }
            // The script runs on the server thread with the mutex released, so it may call
            // requests() without deadlock. The index counts from 0 across all connections, not per
            // connection.
            ScriptedReply reply = script(rec, index);
            if (reply.never_answer) {
                // Holding the coroutine here keeps the socket open, so the client sees neither a
                // reply nor a close. Stopping io ends the wait early.
                asio::steady_timer forever(socket.get_executor(), std::chrono::hours(1));
                co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(reply.status),
                                                                  req.version()};
            res.set(beast::http::field::content_type, reply.content_type);
            res.keep_alive(req.keep_alive());
            res.body() = reply.body;
            // Derives Content-Length from the body, so the body must be set first.
            res.prepare_payload();
            auto [wec, wn] = co_await beast::http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !res.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

ScriptedServer::ScriptedServer(Script script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    // Queued before the thread starts, since run() returns at once when it has no work. Clients
    // can already connect by then, because the socket is listening.
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([s = state_] { s->io.run(); });
}

ScriptedServer::~ScriptedServer() {
    state_->io.stop();
    state_->thread.join();
}

unsigned short ScriptedServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string ScriptedServer::url(std::string_view path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path_and_query);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

unsigned short closed_port() {
    asio::io_context io;
    // Port 0 lets the system pick a free port; the acceptor closes on return, leaving no listener
    // of ours behind it.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace shared_lib::http::testing
