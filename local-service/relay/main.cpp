// The relay of the local service: its multiplayer and SFU sockets and their
// token endpoint, started by the service's front (server.mjs).
//
//   quillmoor-local-relay [--studio-file PATH]   (the relay key is the first line of stdin)
//
// With --studio-file the shared studio is kept in PATH and taken up from it
// at start, so that a relay started again serves the same studio.
// Prints one line, {"port": N, "caFile": "…"}, once it listens; ends when its
// standard input closes (its front has gone) or on SIGTERM, SIGINT or SIGHUP.
// Each later line of its input is a request of the front's test controls, a
// JSON object: {"refuseIce": true|false} turns the SFU's refusal of ICE on or
// off (absent: left as it is). Each is answered with one line,
// {"refuseIce": …, "forwardedTracks": N}, or {"error": "…"} for a line that is
// not such an object.

#include <gst/gst.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_service/relay/relay.hpp"

int main(int argc, char** argv) {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, signal);
    // Every thread started from here on leaves these to `sigwait` below.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    std::optional<std::filesystem::path> studio_file;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--studio-file" && i + 1 < argc) {
            studio_file = argv[++i];
        } else if (!arg.starts_with("--gst")) {
            std::fprintf(stderr, "Unknown argument %s (the only one is --studio-file PATH)\n", argv[i]);
            return 2;
        }
    }
    std::string key;
    if (!std::getline(std::cin, key) || key.size() < 32) {
        std::fprintf(stderr, "The relay key (at least 32 characters) is the first line of standard input\n");
        return 2;
    }
    gst_init(&argc, &argv);

    // The front's requests are taken under `serving`, and none once the
    // relay below is gone (the thread that reads them is never joined).
    static std::mutex serving;
    static bool gone = false;
    {
        local_service::relay::Relay relay(std::move(key), std::move(studio_file));
        const auto service = relay.service();
        const nlohmann::json ready{{"port", *service.port}, {"caFile", service.ca_file->string()}};
        std::printf("%s\n", ready.dump().c_str());
        std::fflush(stdout);

        std::thread front([&relay] {
            bool refusing = false;
            std::string line;
            while (std::getline(std::cin, line)) {
                const std::lock_guard lock(serving);
                if (gone) break;
                nlohmann::json answer;
                const auto request = nlohmann::json::parse(line, nullptr, false);
                if (!request.is_object()) {
                    answer = {{"error", "a request is one JSON object a line"}};
                } else {
                    if (const auto refuse = request.find("refuseIce");
                        refuse != request.end() && refuse->is_boolean()) {
                        refusing = refuse->get<bool>();
                        relay.refuse_ice(refusing);
                    }
                    answer = {{"refuseIce", refusing}, {"forwardedTracks", relay.forwarded_tracks()}};
                }
                std::printf("%s\n", answer.dump().c_str());
                std::fflush(stdout);
            }
            kill(getpid(), SIGTERM);
        });
        front.detach();
        int received = 0;
        sigwait(&ending, &received);
        const std::lock_guard lock(serving);
        gone = true;
    }
    return 0;
}
