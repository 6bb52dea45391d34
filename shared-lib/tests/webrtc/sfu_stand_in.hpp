#pragma once

// The loopback SFU of the WebRTC tests, under the name the tests use; the
// local service's relay runs the same one.

#include "local_service/sfu/stand_in.hpp"

namespace webrtc_test {

using local_service::sfu::SfuStandIn;

}  // namespace webrtc_test
