#pragma once

// The loopback HTTP(S) server of the client tests, under the names the tests
// use; it lives with the local service's loopback servers.

#include "local_service/loopback/scripted_server.hpp"

namespace shared_lib::http::testing {

using local_service::loopback::closed_port;
using local_service::loopback::RecordedRequest;
using local_service::loopback::ScriptedReply;
using local_service::loopback::ScriptedServer;
using local_service::loopback::TestCertificate;

}  // namespace shared_lib::http::testing
