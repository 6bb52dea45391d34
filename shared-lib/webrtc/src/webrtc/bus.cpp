/*
 * Empties a pipeline's message bus without waiting: errors are logged, a latency message makes the
 * pipeline work out its latency again, and other kinds are simply released.
 */
#include "shared_lib/webrtc/bus.hpp"

#include <gst/gst.h>

#include "shared_lib/logging/log.hpp"

namespace shared_lib::webrtc {

void drain_bus(const gst::pipeline::GstreamerPipeline& pipeline, const BusTexts& texts) {
    auto bus = pipeline.bus();
    if (!bus) {
        (void)errors::application::create_generic_error(ErrorCode::Error, "Failed to get bus from pipeline");
        return;
    }
    // gst_bus_pop returns null at once when nothing is queued, which ends the loop. A message it
    // returns is owned here, so each pass has to reach the unref at its end.
    while (GstMessage* message = gst_bus_pop(bus->get())) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gchar* debug = nullptr;
            // Parsing hands over copies of the error and the debug text, to be freed only after
            // the log line has read them.
            gst_message_parse_error(message, &error, &debug);
            logging::error(texts.log_target, "{}{} ({})", texts.error, error ? error->message : "", debug ? debug : "");
            if (error) g_error_free(error);
            g_free(debug);
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
            // A copy taken under the element's lock: the element was made,
            // and named, on a streaming thread.
            gchar* source = GST_MESSAGE_SRC(message) ? gst_object_get_name(GST_MESSAGE_SRC(message)) : nullptr;
            logging::debug(texts.log_target, "{}{}", texts.latency,
                           source ? "Some(" + debug::quote(source) + ")" : std::string("None"));
            g_free(source);
            if (!gst_bin_recalculate_latency(GST_BIN(pipeline.element())))
                logging::error(texts.log_target, "{}\"Failed to recalculate latency\"", texts.recalculation);
        }
        gst_message_unref(message);
    }
}

}  // namespace shared_lib::webrtc
