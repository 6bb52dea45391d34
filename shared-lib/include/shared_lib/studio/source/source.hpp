/*
 * Keeps one source record by value in a variant and derives its kind from the variant's index, so
 * no separate tag can fall out of step. The enum, the name table and the variant's alternatives
 * must therefore share one order. Callers branch on the kind or ask for a record type directly.
 */
#pragma once

// One studio source: the content a node shows, one of thirteen kinds.

#include <array>
#include <cstddef>
#include <string_view>
#include <variant>

#include "shared_lib/studio/source/banner.hpp"
#include "shared_lib/studio/source/browser.hpp"
#include "shared_lib/studio/source/comment.hpp"
#include "shared_lib/studio/source/devices.hpp"
#include "shared_lib/studio/source/file.hpp"
#include "shared_lib/studio/source/group.hpp"
#include "shared_lib/studio/source/image.hpp"
#include "shared_lib/studio/source/layout.hpp"
#include "shared_lib/studio/source/placeholder.hpp"
#include "shared_lib/studio/source/scene.hpp"
#include "shared_lib/studio/source/screen.hpp"
#include "shared_lib/studio/source/shape.hpp"
#include "shared_lib/studio/source/text.hpp"

namespace shared_lib::studio::source {

// Kinds in declaration order; the index is the kind's number.
enum class SourceKind : std::uint8_t {
    Banner, Browser, Comment, Devices, File, Group, Image, Layout, Placeholder, Scene, Screen, Shape, Text,
};

// A missing name would still compile and leave an empty last entry.
inline constexpr std::array<std::string_view, 13> kSourceKindNames{
    "Banner", "Browser", "Comment", "Devices", "File", "Group", "Image",
    "Layout", "Placeholder", "Scene", "Screen", "Shape", "Text"};

class Source {
public:
    using Variant = std::variant<BannerSource, BrowserSource, CommentSource, DevicesSource, FileSource, GroupSource,
                                 ImageSource, LayoutSource, PlaceholderSource, SceneSource, ScreenSource, ShapeSource,
                                 TextSource>;

    // Not explicit, so a record converts implicitly; lvalues are copied, rvalues moved.
    template <typename Record>
        requires std::is_constructible_v<Variant, Record&&>
    Source(Record&& record) : v_(std::forward<Record>(record)) {}

    // A held ImageSource has index 6, giving SourceKind::Image.
    SourceKind kind() const { return static_cast<SourceKind>(v_.index()); }
    const Variant& variant() const { return v_; }
    // Assigning a different record type here changes the kind and invalidates pointers obtained
    // from `as`.
    Variant& variant() { return v_; }

    // Null when another kind is held; a type outside the variant does not compile.
    template <typename Record>
    const Record* as() const { return std::get_if<Record>(&v_); }
    template <typename Record>
    Record* as() { return std::get_if<Record>(&v_); }

    // `Kind(Record { .. })`.
    debug::DebugForm debug_form() const;

private:
    Variant v_;
};

}  // namespace shared_lib::studio::source
