#include "shared_lib/gst/pad.hpp"

#include "gst/object_name.hpp"

#include <string>
#include <utility>
#include <vector>

namespace shared_lib::gst {

using errors::ErrorCause;
using errors::application::create_generic_error;

namespace {

// The name of the element that owns a pad ("" for a pad without one).
std::string owner_name(GstPad* pad) {
    GstElement* owner = gst_pad_get_parent_element(pad);
    std::string out = object_name(owner);
    if (owner) gst_object_unref(owner);
    return out;
}

AppResult<GstRef<GstPad>> found_or(GstPad* pad, GstElement* element, std::string message) {
    if (pad) return GstRef<GstPad>::adopt(pad);
    return std::unexpected(create_generic_error(ErrorCode::NotFound, message, object_name(element)));
}

constexpr auto kEveryCheck =
    static_cast<GstPadLinkCheck>(GST_PAD_LINK_CHECK_HIERARCHY | GST_PAD_LINK_CHECK_TEMPLATE_CAPS |
                                 GST_PAD_LINK_CHECK_CAPS | GST_PAD_LINK_CHECK_NO_RECONFIGURE);
// Between the outermost ghost pads, whose caps were checked on the pads
// they lead to before any was made.
constexpr auto kAtTheTop =
    static_cast<GstPadLinkCheck>(GST_PAD_LINK_CHECK_HIERARCHY | GST_PAD_LINK_CHECK_NO_RECONFIGURE);

// The nearest bin that holds both (nullptr for elements of two pipelines).
GstObject* common_ancestor(GstObject* a, GstObject* b) {
    for (GstObject* up = GST_OBJECT_PARENT(a); up; up = GST_OBJECT_PARENT(up))
        for (GstObject* other = GST_OBJECT_PARENT(b); other; other = GST_OBJECT_PARENT(other))
            if (up == other) return up;
    return nullptr;
}

bool caps_fit(GstPad* src, GstPad* sink) {
    GstCaps* src_caps = gst_pad_query_caps(src, nullptr);
    GstCaps* sink_caps = gst_pad_query_caps(sink, nullptr);
    const bool fit = src_caps && sink_caps && gst_caps_can_intersect(src_caps, sink_caps);
    if (src_caps) gst_caps_unref(src_caps);
    if (sink_caps) gst_caps_unref(sink_caps);
    return fit;
}

// The ghost pads one link makes; taken off their bins again unless kept.
class MadeGhosts {
public:
    MadeGhosts() = default;
    MadeGhosts(const MadeGhosts&) = delete;
    MadeGhosts& operator=(const MadeGhosts&) = delete;
    ~MadeGhosts() {
        for (auto it = pads_.rbegin(); it != pads_.rend(); ++it) gst_element_remove_pad(it->first, it->second);
    }
    void keep() { pads_.clear(); }

    // A ghost pad on `bin` leading to `target` (none yet when null), active
    // when the bin runs or is starting to, as the bin would have made it.
    GstPad* add(GstElement* bin, GstPadDirection direction, GstPad* target) {
        GstPad* ghost = target ? gst_ghost_pad_new(nullptr, target) : gst_ghost_pad_new_no_target(nullptr, direction);
        if (!ghost) return nullptr;
        GST_STATE_LOCK(bin);
        GstState current = GST_STATE_VOID_PENDING;
        GstState next = GST_STATE_VOID_PENDING;
        gst_element_get_state(bin, &current, &next, 0);
        if (current > GST_STATE_READY || next == GST_STATE_PAUSED) gst_pad_set_active(ghost, TRUE);
        gst_object_ref_sink(ghost);
        const bool added = gst_element_add_pad(bin, ghost);
        GST_STATE_UNLOCK(bin);
        gst_object_unref(ghost);  // the bin holds it when added
        if (!added) return nullptr;
        pads_.emplace_back(bin, ghost);
        return ghost;
    }

private:
    std::vector<std::pair<GstElement*, GstPad*>> pads_;
};

}  // namespace

AppResult<GstRef<GstPad>> request_static_pad(GstElement* element, std::string_view name) {
    std::string n(name);
    return found_or(gst_element_get_static_pad(element, n.c_str()), element, "Failed to get pad " + n);
}

AppResult<GstRef<GstPad>> request_pad_simple(GstElement* element, std::string_view template_name) {
    std::string n(template_name);
    return found_or(gst_element_request_pad_simple(element, n.c_str()), element, "Failed to get pad " + n);
}

AppResult<GstRef<GstPad>> request_compatible_pad(GstElement* element, GstPad* pad, GstCaps* caps) {
    return found_or(gst_element_get_compatible_pad(element, pad, caps), element,
                    "Failed to get compatible pad " + object_name(element));
}

AppResult<void> link_pads(GstPad* src_pad, GstPad* sink_pad) {
    GstPadLinkReturn result = gst_pad_link(src_pad, sink_pad);
    if (result == GST_PAD_LINK_OK) return {};
    switch (result) {
        case GST_PAD_LINK_WRONG_HIERARCHY:
        case GST_PAD_LINK_WAS_LINKED:
        case GST_PAD_LINK_WRONG_DIRECTION:
        case GST_PAD_LINK_NOFORMAT:
        case GST_PAD_LINK_NOSCHED:
        case GST_PAD_LINK_REFUSED: break;
        default: result = GST_PAD_LINK_REFUSED;
    }
    return std::unexpected(
        create_generic_error(ErrorCode::Error, "Failed to link pads",
                             "src_pad: " + owner_name(src_pad) + ", sink_pad: " + owner_name(sink_pad),
                             ErrorCause::named("PadLinkError", gst_pad_link_get_name(result))));
}

AppResult<void> link_ghost_pads(GstPad* src_pad, GstPad* sink_pad) {
    const auto refused = [&]() -> AppResult<void> {
        return std::unexpected(create_generic_error(
            ErrorCode::Error, "Failed to link pads, possibly ghosting, src_pad: " + owner_name(src_pad) +
                                  ", sink_pad: " + owner_name(sink_pad)));
    };
    GstObject* src_owner = GST_OBJECT_PARENT(src_pad);
    GstObject* sink_owner = GST_OBJECT_PARENT(sink_pad);
    if (!src_owner || !sink_owner) return refused();
    if (GST_OBJECT_PARENT(src_owner) == GST_OBJECT_PARENT(sink_owner))
        return gst_pad_link_full(src_pad, sink_pad, kEveryCheck) == GST_PAD_LINK_OK ? AppResult<void>{} : refused();
    GstObject* root = common_ancestor(src_owner, sink_owner);
    if (!root || !caps_fit(src_pad, sink_pad)) return refused();

    MadeGhosts made;
    // The sink side as it will stay: every ghost pad leads to its target.
    GstPad* sink_end = sink_pad;
    for (GstObject* below = sink_owner; GST_OBJECT_PARENT(below) != root; below = GST_OBJECT_PARENT(below)) {
        sink_end = made.add(GST_ELEMENT(GST_OBJECT_PARENT(below)), GST_PAD_SINK, sink_end);
        if (!sink_end) return refused();
    }
    // The source side from the top down, without targets yet: nothing can
    // flow into it before it is whole.
    std::vector<GstPad*> src_ghosts;  // innermost first
    for (GstObject* below = src_owner; GST_OBJECT_PARENT(below) != root; below = GST_OBJECT_PARENT(below)) {
        GstPad* ghost = made.add(GST_ELEMENT(GST_OBJECT_PARENT(below)), GST_PAD_SRC, nullptr);
        if (!ghost) return refused();
        src_ghosts.push_back(ghost);
    }
    GstPad* src_end = src_ghosts.empty() ? src_pad : src_ghosts.back();
    if (gst_pad_link_full(src_end, sink_end, kAtTheTop) != GST_PAD_LINK_OK) return refused();
    // Joined from the outside in, `src_pad` last.
    for (std::size_t i = src_ghosts.size(); i-- > 0;) {
        GstPad* target = i == 0 ? src_pad : src_ghosts[i - 1];
        if (!gst_ghost_pad_set_target(GST_GHOST_PAD(src_ghosts[i]), target)) return refused();
    }
    made.keep();
    return {};
}

AppResult<void> add_ghost_pad_to_bin(GstBin* bin, GstPad* target, GstPadDirection direction) {
    const std::string name = object_name(target);
    GstPad* ghost = gst_ghost_pad_new_no_target(name.c_str(), direction);
    gst_object_ref_sink(ghost);
    if (!gst_ghost_pad_set_target(GST_GHOST_PAD(ghost), target)) {
        gst_object_unref(ghost);
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to set target"));
    }
    if (!gst_pad_set_active(ghost, TRUE)) {
        gst_object_unref(ghost);
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to set ghost pad active",
                                                    object_name(bin), ErrorCause::text("Failed to activate pad")));
    }
    // The bin takes its own reference; ours is dropped either way.
    const bool added = gst_element_add_pad(GST_ELEMENT(bin), ghost);
    gst_object_unref(ghost);
    if (!added) {
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to add ghost pad to bin",
                                                    object_name(bin), ErrorCause::text("Failed to add pad")));
    }
    return {};
}

}  // namespace shared_lib::gst
