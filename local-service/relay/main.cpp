// The relay of the local service: its multiplayer and SFU sockets and their
// token endpoint, started by the service's front (server.mjs).
//
//   quillmoor-local-relay            (the relay key is the first line of stdin)
//
// Prints one line, {"port": N, "caFile": "…"}, once it listens; ends when its
// standard input closes (its front has gone) or on SIGTERM, SIGINT or SIGHUP.

#include <gst/gst.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_service/relay/relay.hpp"

int main(int argc, char** argv) {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, signal);
    // Every thread started from here on leaves these to `sigwait` below.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    std::string key;
    if (!std::getline(std::cin, key) || key.size() < 32) {
        std::fprintf(stderr, "The relay key (at least 32 characters) is the first line of standard input\n");
        return 2;
    }
    gst_init(&argc, &argv);

    {
        local_service::relay::Relay relay(std::move(key));
        const auto service = relay.service();
        const nlohmann::json ready{{"port", *service.port}, {"caFile", service.ca_file->string()}};
        std::printf("%s\n", ready.dump().c_str());
        std::fflush(stdout);

        std::thread front([] {
            std::string ignored;
            while (std::getline(std::cin, ignored)) {
            }
            kill(getpid(), SIGTERM);
        });
        front.detach();
        int received = 0;
        sigwait(&ending, &received);
    }
    return 0;
}
