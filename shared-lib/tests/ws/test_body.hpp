#pragma once

// The message body the websocket tests send and receive.

#include <string>
#include <type_traits>

#include "shared_lib/json/record.hpp"

namespace shared_lib::ws::testing {

struct Body {
    std::string text;
    float value = 0;
};

inline const json::RecordSpec<Body>& json_record(std::type_identity<Body>) {
    static const json::RecordSpec<Body> spec{"Body",
                                             {json::field<&Body::text>("text"), json::field<&Body::value>("value")}};
    return spec;
}

}  // namespace shared_lib::ws::testing
