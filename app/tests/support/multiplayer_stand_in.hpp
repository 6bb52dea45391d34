#pragma once

// The loopback multiplayer service of the collaboration tests, under the
// name the tests use; the local service's relay runs the same one.

#include <chrono>

#include "local_service/multiplayer/stand_in.hpp"

namespace app_test {

using namespace std::chrono_literals;
using local_service::multiplayer::MultiplayerStandIn;

}  // namespace app_test
