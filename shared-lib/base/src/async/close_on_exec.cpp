/*
 * Opens, listens on and accepts TCP sockets whose descriptors are close-on-exec from the moment
 * they exist, so a program started meanwhile by another thread does not inherit them. The
 * descriptors come straight from the system calls, which set the flag in the same step, and are
 * then handed to Asio objects through adopt().
 */
#include "shared_lib/async/close_on_exec.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace shared_lib::async {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Must come directly after the failed call, since later calls may overwrite errno.
error_code last_error() { return {errno, boost::system::system_category()}; }

// A new descriptor handed to `socket`, closed again when Asio refuses it.
template <typename Socket>
error_code adopt(Socket& socket, const tcp& protocol, int fd) {
    if (fd < 0) return last_error();
    error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

int new_socket(const tcp& protocol) {
    return ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
}

}  // namespace

error_code listen_close_on_exec(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    error_code ec = adopt(acceptor, endpoint.protocol(), new_socket(endpoint.protocol()));
    // Has to precede bind: without it, binding can fail while old connections on the port linger
    // in TIME_WAIT. Each step runs only while `ec` is clear, so the first error is the one
    // returned.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // The accept below must never block the thread when a waiting
    // connection was reset before it was taken.
    if (!ec) acceptor.native_non_blocking(true, ec);
    return ec;
}

error_code open_close_on_exec(tcp::socket& socket, const tcp& protocol) {
    return adopt(socket, protocol, new_socket(protocol));
}

asio::awaitable<std::tuple<error_code, tcp::socket>> accept_close_on_exec(tcp::acceptor& acceptor,
                                                                          asio::any_io_executor executor) {
    for (;;) {
        // Waits for readiness only and takes no connection, which leaves the accept to accept4 and
        // its flag.
        auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (waited) co_return std::tuple{waited, tcp::socket(executor)};
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Taken or reset before us, or a signal: wait for the next one.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR || errno == EPROTO)
                continue;
            // The braces evaluate left to right, so errno is read before the socket is built.
            co_return std::tuple{last_error(), tcp::socket(executor)};
        }
        error_code ec;
        // The accepted socket shares the listener's protocol, which assign needs. If it cannot be
        // read, `fd` has no owner yet and is closed below.
        const auto protocol = acceptor.local_endpoint(ec).protocol();
        tcp::socket socket(executor);
        if (!ec)
            ec = adopt(socket, protocol, fd);
        else
            ::close(fd);
        co_return std::tuple{ec, std::move(socket)};
    }
}

}  // namespace shared_lib::async
