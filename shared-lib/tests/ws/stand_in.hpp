#pragma once

// The loopback stand-in of the service for websocket client tests, under the
// names the tests use; it lives with the local service's loopback servers.

#include <chrono>

#include "http/scripted_server.hpp"
#include "local_service/loopback/ws_stand_in.hpp"

namespace shared_lib::ws::testing {

using namespace std::chrono_literals;
using local_service::loopback::BlockingQueue;
using local_service::loopback::Peer;
using local_service::loopback::ServerFrame;
using local_service::loopback::StandIn;
using local_service::loopback::UpgradeReply;

}  // namespace shared_lib::ws::testing
