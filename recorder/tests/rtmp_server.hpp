#pragma once

// A local RTMP server for tests: nginx with Debian's RTMP module, its
// configuration, logs and recordings in a folder of the test's, listening on
// a free port of 127.0.0.1. Every stream published to /live/<key> is
// recorded to <folder>/<key>.flv.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/block_on.hpp"

extern char** environ;

namespace recorder_test {

// A port nothing listens on at the time of asking.
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

class RtmpServer {
public:
    RtmpServer(const RtmpServer&) = delete;
    RtmpServer& operator=(const RtmpServer&) = delete;
    explicit RtmpServer(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~RtmpServer() { stop(); }

    // Nothing when the server listens; otherwise why not.
    std::optional<std::string> start() {
        namespace fs = std::filesystem;
        fs::create_directories(folder_);
        port_ = free_port();
        const fs::path config = folder_ / "nginx.conf";
        std::ofstream(config) << "daemon off;\nmaster_process off;\npid " << (folder_ / "nginx.pid").string()
                              << ";\nerror_log " << (folder_ / "error.log").string()
                              << " info;\nload_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                              << "events { worker_connections 64; }\n"
                              << "rtmp { server { listen 127.0.0.1:" << port_
                              << "; application live { live on; record all; record_unique off; record_path "
                              << folder_.string() << "; } } }\n";
        std::vector<std::string> args{"nginx", "-p",           folder_.string(), "-e", (folder_ / "error.log").string(),
                                      "-c",    config.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = 0;
            return std::string("nginx could not be started");
        }
        if (!test_support::eventually([&] { return accepts_connections(port_); }, std::chrono::seconds(15))) {
            std::ifstream log(folder_ / "error.log");
            return "nginx did not listen within 15 s: " + std::string((std::istreambuf_iterator<char>(log)), {});
        }
        return std::nullopt;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(std::exchange(pid_, 0), nullptr, 0);
        }
    }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& key) const {
        return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + key;
    }
    std::filesystem::path recording(const std::string& key) const { return folder_ / (key + ".flv"); }

private:
    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    pid_t pid_ = 0;
};

}  // namespace recorder_test
