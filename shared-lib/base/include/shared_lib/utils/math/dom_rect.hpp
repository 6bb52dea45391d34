#pragma once

// The page's measure of an element of the web interface (a DOM rectangle), in
// CSS pixels: what the canvases' and the panels' events carry. JSON: the
// eight numbers by name, or as an array in this order.
//
// A plain value; any thread.

#include <type_traits>

#include "shared_lib/json/fwd.hpp"

namespace shared_lib::utils::math {

struct DomRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
    double left = 0;
    bool operator==(const DomRect&) const = default;
};

const json::RecordSpec<DomRect>& json_record(std::type_identity<DomRect>);

}  // namespace shared_lib::utils::math
