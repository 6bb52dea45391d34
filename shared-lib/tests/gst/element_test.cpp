/*
 * Exercises the helpers that create elements, put them in bins, link elements and pads and bring
 * states in line, using real GStreamer objects. Elements are created first, then given a parent,
 * and linked last, because linking depends on where they sit in the bin tree. A refused step comes
 * back as an error whose message names the step, whose id names the elements involved and whose
 * cause can carry the lower-level reason. The tests pin these texts as well as what a failed call
 * leaves behind in the bins.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gst_test_support.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/pad.hpp"

namespace {

using namespace shared_lib::gst;
using shared_lib::ErrorCode;

class Helpers : public ::testing::Test {
protected:
    void SetUp() override { gst_test::ensure_gstreamer(); }
    // The name is set through the ordinary property path, and the error texts checked below are
    // built from it. value() throws if the element cannot be made, which ends the test.
    static GstRef<GstElement> named(const char* factory, const char* name) {
        return gst_element(ElementSpec(factory).property("name", name)).value();
    }
    static GstRef<GstElement> bin(const char* name) {
        // adopt takes the new bin's floating reference over and the sink below makes it a real
        // one. If it stayed floating, a parent bin would claim that same reference and it would be
        // released twice.
        auto b = GstRef<GstElement>::adopt(gst_bin_new(name));
        gst_object_ref_sink(b.get());
        return b;
    }
};

// A property can be given as a typed value, which is converted between number types but not from
// string to enum, or as text that GStreamer parses. Both ways are checked by reading the values
// back.
TEST_F(Helpers, ElementGetsTypedParsedAndConvertedProperties) {
    // A typed string for an enum property does not fit it: refused, not a crash.
    auto queue = gst_element(ElementSpec("queue").property("leaky", std::string("downstream")));
    ASSERT_FALSE(queue.has_value());
    EXPECT_EQ(queue.error().message(), "Failed to set property 'leaky' for element from factory 'queue'");

    auto made = gst_element(ElementSpec("queue")
                                .property("max-size-buffers", std::int32_t{7})  // converted to guint
                                .property_from_str("leaky", "downstream")
                                .property("name", "q"));
    ASSERT_TRUE(made.has_value());
    guint buffers = 0;
    gint leaky = 0;
    g_object_get(made->get(), "max-size-buffers", &buffers, "leaky", &leaky, nullptr);
    EXPECT_EQ(buffers, 7u);
    // The text "downstream" was parsed to the enum's number, which is 2 for this property.
    EXPECT_EQ(leaky, 2);
    // The helper returns an element that is already owned, so callers must not sink it again.
    EXPECT_FALSE(g_object_is_floating(made->get()));
    EXPECT_EQ(GST_STATE(made->get()), GST_STATE_NULL);

    auto filter = gst_element(ElementSpec("capsfilter").property_from_str("caps", "audio/x-raw,rate=48000"));
    ASSERT_TRUE(filter.has_value());
    // g_object_get returns a reference to the caps and gst_caps_to_string a new string, so both
    // are released below. The text shows the type GStreamer worked out for the rate, (int).
    GstCaps* caps = nullptr;
    g_object_get(filter->get(), "caps", &caps, nullptr);
    gchar* text = gst_caps_to_string(caps);
    EXPECT_STREQ(text, "audio/x-raw, rate=(int)48000");
    g_free(text);
    gst_caps_unref(caps);

    auto sink = gst_element(ElementSpec("quillmoorintersink")
                                .property("producer-name", "AudioDspProvider")
                                .property("event-types", event_types_value({GST_EVENT_EOS, GST_EVENT_LATENCY})));
    ASSERT_TRUE(sink.has_value());
    // An array property has to be read into a GValue initialised with GStreamer's array type. The
    // second entry is checked to show that the order of the list is kept.
    GValue types = G_VALUE_INIT;
    g_value_init(&types, GST_TYPE_ARRAY);
    g_object_get_property(G_OBJECT(sink->get()), "event-types", &types);
    ASSERT_EQ(gst_value_array_get_size(&types), 2u);
    EXPECT_EQ(g_value_get_enum(gst_value_array_get_value(&types, 1)), GST_EVENT_LATENCY);
    g_value_unset(&types);

    // A spec can also be built from a factory that was already looked up, not just from its name.
    auto from_factory = gst_element(ElementSpec(gst_element_factory_find("fakesink")));
    EXPECT_TRUE(from_factory.has_value());
}

// A missing factory is reported under the general error code and without an id, as there is no
// element yet that could be named.
TEST_F(Helpers, UnknownFactoryIsNamedBetweenSingleQuotes) {
    auto missing = gst_element(ElementSpec("nosuchelement"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "Failed to find element factory with name 'nosuchelement' for creating element");
    EXPECT_EQ(missing.error().code(), ErrorCode::Error);
    EXPECT_FALSE(missing.error().id().has_value());
}

TEST_F(Helpers, LinkElementsStopsAtTheFailingPairAndNamesTheChain) {
    // No elements, or a single one, make no pair to link, so both count as success.
    EXPECT_TRUE(link_elements(std::span<GstElement* const>{}));
    auto lone = named("queue", "lone");
    EXPECT_TRUE(link_elements({lone.get()}));

    // The first pair fits, audio to audio. The second cannot: audioconvert gives raw audio and
    // videoconvert takes raw video.
    auto b = bin("chain");
    auto a = named("audiotestsrc", "a");
    auto conv = named("audioconvert", "b");
    auto video = named("videoconvert", "c");
    ASSERT_TRUE(add_to_bin(GST_BIN(b.get()), {a.get(), conv.get(), video.get()}));
    auto linked = link_elements({a.get(), conv.get(), video.get()});
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().message(), "Failed to link elements");
    // The id lists the whole chain, not just the failing pair, with an arrow after the last name
    // too. The pair itself is named in the cause.
    EXPECT_EQ(linked.error().id(), "a -> b -> c -> ");
    EXPECT_EQ(linked.error().cause()->display, "Failed to link elements 'b' and 'c'");
    GstPad* a_src = gst_element_get_static_pad(a.get(), "src");
    // The link made before the failure stays in place: nothing is rolled back.
    EXPECT_TRUE(gst_pad_is_linked(a_src));
    gst_object_unref(a_src);
}

TEST_F(Helpers, AddToBinKeepsWhatWentInBeforeTheRefusal) {
    auto first = bin("first");
    auto second = bin("second");
    auto x = named("queue", "x");
    auto y = named("queue", "y");
    ASSERT_TRUE(add_to_bin(GST_BIN(first.get()), {y.get()}));
    // y already has a parent, so the second bin refuses it. x comes before it in the list and has
    // gone in by then.
    auto added = add_to_bin(GST_BIN(second.get()), {x.get(), y.get()});
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().message(), "Failed to add elements to bin");
    EXPECT_EQ(added.error().id(), "second");
    // x remains a child of the second bin after the error, so a caller that gives up has to take
    // it out itself.
    EXPECT_EQ(GST_OBJECT_PARENT(x.get()), GST_OBJECT(second.get()));
}

TEST_F(Helpers, StateHelpers) {
    auto p = gst_test::launch("audiotestsrc is-live=true name=src ! fakesink");
    EXPECT_TRUE(set_gst_element_state(p.get(), GST_STATE_PLAYING));  // asynchronous: accepted
    auto late = named("queue", "late");
    // An element without a parent has no state to follow, so the sync fails until it is added to
    // the running pipeline below.
    auto orphan = gst_sync_element_state(late.get());
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error().message(), "Failed to sync element state");
    EXPECT_EQ(orphan.error().id(), "late");
    EXPECT_EQ(orphan.error().cause()->display, "Failed to sync state with parent");
    ASSERT_TRUE(add_to_bin(GST_BIN(p.get()), {late.get()}));
    EXPECT_TRUE(gst_sync_element_state(late.get()));
    GstState pending = GST_STATE_VOID_PENDING;
    GstState state = GST_STATE_VOID_PENDING;
    // A timeout of 0 returns the current state without waiting. The change may still be under way,
    // so the test asks just that the element has left NULL.
    gst_element_get_state(late.get(), &state, &pending, 0);
    EXPECT_NE(state, GST_STATE_NULL);
    gst_test::stop(p.get());
}

// Covers the three ways to get a pad: one that exists by name, a new one from a template, and one
// chosen to fit another pad.
TEST_F(Helpers, StaticAndRequestedPads) {
    auto queue = named("queue", "q");
    auto sink = request_static_pad(queue.get(), "sink");
    ASSERT_TRUE(sink.has_value());
    EXPECT_STREQ(GST_PAD_NAME(sink->get()), "sink");
    auto missing = request_static_pad(queue.get(), "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
    EXPECT_EQ(missing.error().message(), "Failed to get pad nope");
    EXPECT_EQ(missing.error().id(), "q");

    auto tee = named("tee", "t");
    // Each request on the template creates a further pad, so the same call gives two different
    // ones.
    auto first = request_pad_simple(tee.get(), "src_%u");
    auto second = request_pad_simple(tee.get(), "src_%u");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->get(), second->get());
    // A queue has fixed pads and no such template, so the request fails with the template's text
    // in the message.
    EXPECT_EQ(request_pad_simple(queue.get(), "src_%u").error().message(), "Failed to get pad src_%u");

    auto compatible = request_compatible_pad(tee.get(), sink->get());
    ASSERT_TRUE(compatible.has_value());
    EXPECT_EQ(GST_PAD_DIRECTION(compatible->get()), GST_PAD_SRC);
    // A fakesink has just a sink pad, which cannot be joined to another sink. This message carries
    // the element's name, where the two above carry the pad's.
    auto unfit = request_compatible_pad(named("fakesink", "fs").get(), sink->get());
    ASSERT_FALSE(unfit.has_value());
    EXPECT_EQ(unfit.error().message(), "Failed to get compatible pad fs");
}

TEST_F(Helpers, LinkPadsRefusesALinkedPadNamingBothOwners) {
    auto b = bin("pads");
    auto a = named("queue", "qa");
    auto c = named("queue", "qb");
    auto d = named("queue", "qc");
    ASSERT_TRUE(add_to_bin(GST_BIN(b.get()), {a.get(), c.get(), d.get()}));
    auto src = request_static_pad(a.get(), "src").value();
    // The pad reference from the inner call lives until the end of this statement, long enough for
    // the link. Afterwards the queue itself keeps the pad.
    ASSERT_TRUE(link_pads(src.get(), request_static_pad(c.get(), "sink").value().get()));
    auto again = link_pads(src.get(), request_static_pad(d.get(), "sink").value().get());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "Failed to link pads");
    // The id gives the names of the elements that own the pads. With the pads' own names, src and
    // sink, it would not tell the queues apart.
    EXPECT_EQ(again.error().id(), "src_pad: qa, sink_pad: qc");
    EXPECT_EQ(again.error().cause()->display, "was linked");
}

TEST_F(Helpers, LinkGhostPadsCrossesSiblingBinsAndRefusesUnrelatedPipelines) {
    auto top = bin("top");
    auto left = bin("left");
    auto right = bin("right");
    auto a = named("queue", "inner-a");
    auto c = named("queue", "inner-b");
    ASSERT_TRUE(add_to_bin(GST_BIN(left.get()), {a.get()}));
    ASSERT_TRUE(add_to_bin(GST_BIN(right.get()), {c.get()}));
    ASSERT_TRUE(add_to_bin(GST_BIN(top.get()), {left.get(), right.get()}));
    // The two queues sit in sibling bins, and a direct link may not cross a bin's border. The
    // helper gives each bin a ghost pad and joins those inside top, their common parent.
    ASSERT_TRUE(link_ghost_pads(request_static_pad(a.get(), "src").value().get(),
                                request_static_pad(c.get(), "sink").value().get()));
    EXPECT_EQ(left->numsrcpads, 1);
    EXPECT_EQ(right->numsinkpads, 1);

    // Caps that cannot meet are refused across bins too, leaving no ghost pad.
    auto sound_bin = bin("sound");
    auto picture_bin = bin("picture");
    auto tone = named("audiotestsrc", "tone");
    auto pictures =
        gst_element(
            ElementSpec("capsfilter").property("name", "pictures-only").property_from_str("caps", "video/x-raw"))
            .value();
    ASSERT_TRUE(add_to_bin(GST_BIN(sound_bin.get()), {tone.get()}));
    ASSERT_TRUE(add_to_bin(GST_BIN(picture_bin.get()), {pictures.get()}));
    ASSERT_TRUE(add_to_bin(GST_BIN(top.get()), {sound_bin.get(), picture_bin.get()}));
    // The tone makes audio and the filter takes raw video alone, so the attempt fails although
    // both bins share a parent.
    auto unfit = link_ghost_pads(request_static_pad(tone.get(), "src").value().get(),
                                 request_static_pad(pictures.get(), "sink").value().get());
    ASSERT_FALSE(unfit.has_value());
    EXPECT_EQ(unfit.error().message(),
              "Failed to link pads, possibly ghosting, src_pad: tone, sink_pad: pictures-only");
    // A count of 0 on both bins shows that ghost pads made on the way were taken off again.
    EXPECT_EQ(sound_bin->numpads, 0);
    EXPECT_EQ(picture_bin->numpads, 0);

    // These bins are not put into a common parent, so there is no level at which their ghost pads
    // could be joined.
    auto one = bin("one");
    auto two = bin("two");
    auto src = named("fakesrc", "lonely-src");
    auto sink = named("fakesink", "lonely-sink");
    ASSERT_TRUE(add_to_bin(GST_BIN(one.get()), {src.get()}));
    ASSERT_TRUE(add_to_bin(GST_BIN(two.get()), {sink.get()}));
    auto refused = link_ghost_pads(request_static_pad(src.get(), "src").value().get(),
                                   request_static_pad(sink.get(), "sink").value().get());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "Failed to link pads, possibly ghosting, src_pad: lonely-src, sink_pad: lonely-sink");
}

// A tee inside bins that pushes all the time, and new branches in other
// bins joined to it one after another while it runs: no join may stop the
// tee's source, and every new branch gets the stream.
TEST_F(Helpers, LinkGhostPadsJoinsARunningTeeWithoutStoppingIt) {
    auto pipeline = GstRef<GstElement>::adopt(gst_pipeline_new("running"));
    gst_object_ref_sink(pipeline.get());
    // An assertion that fails leaves the test early, so the stop is placed in a destructor. Being
    // declared after the pipeline reference, it runs while that reference is still held.
    struct StopAtEnd {
        GstElement* pipeline;
        ~StopAtEnd() { gst_test::stop(pipeline); }
    } stop_at_end{pipeline.get()};
    using gst_test::BufferCount;
    // This bin is held by a plain pointer: its floating reference is taken over by studio when it
    // is added there. The same goes for studio and for the branches below.
    GstElement* producer = gst_bin_new("producer");
    auto source = named("fakesrc", "source");
    auto tee = named("tee", "tee");
    auto queue = named("queue", "first-queue");
    auto first = named("fakesink", "first-sink");
    // Without sync the sink takes buffers as fast as the source makes them, so the tee is pushing
    // nearly all the time and the joins meet it in the middle of its work.
    g_object_set(first.get(), "sync", FALSE, nullptr);
    ASSERT_TRUE(add_to_bin(GST_BIN(producer), {source.get(), tee.get(), queue.get(), first.get()}));
    ASSERT_TRUE(link_elements({source.get(), tee.get(), queue.get(), first.get()}));
    // Two bins deep, so that the way out is two ghost pads long.
    GstElement* studio = gst_bin_new("studio");
    ASSERT_TRUE(add_to_bin(GST_BIN(studio), {producer}));
    ASSERT_TRUE(add_to_bin(GST_BIN(pipeline.get()), {studio}));
    BufferCount first_branch(request_static_pad(first.get(), "sink").value().get());
    ASSERT_TRUE(gst_test::play(pipeline.get()));
    ASSERT_TRUE(first_branch.wait_total(1));
    // Branches are not removed again, so the tee gains one output per round. The counters are held
    // by pointer, so their addresses stay fixed while the vector grows.
    std::vector<std::unique_ptr<BufferCount>> branches;

    for (int i = 0; i < 100; ++i) {
        const std::string name = "branch-" + std::to_string(i);
        GstElement* branch = gst_bin_new(name.c_str());
        auto sink = named("fakesink", (name + "-sink").c_str());
        // With async off the sink does not wait for a first buffer to finish its state change.
        // None could come before the branch is joined.
        g_object_set(sink.get(), "sync", FALSE, "async", FALSE, nullptr);
        ASSERT_TRUE(add_to_bin(GST_BIN(branch), {sink.get()}));
        ASSERT_TRUE(add_to_bin(GST_BIN(pipeline.get()), {branch}));
        // The branch must be running before it is linked: an inactive pad refuses data, and the
        // tee would pass that result back to the source and stop it.
        ASSERT_TRUE(gst_element_sync_state_with_parent(branch));
        auto sink_pad = request_static_pad(sink.get(), "sink").value();
        // The counter is in place before the link is made, so the very first buffer is seen.
        auto& count = *branches.emplace_back(std::make_unique<BufferCount>(sink_pad.get()));
        auto tee_pad = request_pad_simple(tee.get(), "src_%u").value();
        ASSERT_TRUE(link_ghost_pads(tee_pad.get(), sink_pad.get()));
        // Ten further buffers on the oldest branch show that the source outlived this join. The
        // check after it shows that the new branch is fed too.
        ASSERT_TRUE(first_branch.wait_more(10, std::chrono::seconds(5))) << "the source stopped at join " << i;
        ASSERT_TRUE(count.wait_total(1, std::chrono::seconds(5))) << "join " << i << " got no stream";
    }
}

// The ghost pad takes over its target's name, here sink, and pad names are unique within an
// element, so a second target with the same name is refused.
TEST_F(Helpers, GhostPadTakesTheTargetsNameOnce) {
    auto b = bin("sink-bin");
    auto q = named("queue", "inner");
    ASSERT_TRUE(add_to_bin(GST_BIN(b.get()), {q.get()}));
    auto target = request_static_pad(q.get(), "sink").value();
    ASSERT_TRUE(add_ghost_pad_to_bin(GST_BIN(b.get()), target.get(), GST_PAD_SINK));
    auto ghost = request_static_pad(b.get(), "sink");
    ASSERT_TRUE(ghost.has_value());
    // The bin is still in NULL, so this activation did not come from a state change. An inactive
    // pad would refuse data if it were added to a running bin.
    EXPECT_TRUE(GST_PAD_IS_ACTIVE(ghost->get()));
    // Another inner pad of the same name cannot join the bin under that name.
    auto q2 = named("queue", "inner2");
    ASSERT_TRUE(add_to_bin(GST_BIN(b.get()), {q2.get()}));
    auto twice =
        add_ghost_pad_to_bin(GST_BIN(b.get()), request_static_pad(q2.get(), "sink").value().get(), GST_PAD_SINK);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message(), "Failed to add ghost pad to bin");
    EXPECT_EQ(twice.error().id(), "sink-bin");
}

}  // namespace
