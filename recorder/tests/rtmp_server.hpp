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
    // What the server logged (connections, publishers, recordings).
    std::string log() const {
        std::ifstream in(folder_ / "error.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

private:
    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    pid_t pid_ = 0;
};

// The times of an FLV file's timed tags, in ms as the file carries them: for
// video the decoding time of every coded picture (sequence headers left
// out), for audio of every coded AAC frame.
struct FlvTimes {
    std::vector<std::uint32_t> video;  // decoding times
    std::vector<std::uint32_t> audio;
    // When each picture is shown: its decoding time and the composition
    // offset of its packet (reordered pictures are shown after it).
    std::vector<std::int64_t> video_shown;
};

// Nothing when the file is not FLV; a tag cut off at the end ends the list.
inline std::optional<FlvTimes> read_flv_times(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 13 || bytes.compare(0, 3, "FLV") != 0) return std::nullopt;
    const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
    const auto big_endian = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | byte(at + i);
        return v;
    };
    FlvTimes times;
    // The header gives its own length; each tag is followed by its size.
    std::size_t at = big_endian(5, 4) + 4;
    while (at + 11 <= bytes.size()) {
        const std::uint32_t type = byte(at) & 0x1f;
        const std::uint32_t size = big_endian(at + 1, 3);
        const std::uint32_t ms = big_endian(at + 4, 3) | (byte(at + 7) << 24);
        const std::size_t data = at + 11;
        if (data + size > bytes.size()) break;
        // AVC: codec 7 in the low bits, then the packet type (1: pictures).
        if (type == 9 && size >= 5 && (byte(data) & 0x0f) == 7 && byte(data + 1) == 1) {
            times.video.push_back(ms);
            // A signed 24-bit offset.
            const auto offset = static_cast<std::int32_t>(big_endian(data + 2, 3) << 8) >> 8;
            times.video_shown.push_back(static_cast<std::int64_t>(ms) + offset);
        }
        // AAC: format 10 in the high bits, then the packet type (1: frames).
        if (type == 8 && size >= 2 && (byte(data) >> 4) == 10 && byte(data + 1) == 1) times.audio.push_back(ms);
        at = data + size + 4;
    }
    return times;
}

}  // namespace recorder_test
