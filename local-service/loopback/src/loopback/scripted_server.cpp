/*
 * Serves scripted HTTP replies from one background thread and makes the certificate for doing so
 * over TLS. The constructor opens the listener and starts the thread; an accept loop there spawns
 * one coroutine per connection, and plain and TLS connections share the same request loop. Each
 * request is recorded under the mutex before the script is asked for its reply, so other threads
 * can read the list while the server runs. The destructor stops the event loop and joins the
 * thread.
 */
#include "local_service/loopback/scripted_server.hpp"

#include "loopback/http_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

namespace local_service::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

bool same_name(std::string_view a, std::string_view b) {
    // The four-iterator form returns false for names of different length. The casts are needed
    // because tolower is undefined for a negative char.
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

// Held by both the server object and its thread. script and tls are set before the thread starts
// and only read afterwards, so they need no lock; requests is shared while running and does. An
// empty tls means plain HTTP.
struct ScriptedServer::State {
    Script script;
    std::optional<asio::ssl::context> tls;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;

    // Owns the stream for as long as session, which holds only a reference, is running. A failed
    // handshake ends the connection with nothing recorded.
    asio::awaitable<void> tls_session(tcp::socket socket) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        auto [ec] =
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (!ec) co_await session(stream);
    }

    template <typename Stream>
    asio::awaitable<void> session(Stream& socket) {
        // Kept across requests, because a read may already have taken in the first bytes of the
        // next one.
        beast::flat_buffer buffer;
        for (;;) {
            beast::http::request<beast::http::string_body> req;
            auto [ec, n] = co_await beast::http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            RecordedRequest rec = record_request(req);
            std::size_t index;
            {
                // Taking the index and appending under one lock makes the index the request's
                // place in the list. The lock is released before the script runs, so a script may
                // call requests() and will find its own request there.
                std::lock_guard lock(mutex);
                index = requests.size();
                requests.push_back(rec);
            }
            ScriptedReply reply = script(rec, index);
            if (reply.never_answer) {
                // Only this coroutine is suspended, so other connections are still served. After
                // an hour, or when the server stops, the connection ends unanswered.
                asio::steady_timer forever(io, std::chrono::hours(1));
                co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            if (reply.delay.count() > 0) {
                asio::steady_timer wait(io, reply.delay);
                co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            HttpResponse res = scripted_response(reply, req);
            // Tests whether a limit is given, so a limit of 0 sends the header alone. With an
            // unchunked body of 10 bytes and a limit of 4, the client reads Content-Length 10,
            // gets 4 bytes and then the end of the connection. A limit beyond the body sends all
            // of it.
            if (reply.cut_body_after) {
                beast::http::response_serializer<beast::http::string_body> head(res);
                auto [hec, hn] =
                    co_await beast::http::async_write_header(socket, head, asio::as_tuple(asio::use_awaitable));
                if (hec) co_return;
                std::string part = reply.body.substr(0, *reply.cut_body_after);
                co_await asio::async_write(socket, asio::buffer(part), asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            auto [wec, wn] = co_await beast::http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !res.keep_alive()) co_return;
        }
    }

    // Keeps the socket alive while session works on a reference to it, as tls_session does for its
    // stream.
    asio::awaitable<void> plain_session(tcp::socket socket) { co_await session(socket); }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (tls) {
                // Spawned rather than awaited, so that a delayed or silent reply does not hold up
                // the next accept.
                asio::co_spawn(io, tls_session(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(io, plain_session(std::move(socket)), asio::detached);
            }
        }
    }
};

ScriptedServer::ScriptedServer(Script script, std::optional<TestCertificate> tls) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    if (tls) {
        auto& ctx = state_->tls.emplace(asio::ssl::context::tls_server);
        ctx.use_certificate_chain(asio::buffer(tls->cert_pem));
        ctx.use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    // The listener is open before the constructor returns, so port() is valid and a client can
    // connect at once, even before the accept loop first runs.
    listen_on_loopback(state_->acceptor);
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([s = state_] { s->io.run(); });
}

ScriptedServer::~ScriptedServer() {
    // Stopping makes run() return and leaves suspended sessions where they are. A script that is
    // still executing has to finish before the join completes.
    state_->io.stop();
    state_->thread.join();
}

unsigned short ScriptedServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string ScriptedServer::url(std::string_view path_and_query) const {
    return (state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port()) +
           std::string(path_and_query);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

// Builds a P-256 key and a certificate signed with that same key, and returns both as PEM text.
TestCertificate TestCertificate::for_loopback() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago, which tolerates a slightly slow clock, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // The issuer equals the subject, as a self-signed certificate needs.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // A client that connects by address checks the IP entry among the alternative names. CA:TRUE
    // marks the certificate as an authority, so it can serve as its own trust root.
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // The certificate takes a copy, so the extension is freed here.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(cert, key, EVP_sha256());

    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        // The memory belongs to the BIO, so it is copied before the BIO is freed.
        std::string out(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return out;
    };
    TestCertificate out{pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }),
                        pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

unsigned short closed_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The number is read while the acceptor is open; its destructor then gives the port up.
    return acceptor.local_endpoint().port();
}

}  // namespace local_service::loopback
