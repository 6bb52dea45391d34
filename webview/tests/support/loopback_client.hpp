#pragma once

// A blocking websocket client of the loopback transport, for tests: each
// operation runs on a thread of its own while the caller keeps the main loop
// turning (the transport answers through it).

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <glib.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace webview::testing {

class LoopbackTestClient {
public:
    // Turns the caller's main loop until `done` holds.
    using Spin = std::function<void(const std::function<bool()>& done)>;

    struct Handshake {
        // 101 when the transport took the client.
        unsigned status = 0;
        std::unique_ptr<LoopbackTestClient> client;
    };

    static Handshake connect(std::uint16_t port, const std::string& target, std::optional<std::string> origin,
                             const Spin& spin) {
        auto client = std::unique_ptr<LoopbackTestClient>(new LoopbackTestClient(spin));
        const unsigned status = client->run([&, raw = client.get()] {
            namespace beast = boost::beast;
            boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
            beast::get_lowest_layer(raw->ws_).connect(endpoint);
            raw->ws_.set_option(beast::websocket::stream_base::decorator([origin](beast::websocket::request_type& req) {
                if (origin) req.set(beast::http::field::origin, *origin);
            }));
            beast::websocket::response_type response;
            beast::error_code ec;
            raw->ws_.handshake(response, "127.0.0.1", target, ec);
            return response.result_int();
        });
        return {status, status == 101 ? std::move(client) : nullptr};
    }

    void send(const std::string& text) {
        run([&] {
            ws_.text(true);
            ws_.write(boost::asio::buffer(text));
            return 0u;
        });
    }

    // The next text frame, or nothing once the connection has ended.
    std::optional<std::string> receive() {
        std::optional<std::string> text;
        run([&] {
            boost::beast::flat_buffer buffer;
            boost::beast::error_code ec;
            ws_.read(buffer, ec);
            if (!ec) text = boost::beast::buffers_to_string(buffer.data());
            return 0u;
        });
        return text;
    }

    // The close code the transport sent, once `receive` returned nothing.
    unsigned close_code() const { return static_cast<unsigned>(ws_.reason().code); }

private:
    explicit LoopbackTestClient(Spin spin) : ws_(io_), spin_(std::move(spin)) {}

    unsigned run(const std::function<unsigned()>& work) {
        auto result = std::async(std::launch::async, [&work] {
            const unsigned value = work();
            // The main loop may be asleep with nothing else to wake it.
            g_main_context_wakeup(nullptr);
            return value;
        });
        spin_([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return result.get();
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    Spin spin_;
};

}  // namespace webview::testing
