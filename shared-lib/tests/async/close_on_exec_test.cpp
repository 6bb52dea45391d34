/*
 * Checks that sockets made by the close-on-exec helpers stay out of a child process, and that a
 * pending accept ends when its listener closes. The first test builds a full loopback connection,
 * starts a child, and compares the kernel's names for the child's descriptors with those of the
 * parent's sockets. A plain socket serves as control, showing that the comparison can find an
 * inherited one.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "shared_lib/async/close_on_exec.hpp"
#include "support/child_processes.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// For a socket the link reads `socket:[inode]`, which names the same socket in parent and child.
// With the error code passed in, a failed read gives an empty string instead of an exception.
std::string link_of(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// A listener, a connection to it and the accepted end, all made by the
// helpers; a child started afterwards holds none of them.
TEST(CloseOnExec, NoChildInheritsAListenerOrEitherEndOfAConnection) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    // The helpers return an error code, so false means success. Port 0 lets the kernel pick a free
    // port, which `local_endpoint` tells the client.
    ASSERT_FALSE(shared_lib::async::listen_close_on_exec(acceptor, {asio::ip::address_v4::loopback(), 0}));
    tcp::socket client(io);
    ASSERT_FALSE(shared_lib::async::open_close_on_exec(client, tcp::v4()));
    // The kernel completes the handshake from the listen backlog, so this blocking connect returns
    // before anyone accepts.
    client.connect(acceptor.local_endpoint());

    std::optional<tcp::socket> accepted;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [ec, socket] = co_await shared_lib::async::accept_close_on_exec(acceptor, io.get_executor());
            EXPECT_FALSE(ec) << ec.message();
            accepted.emplace(std::move(socket));
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(accepted && accepted->is_open());
    // The accepted end is a working connection.
    asio::write(client, asio::buffer(std::string_view("ping")));
    std::string got(4, '\0');
    asio::read(*accepted, asio::buffer(got));
    EXPECT_EQ(got, "ping");

    // A socket made without the flag is inherited: the child shows it.
    const int control = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(control, 0);
    // The child has to start after all the sockets exist, or their absence would prove nothing.
    test_support::InheritingChild child;
    ASSERT_GT(child.pid(), 0);
    std::set<std::string> held;
    for (const auto& [fd, target] : test_support::open_descriptors(child.pid())) held.insert(target);
    EXPECT_TRUE(held.contains(link_of(control)));
    ::close(control);
    for (const auto& [name, fd] :
         {std::pair{"listener", acceptor.native_handle()}, std::pair{"connecting end", client.native_handle()},
          std::pair{"accepted end", accepted->native_handle()}}) {
        EXPECT_FALSE(held.contains(link_of(fd))) << name;
    }
}

TEST(CloseOnExec, AcceptEndsWhenTheListenerCloses) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    ASSERT_FALSE(shared_lib::async::listen_close_on_exec(acceptor, {asio::ip::address_v4::loopback(), 0}));
    // Stays empty if the accept never ends, which a plain error code could not tell from success.
    std::optional<boost::system::error_code> ended;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [ec, socket] = co_await shared_lib::async::accept_close_on_exec(acceptor, io.get_executor());
            ended = ec;
        },
        asio::detached);
    // Queued behind the coroutine, so the accept is started before the listener closes.
    asio::post(io, [&] { acceptor.close(); });
    io.run();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, asio::error::operation_aborted);
}

}  // namespace
