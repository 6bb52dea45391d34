/*
 * Opens a loopback listener, copies a parsed request into a record and builds a response from a
 * scripted reply. The servers open their listener before their thread starts. In a scripted HTTP
 * exchange the request is recorded first, the script sees that record, and its reply becomes the
 * response.
 */
#pragma once

// Pieces shared by the loopback test servers (HTTP and the websocket service
// stand-in).

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <string>

#include "local_service/loopback/scripted_server.hpp"

namespace local_service::loopback {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Opens `acceptor` on an unused port of 127.0.0.1.
inline void listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
    using tcp = boost::asio::ip::tcp;
    // Port 0 lets the system pick; the servers read the number back from the acceptor.
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
}

inline RecordedRequest record_request(const HttpRequest& req) {
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& field : req)
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    rec.body = req.body();
    // Taken once the whole request has been read, body included.
    rec.received = std::chrono::steady_clock::now();
    return rec;
}

inline HttpResponse scripted_response(const ScriptedReply& reply, const HttpRequest& req) {
    HttpResponse res{static_cast<boost::beast::http::status>(reply.status), req.version()};
    res.set(boost::beast::http::field::content_type, reply.content_type);
    // set replaces, so a scripted Content-Type wins over content_type, and of a repeated name the
    // last value stays.
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.keep_alive(req.keep_alive());
    res.body() = reply.body;
    // This sets Content-Length from the body and drops a chunked Transfer-Encoding, so the loop
    // below has to put chunked back.
    res.prepare_payload();
    // A body of no announced length, when the script asks for one.
    for (const auto& [name, value] : reply.headers)
        if (boost::beast::iequals(name, "Transfer-Encoding") && value == "chunked") {
            res.erase(boost::beast::http::field::content_length);
            res.chunked(true);
        }
    return res;
}

}  // namespace local_service::loopback
