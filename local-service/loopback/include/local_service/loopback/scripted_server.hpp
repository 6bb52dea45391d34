#pragma once

// A loopback HTTP/1.1 server for client tests: it records every request and
// answers each one as a script says. Runs on its own thread. Its request and
// reply records are also the token script of the websocket stand-in.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local_service::loopback {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    std::chrono::steady_clock::time_point received;

    // The values of one header (names compared without regard to case).
    std::vector<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
    unsigned status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    bool never_answer = false;                                 // keep the connection open without replying
    std::chrono::milliseconds delay{0};                        // wait this long before replying
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
    // Announce the whole body, send only its first bytes, then close.
    std::optional<std::size_t> cut_body_after;
};

// A self-signed certificate for 127.0.0.1, made when the test runs.
struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;

    static TestCertificate for_loopback();
};

class ScriptedServer {
public:
    // `index` counts requests from 0 across all connections.
    using Script = std::function<ScriptedReply(const RecordedRequest& request, std::size_t index)>;

    explicit ScriptedServer(Script script, std::optional<TestCertificate> tls = std::nullopt);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    unsigned short port() const;
    // "http://127.0.0.1:port/..." ("https://" when serving TLS).
    std::string url(std::string_view path_and_query) const;
    std::vector<RecordedRequest> requests() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
unsigned short closed_port();

}  // namespace local_service::loopback
