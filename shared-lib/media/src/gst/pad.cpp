#include "shared_lib/gst/pad.hpp"

#include "gst/object_name.hpp"

#include <string>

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
    constexpr auto checks =
        static_cast<GstPadLinkCheck>(GST_PAD_LINK_CHECK_HIERARCHY | GST_PAD_LINK_CHECK_TEMPLATE_CAPS |
                                     GST_PAD_LINK_CHECK_CAPS | GST_PAD_LINK_CHECK_NO_RECONFIGURE);
    if (gst_pad_link_maybe_ghosting_full(src_pad, sink_pad, checks)) return {};
    return std::unexpected(create_generic_error(
        ErrorCode::Error, "Failed to link pads, possibly ghosting, src_pad: " + owner_name(src_pad) +
                              ", sink_pad: " + owner_name(sink_pad)));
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
