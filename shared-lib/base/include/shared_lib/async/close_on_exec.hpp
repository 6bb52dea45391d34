#pragma once

// TCP sockets that are close-on-exec from the moment they exist. Asio opens
// and accepts without SOCK_CLOEXEC, and the page engine starts its child
// processes with every descriptor that lacks the flag: a listener or a
// connection would live on in them (holding the port after we close it).
// Setting the flag afterwards leaves a window in which another thread's
// spawn inherits the descriptor, so these ask the kernel for it at creation.
//
// Thread contract: as the Asio objects they work on (the socket's executor).

#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace shared_lib::async {

// Opens `acceptor` for the endpoint's protocol, then binds and listens
// (address reuse on, as every server of ours sets it).
boost::system::error_code listen_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor,
                                               const boost::asio::ip::tcp::endpoint& endpoint);

// Opens `socket` (closed before) for `protocol`, ready for a connect.
boost::system::error_code open_close_on_exec(boost::asio::ip::tcp::socket& socket,
                                             const boost::asio::ip::tcp& protocol);

// The next connection on `acceptor`, as a socket on `executor`. Ends with
// `operation_aborted` once the acceptor is closed.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_close_on_exec(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor executor);

}  // namespace shared_lib::async
