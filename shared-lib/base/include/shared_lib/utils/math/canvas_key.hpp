#pragma once

// The key of one drawing canvas of the web interface: the programme itself,
// or a preview of one studio source or one node. Owned texts; compared and
// hashed on all three fields, an absent identifier never equal to an empty one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/json/record.hpp"

namespace shared_lib::utils::math {

// The canvas identifier of the programme: the canvas that is recorded and
// whose video sources are published.
inline constexpr std::string_view kMainCanvasId = "main-canvas";

struct CanvasKey {
    std::string canvas_id;
    std::optional<std::string> source_id;
    std::optional<std::string> node_id;

    bool operator==(const CanvasKey&) const = default;

    // `CanvasKey { canvas_id: "…", source_id: None, node_id: Some("…") }`
    debug::DebugForm debug_form() const;
};

// {"canvasId":"…","sourceId":null|"…","nodeId":null|"…"}: both optional keys
// are always written. Read from that object (absent or null optional keys
// read as absent) or from an array of exactly three values.
const json::RecordSpec<CanvasKey>& json_record(std::type_identity<CanvasKey>);

}  // namespace shared_lib::utils::math

template <>
struct std::hash<shared_lib::utils::math::CanvasKey> {
    std::size_t operator()(const shared_lib::utils::math::CanvasKey& key) const noexcept;
};
