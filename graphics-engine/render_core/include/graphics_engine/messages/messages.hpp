#pragma once

// The requests the graphics engine's loop answers: one `GraphicsMessage`
// per request, carrying its arguments and the sending half of its reply
// slot. The loop drains them once per tick, in sending order, and puts
// exactly one result into each slot (an error is a result, never a reason
// to stop the drain).
//
// Plain values, moved from the sender's thread to the loop's.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "shared_lib/fonts/font_query.hpp"
#include "shared_lib/studio/node/graphics_node.hpp"
#include "shared_lib/studio/node/node.hpp"
#include "shared_lib/studio/source/source.hpp"
#include "shared_lib/studio/state/client.hpp"
#include "shared_lib/studio/state/transition.hpp"
#include "shared_lib/utils/sync/notify_channel.hpp"

namespace graphics_engine::messages {

using shared_lib::fonts::FontFamily;
using shared_lib::fonts::FontQuery;
using shared_lib::fonts::SectionSize;
using shared_lib::studio::node::GraphicsEffect;
using shared_lib::studio::node::Node;
using shared_lib::studio::source::Source;
using shared_lib::studio::state::Client;
using shared_lib::studio::state::Transition;
template <typename T>
using Reply = shared_lib::utils::sync::NotifySender<T>;

// (source or node identifier, transition)
using Transitions = std::vector<std::pair<std::string, Transition>>;

// Bytes in a block of malloc's, as image decoders hand out their pixels: a
// decoded picture is taken over rather than copied. Copies are deep.
class PixelBuffer {
public:
    PixelBuffer() = default;
    // `size` zero bytes; throws std::bad_alloc like a vector.
    static PixelBuffer zeroed(std::size_t size) {
        PixelBuffer out;
        out.data_.reset(static_cast<std::byte*>(std::calloc(size == 0 ? 1 : size, 1)));
        if (!out.data_) throw std::bad_alloc();
        out.size_ = size;
        return out;
    }
    // Takes `data`, from malloc, freed with free.
    static PixelBuffer adopt(void* data, std::size_t size) {
        PixelBuffer out;
        out.data_.reset(static_cast<std::byte*>(data));
        out.size_ = size;
        return out;
    }
    PixelBuffer(const PixelBuffer& other) : PixelBuffer(zeroed(other.size_)) {
        if (other.size_) std::memcpy(data_.get(), other.data_.get(), other.size_);
    }
    PixelBuffer& operator=(const PixelBuffer& other) { return *this = PixelBuffer(other); }
    PixelBuffer(PixelBuffer&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
    PixelBuffer& operator=(PixelBuffer&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    std::byte* data() { return data_.get(); }
    const std::byte* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::byte& operator[](std::size_t i) { return data_.get()[i]; }
    std::byte operator[](std::size_t i) const { return data_.get()[i]; }
    std::span<const std::byte> bytes() const { return {data_.get(), size_}; }
    operator std::span<const std::byte>() const { return bytes(); }
    bool operator==(const PixelBuffer& other) const { return std::ranges::equal(bytes(), other.bytes()); }

private:
    struct Free {
        void operator()(std::byte* p) const { std::free(p); }
    };
    std::unique_ptr<std::byte, Free> data_;
    std::size_t size_ = 0;
};

// One decoded image: RGBA rows from the top, 4 × width bytes each.
struct ImageAsset {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelBuffer pixels;
};

// An uploaded image: its new address and the file as read from disk.
struct ImageUpload {
    std::string url;
    std::vector<std::byte> data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Light, dark, or follow the system.
enum class ThemeMode : std::uint8_t { Light = 0, Dark = 1, System = 2 };

// A panel window the web interface opens through the engine: its label, the
// application page it shows ("panel.html"), whether it opens centred, and
// which ways its page scrolls.
struct ManagedWindowConfig {
    std::string label;
    std::string url;
    bool center = false;
    bool scroll_x = false;
    bool scroll_y = false;
    bool operator==(const ManagedWindowConfig&) const = default;
};

struct AddTransitions {
    Reply<void> reply;
    Transitions scene_transitions;
    Transitions node_transitions;
};
struct CalculateAdaptiveTextSize {
    Reply<SectionSize> reply;
    std::array<float, 4> text_color{};
    std::uint32_t box_width = 0;
    std::uint32_t box_height = 0;
    std::optional<std::string> section_key;
    std::optional<FontQuery> font;
    std::string text;
};
struct CalculateUnboundedTextSize {
    Reply<SectionSize> reply;
    float font_size = 0.0f;
    std::array<float, 4> text_color{};
    std::optional<std::string> section_key;
    std::optional<FontQuery> font;
    std::string text;
};
// Answers why a camera's blur or image replacement cannot run, if it cannot.
struct CheckSegmentation {
    Reply<void> reply;
};
struct CreateManagedWindow {
    Reply<std::string> reply;
    ThemeMode theme = ThemeMode::System;
    ManagedWindowConfig config;
};
struct GetSystemFonts {
    Reply<std::vector<FontFamily>> reply;
    std::string locale;
};
struct LoadImage {
    Reply<ImageAsset> reply;
    std::string url;
};
struct SanitizeFontQuery {
    Reply<std::optional<FontQuery>> reply;
    FontQuery query;
};
struct SceneChanged {
    Reply<void> reply;
    std::string previous_scene_id;
    Transitions scene_transitions;
    Transitions node_transitions;
};
struct SetOutputResolution {
    Reply<void> reply;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct SetVirtualBackgroundImage {
    Reply<void> reply;
    std::string source_id;
    std::string path;
};
struct SetWindowSize {
    Reply<void> reply;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// What one studio edit touched; the lists are the sender's, shared read-only.
struct SyncResources {
    Reply<void> reply;
    std::shared_ptr<const std::vector<Source>> changed_sources;
    std::shared_ptr<const std::vector<Node>> changed_nodes;
    std::shared_ptr<const std::vector<Client>> changed_clients;
    std::shared_ptr<const std::vector<Source>> removed_sources;
    std::shared_ptr<const std::vector<Node>> removed_nodes;
    Transitions scene_transitions;
    Transitions node_transitions;
    // This participant's own edit: only then do removed images leave the
    // local folder and the service.
    bool own_edit = false;
};
struct UpdateNodeEffects {
    Reply<void> reply;
    std::string node_id;
    std::vector<GraphicsEffect> effects;
    std::vector<GraphicsEffect> previous_effects;
};
struct UpdateNodeUniforms {
    Reply<void> reply;
    std::string node_id;
};
struct UpdateSourceResources {
    Reply<void> reply;
    std::string source_id;
};
struct UploadImageFile {
    Reply<ImageUpload> reply;
    std::string path;
    std::string team_id;
};

using GraphicsMessage =
    std::variant<messages::AddTransitions, messages::CalculateAdaptiveTextSize, messages::CalculateUnboundedTextSize,
                 messages::CheckSegmentation, messages::CreateManagedWindow, messages::GetSystemFonts,
                 messages::LoadImage, messages::SanitizeFontQuery, messages::SceneChanged,
                 messages::SetOutputResolution, messages::SetVirtualBackgroundImage, messages::SetWindowSize,
                 messages::SyncResources, messages::UpdateNodeEffects, messages::UpdateNodeUniforms,
                 messages::UpdateSourceResources, messages::UploadImageFile>;

}  // namespace graphics_engine::messages
