/*
 * Splits branches off a tee so that another pipeline can pick up the same media by channel name.
 * GstBridgeChannelMap::request_channel builds a bin of a queue and a named sink element, adds it
 * to the pipeline and reserves a tee pad, but leaves the two unlinked. activate links them and
 * brings the bin to the producer's state, while create_src makes the source element that reads the
 * channel under the same name. Destroying the GstBridgeChannel takes the branch out again. The
 * kind decides which pair of elements is used and which property holds the name.
 */
#include "shared_lib/gst/bridge_channel/channel.hpp"

#include "gst/element_thread.hpp"
#include "gst/object_name.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <functional>

#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/inter/inter_elements.hpp"
#include "shared_lib/gst/pad.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::bridge_channel {

using errors::ErrorCause;
using errors::application::create_generic_error;
using pipeline::WeakGstreamerPipeline;

namespace {

// Has to agree with the properties set in channel_element_for and create_src, since channel_id
// reads the name back through it.
const char* name_property(BridgeChannelKind kind) {
    return kind == BridgeChannelKind::Audio ? "channel" : "producer-name";
}

debug::DebugForm object_form(const char* type, gpointer object) {
    auto f = debug::DebugForm::tuple(type);
    f.item(debug::DebugForm::str(object_name(object)));
    return f;
}

std::string fresh_channel_name() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// Makes the sending end of the channel. Only plain Audio uses interaudiosink; StampedAudio shares
// the element that Video uses, so a receiver has to be made for the same kind or it looks for the
// name in the wrong place.
AppResult<GstRef<GstElement>> channel_element_for(BridgeChannelKind kind, const std::string& name) {
    if (kind != BridgeChannelKind::Audio) {
        ElementSpec spec(inter::kSinkFactory);
        spec.property("producer-name", name)
            .property("event-types",
                      event_types_value({GST_EVENT_EOS, GST_EVENT_LATENCY, GST_EVENT_GAP, GST_EVENT_SEGMENT,
                                         GST_EVENT_TAG, GST_EVENT_STREAM_START, GST_EVENT_CAPS}));
        // Audio goes on as soon as it is made: its stamps say when it
        // plays, and waiting for the clock here would only make it later.
        if (kind == BridgeChannelKind::StampedAudio) spec.property("sync", false);
        return gst_element(std::move(spec));
    }
    return gst_element(ElementSpec("interaudiosink").property("channel", name));
}

}  // namespace

std::string_view to_string(BridgeChannelKind kind) {
    switch (kind) {
        case BridgeChannelKind::Video: return "Video";
        case BridgeChannelKind::StampedAudio: return "StampedAudio";
        default: return "Audio";
    }
}

GstBridgeChannel::GstBridgeChannel(GstRef<GstPad> src_pad, GstRef<GstPad> sink_pad, GstRef<GstElement> sink_bin,
                                   WeakGstreamerPipeline pipeline, GstRef<GstElement> source_tee,
                                   GstRef<GstElement> channel_element, BridgeChannelKind kind)
    : src_pad_(std::move(src_pad)),
      sink_pad_(std::move(sink_pad)),
      sink_bin_(std::move(sink_bin)),
      pipeline_(std::move(pipeline)),
      source_tee_(std::move(source_tee)),
      channel_element_(std::move(channel_element)),
      kind_(kind) {}

// The tee pad is unlinked and released first, so the tee no longer pushes into the branch when it
// shuts down. An element must be in the Null state before its last reference goes, so that comes
// before the removal. A channel that was never activated has no link to undo. Failures can only be
// logged here, and NotFound from the removal is not reported at all.
GstBridgeChannel::~GstBridgeChannel() {
    if (gst_pad_is_linked(src_pad_.get())) gst_pad_unlink(src_pad_.get(), sink_pad_.get());
    gst_element_release_request_pad(source_tee_.get(), src_pad_.get());
    if (gst_element_set_state(sink_bin_.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
        logging::error(kLogTarget, "Failed to set sink bin state to Null: Element failed to change its state");
    }
    if (auto removed = pipeline_.remove_bin(sink_bin_.get());
        !removed && removed.error().code() != ErrorCode::NotFound) {
        logging::error(kLogTarget, "Failed to remove sink bin from pipeline: {}", removed.error().display());
    }
    logging::debug(kLogTarget, "Bridge channel dropped: {}", name());
}

// Takes the name from the sink element itself, so both ends meet on the same channel.
// `mixer_timing` has an effect for plain Audio only.
AppResult<GstRef<GstElement>> GstBridgeChannel::create_src(GstElement* channel_element, BridgeChannelKind kind,
                                                           bool mixer_timing) {
    const std::string name = channel_id(channel_element, kind);
    if (kind != BridgeChannelKind::Audio) {
        return gst_element(ElementSpec(inter::kSrcFactory).property("producer-name", name));
    }
    ElementSpec spec("interaudiosrc");
    // The values are nanoseconds: a buffer of 60 ms and a latency of 40 ms. Without mixer timing
    // the element keeps its defaults.
    if (mixer_timing) {
        // A period is one buffer: 10 ms, as the mixer's own output buffers,
        // makes a hundred a second per source, where a quarter of a
        // millisecond made four thousand (a page that plays nothing cost
        // half a processor in the two mixers that take its silence).
        spec.property("buffer-time", std::uint64_t{60'000'000})
            .property("latency-time", std::uint64_t{40'000'000})
            .property("period-time", kMixerPeriodNs);
    }
    spec.property("channel", name);
    return gst_element(std::move(spec));
}

// `kind` must be the one the element was made for, as it selects the property to read.
// g_object_get returns a copy of the string, which is freed here; an unset name becomes an empty
// string.
std::string GstBridgeChannel::channel_id(GstElement* channel_element, BridgeChannelKind kind) {
    gchar* value = nullptr;
    g_object_get(channel_element, name_property(kind), &value, nullptr);
    std::string out = value ? value : "";
    g_free(value);
    return out;
}

// Links the branch while data flows, in a fixed order: block the tee pad, link, sync the bin's
// state on another thread, unblock. Calling it on a linked channel succeeds and changes nothing.
boost::asio::awaitable<AppResult<void>> GstBridgeChannel::activate() {
    if (gst_pad_is_linked(src_pad_.get())) {
        logging::warn(kLogTarget, "Channel is already active: {}", name());
        co_return AppResult<void>{};
    }
    // Until the branch has reached the producer's state its queue is
    // flushing, and a buffer the tee pushed there would stop the producer's
    // source for good: the tee pad drops buffers until the sync is done.
    GstRef<GstPad> tee_pad = src_pad_;
    // The mask names buffers and buffer lists only, so events still pass. The id in `hold` is
    // needed to lift the block on each way out.
    const gulong hold = gst_pad_add_probe(
        tee_pad.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    AppResult<void> linked = link_ghost_pads(src_pad_.get(), sink_pad_.get());
    if (!linked) {
        gst_pad_remove_probe(tee_pad.get(), hold);
        co_return linked;
    }
    const std::string channel = name();
    AppResult<GstRef<GstElement>> producer = pipeline_.upgrade_pipeline();
    if (!producer) {
        gst_pad_remove_probe(tee_pad.get(), hold);
        co_return std::unexpected(producer.error());
    }

    // Named, not a temporary of the co_await expression: g++ 12 mishandles
    // temporaries that live across a suspension.
    GstRef<GstElement> bin = sink_bin_;
    // Written on the GStreamer thread, read here only after it has resumed us.
    auto outcome = std::make_shared<AppResult<void>>();
    // Captures its own references and no `this`, so the bin and the pad stay alive until it has
    // run. The block is lifted even when the sync fails; the error then reaches the caller through
    // `outcome`, which starts out as success.
    std::function<void()> sync = [bin, channel, tee_pad, hold, outcome] {
        if (auto synced = gst_sync_element_state(bin.get())) {
            logging::debug(kLogTarget, "Bridge producer sink element state synchronized: {}", channel);
        } else {
            logging::error(kLogTarget, "Failed to sync sink element state: {}", synced.error().display());
            *outcome = std::move(synced);
        }
        gst_pad_remove_probe(tee_pad.get(), hold);
    };
    boost::asio::awaitable<void> synced = on_element_thread(producer->get(), std::move(sync));
    co_await std::move(synced);
    co_return *outcome;
}

debug::DebugForm GstBridgeChannel::debug_form() const {
    auto f = debug::DebugForm::record("GstBridgeChannel");
    f.field("src_pad", object_form("Pad", src_pad_.get()));
    f.field("sink_pad", object_form("GhostPad", sink_pad_.get()));
    f.field("sink_bin", object_form("Bin", sink_bin_.get()));
    f.field("pipeline", pipeline_.debug_form());
    f.field("source_tee", object_form("Element", source_tee_.get()));
    f.field("channel_element", object_form("Element", channel_element_.get()));
    f.field("kind", debug::DebugForm::atom(std::string(to_string(kind_))));
    return f;
}

debug::DebugForm debug_form(const std::shared_ptr<GstBridgeChannel>& channel) {
    return channel ? debug::DebugForm::some(channel->debug_form()) : debug::DebugForm::none();
}

// Returns a channel that carries no data until activate is called. Without a requested name it
// gets a random UUID, which serves as both the bin's name and the channel's.
AppResult<std::shared_ptr<GstBridgeChannel>> GstBridgeChannelMap::request_channel(std::optional<std::string> requested,
                                                                                  ChannelTiming timing) const {
    const std::string name = requested ? std::move(*requested) : fresh_channel_name();
    // Timing matters for an audio map only: Audio with Stamped becomes StampedAudio, while Video
    // stays Video whatever was asked.
    const BridgeChannelKind kind =
        kind_ == BridgeChannelKind::Audio && timing == ChannelTiming::Stamped ? BridgeChannelKind::StampedAudio : kind_;
    // gst_bin_new returns a floating reference; ref_sink turns it into a real one, which adopt
    // takes over without adding another.
    auto bin = GstRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(gst_bin_new(name.c_str()))));
    logging::debug(gst::kLogTarget, "Created bin: {}", name);

    auto queue = gst_element(ElementSpec("queue"));
    if (!queue) return std::unexpected(queue.error());
    auto channel_element = channel_element_for(kind, name);
    if (!channel_element) return std::unexpected(channel_element.error());
    // Added before they are linked, because GStreamer links elements only within a common parent.
    // The queue gives the branch its own thread, so the sink element does not run on the tee's.
    if (auto added = add_to_bin(GST_BIN(bin.get()), {queue->get(), channel_element->get()}); !added) {
        return std::unexpected(added.error());
    }
    if (auto linked = link_elements({queue->get(), channel_element->get()}); !linked) {
        return std::unexpected(linked.error());
    }
    // Pads inside a bin cannot be linked from outside, so the queue's sink pad is exposed on the
    // bin, where it is fetched again below as "sink".
    auto queue_sink = request_static_pad(queue->get(), "sink");
    if (!queue_sink) return std::unexpected(queue_sink.error());
    if (auto ghosted = add_ghost_pad_to_bin(GST_BIN(bin.get()), queue_sink->get(), GST_PAD_SINK); !ghosted) {
        return std::unexpected(ghosted.error());
    }
    if (!gst_bin_sync_children_states(GST_BIN(bin.get()))) {
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to sync children states for sink", name,
                                                    ErrorCause::text("Failed to sync children states")));
    }
    if (auto joined = pipeline_.add_bin(bin.get()); !joined) return std::unexpected(joined.error());

    // A request pad has to be handed back to the tee, which the destructor of GstBridgeChannel
    // does.
    auto tee_pad = request_pad_simple(source_tee_.get(), "src_%u");
    if (!tee_pad) return std::unexpected(tee_pad.error());
    auto bin_sink = request_static_pad(bin.get(), "sink");
    if (!bin_sink) return std::unexpected(bin_sink.error());
    return std::make_shared<GstBridgeChannel>(std::move(*tee_pad), std::move(*bin_sink), std::move(bin), pipeline_,
                                              source_tee_, std::move(*channel_element), kind);
}

}  // namespace shared_lib::gst::bridge_channel
