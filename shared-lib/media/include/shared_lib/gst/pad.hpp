#pragma once

// Pad operations for wiring elements, bins and pipelines by hand. Returned
// pads are new references the caller owns. Every failure is a logged
// `AppError` naming the elements that own the pads. Stateless; callable from
// any thread, pad-added handlers included.

#include <gst/gst.h>

#include <string_view>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/gst_ref.hpp"

namespace shared_lib::gst {

AppResult<GstRef<GstPad>> request_static_pad(GstElement* element, std::string_view name);
// Each call requests a new pad from the template ("src_%u" gives src_0, src_1, ...).
AppResult<GstRef<GstPad>> request_pad_simple(GstElement* element, std::string_view template_name);
// An unlinked pad of `element` that can link with `pad`: an existing one
// first, otherwise one requested from a compatible template.
AppResult<GstRef<GstPad>> request_compatible_pad(GstElement* element, GstPad* pad, GstCaps* caps = nullptr);

// Both pads within one bin.
AppResult<void> link_pads(GstPad* src_pad, GstPad* sink_pad);
// Pads in different bins under a common ancestor: ghost pads are made on the
// way up on both sides; every link check is applied. Safe under a source that
// is pushing already: a pad that has a peer pushes into it, and a peer not yet
// active answers "flushing", which stops the pushing thread (and, through a
// tee, every branch) for good. So the whole way is made, activated and linked
// first, and `src_pad` is joined to it last.
AppResult<void> link_ghost_pads(GstPad* src_pad, GstPad* sink_pad);

// Exposes `target` on `bin` as an active ghost pad of the target's name.
AppResult<void> add_ghost_pad_to_bin(GstBin* bin, GstPad* target, GstPadDirection direction);

}  // namespace shared_lib::gst
