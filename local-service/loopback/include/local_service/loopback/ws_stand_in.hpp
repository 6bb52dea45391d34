#pragma once

// A loopback stand-in of the service's sockets, for websocket client tests and
// the local service's relay: HTTPS and WSS on one port of 127.0.0.1 with a
// certificate made when it starts. It answers the token endpoint as a script
// says, accepts, refuses or ignores websocket upgrades as another script
// says, and hands every accepted connection to its user as a `Peer`. Runs on
// its own thread; every method may be called from any other thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_service/loopback/scripted_server.hpp"
#include "shared_lib/ws/config.hpp"

namespace local_service::loopback {

using namespace std::chrono_literals;

template <typename T>
class BlockingQueue {
public:
    void push(T value) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        cv_.notify_all();
    }
    std::optional<T> pop(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }
    // The first item that `test` accepts, leaving the others in order.
    template <typename Test>
    std::optional<T> pop_if(std::chrono::milliseconds limit, Test test) {
        std::unique_lock lock(mutex_);
        auto found = items_.end();
        if (!cv_.wait_for(lock, limit, [&] {
                found = std::find_if(items_.begin(), items_.end(), test);
                return found != items_.end();
            }))
            return std::nullopt;
        T value = std::move(*found);
        items_.erase(found);
        return value;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;
};

struct UpgradeReply {
    enum class Kind { Accept, Refuse, Hang };
    Kind kind = Kind::Accept;
    unsigned status = 401;  // for Refuse
};

// What the client sent on one connection.
struct ServerFrame {
    enum class Kind { Text, Binary, Close, Ended };
    Kind kind = Kind::Text;
    std::string data;
    std::optional<std::uint16_t> close_code;
    std::chrono::steady_clock::time_point received;
};

class Peer {
public:
    struct State;
    explicit Peer(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // The request target of the upgrade ("/ws/test/studio?token=t").
    const std::string& target() const;
    std::chrono::steady_clock::time_point accepted() const;

    // The next frame from the client; "ping" texts are skipped unless asked
    // for. Absent when nothing came within `limit`.
    std::optional<ServerFrame> next(std::chrono::milliseconds limit = 10s, bool with_pings = false);
    // The next text frame that is not a keep-alive text.
    std::optional<std::string> next_text(std::chrono::milliseconds limit = 10s);

    void send_text(std::string text);
    void send_binary(std::string bytes);
    void send_close(std::uint16_t code);
    // Closes the TCP connection without a closing handshake.
    void drop();

private:
    std::shared_ptr<State> state_;
};

class StandIn {
public:
    using TokenScript = ScriptedServer::Script;
    using UpgradeScript = std::function<UpgradeReply(const std::string& target, std::size_t index)>;

    StandIn();
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // Defaults: every token request gets {"token":"t<n>","clientId":"client-1"}
    // (n counting from 1), every upgrade is accepted.
    void set_token_script(TokenScript script);
    void set_upgrade_script(UpgradeScript script);
    // Answer each "ping" text with "pong" (default on).
    void set_answer_pings(bool on);
    // Answer 403 to every request (token or upgrade) that does not carry
    // this header with this value: a relay behind a front service takes
    // nobody else's requests. Set before the first connection.
    void require_header(std::string name, std::string value);
    // Acknowledge each "msg" envelope at once, success true (default off),
    // on the connections whose upgrade target begins with `path`.
    void set_auto_ack(bool on, std::string path = "");

    // 127.0.0.1 on this port, trusted through the certificate's file.
    shared_lib::ws::config::ServiceAddress service() const;
    std::vector<RecordedRequest> token_requests() const;
    // Upgrade requests seen (accepted or not), with their arrival times.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> upgrades() const;

    std::shared_ptr<Peer> next_peer(std::chrono::milliseconds limit = 10s);
    // The next connection whose upgrade target begins with `path`, so that
    // stand-ins of several sockets of the service share one port.
    std::shared_ptr<Peer> next_peer(std::chrono::milliseconds limit, std::string_view path);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace local_service::loopback
