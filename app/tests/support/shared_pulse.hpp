#pragma once

// One private PulseAudio daemon for the whole test program, started on first
// use: the audio engine's monitor mixer plays into it, in this process and in
// spawned programs (PULSE_SERVER names it while it runs).

#include <cstdlib>
#include <optional>
#include <string>

#include "support/pulse_server.hpp"

namespace app_test {

// Nothing once the daemon runs, or why it does not.
inline const std::optional<std::string>& shared_pulse_failure() {
    static test_support::PulseServer server;
    static const std::optional<std::string> failure = server.start();
    return failure;
}

// The daemon's address for a spawned program's environment.
inline std::string shared_pulse_server() {
    const char* server = shared_pulse_failure() ? nullptr : std::getenv("PULSE_SERVER");
    return server ? server : "";
}

}  // namespace app_test
