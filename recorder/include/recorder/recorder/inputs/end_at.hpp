#pragma once

// Where an encoder input's stream ends when a recording ends: at a time on
// the recorder's running time, not where its source happens to be. The
// programme reaches the recorder late on a busy machine (its own pipeline,
// the read-back behind the render), the mix nearly at once; an end sent into
// both sources at one moment would cut the picture seconds before the
// sound. Each stream goes on until its source hands over a buffer stamped at
// or after the end: that one is kept out and the end of stream takes its
// place, on the source's own thread, so nothing overtakes it. What follows
// is dropped. A picture stands until the next one: when the last picture
// that came lies more than a frame before the end (those between were lost
// to a consumer behind, or never drawn), it is sent again for each frame's
// time up to the end, so that the picture lasts as long as the sound.
//
// Threads: `end_at` and `moved` from any thread; the probes on the
// streaming threads.

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "shared_lib/gst/gst_ref.hpp"

namespace recorder::recorder::inputs {

class EndAt {
public:
    // Watches the buffers that leave `source` (stamped on the recorder's
    // running time) and those that leave `encoded` (the encoder's output).
    // `picture_period`: the time of one picture for a picture's stream,
    // GST_CLOCK_TIME_NONE for sound (nothing is sent again).
    static std::shared_ptr<EndAt> watch(GstPad* source, GstPad* encoded,
                                        GstClockTime picture_period = GST_CLOCK_TIME_NONE);
    EndAt();
    ~EndAt();
    EndAt(const EndAt&) = delete;
    EndAt& operator=(const EndAt&) = delete;

    // The stream ends before its first buffer at or after `running_time`.
    void end_at(GstClockTime running_time);
    // Buffers that left the source or the encoder so far: a stream whose end
    // is still on its way moves this.
    std::uint64_t moved() const { return moved_.load(); }
    // Ends the stream where it stands when nothing left its source or its
    // encoder since the last call (`seen` keeps the count between calls): a
    // source that stopped short of the end, as the mix does when the program
    // ends with the recording, brings no buffer past it. A source whose
    // buffer is still being worked through downstream (an encoder behind
    // fills a gap of frames) hands over nothing meanwhile, but its encoder
    // does: that stream is on its way, not stalled. True when it ended it.
    bool end_if_stalled(std::uint64_t& seen);

private:
    static GstPadProbeReturn on_source(GstPad* pad, GstPadProbeInfo* info, gpointer user_data);
    static GstPadProbeReturn on_encoded(GstPad* pad, GstPadProbeInfo* info, gpointer user_data);
    mutable std::mutex mutex_;
    GstClockTime at_ = GST_CLOCK_TIME_NONE;
    bool ended_ = false;
    GstClockTime period_ = GST_CLOCK_TIME_NONE;
    // The last picture that passed, and its time.
    GstBuffer* last_ = nullptr;
    GstClockTime last_time_ = GST_CLOCK_TIME_NONE;
    std::atomic<std::uint64_t> moved_{0};
    // The source's pad (held weakly: the pad's own probes hold this).
    GWeakRef source_;
};

// The running time of a buffer's decoding (else presentation) time in the
// segment `pad` carries; GST_CLOCK_TIME_NONE without either.
GstClockTime running_time_of(GstPad* pad, GstBuffer* buffer);
// The same of its presentation time alone: where it is shown.
GstClockTime shown_running_time_of(GstPad* pad, GstBuffer* buffer);

}  // namespace recorder::recorder::inputs
