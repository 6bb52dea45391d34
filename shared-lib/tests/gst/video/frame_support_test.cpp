/*
 * Checks how the video bridge reports repeated failures, chooses between CPU and GPU colour
 * conversion, and builds the chain of elements that ends in an appsink. The log test feeds a
 * sequence of results to one log object and reads back the captured records. The other two tests
 * are tables of cases: a renderer's name leads to a Conversion, and a Conversion together with a
 * Scaling decides which elements the chain holds. The chain is inspected through its factories and
 * properties alone, so no frame flows here.
 */
#include "gst/video/bridge/frame_support.hpp"

#include <gtest/gtest.h>

#include "../gst_test_support.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

using namespace shared_lib;

// A frame copy that keeps failing is logged when it starts failing and when
// it works again, not on every frame.
TEST(FailureLogTest, LogsOncePerChangeOfState) {
    constexpr std::string_view kTarget = "shared_lib::gst::video::bridge::gl_texture_source";
    gst::video::bridge::detail::FailureLog log(kTarget, "Failed to synchronize texture",
                                               "Texture synchronization works again");
    const AppResult<void> ok;
    // The text "no copy" has to turn up after the fixed prefix in the logged message, which shows
    // that the cause is logged along with the headline.
    const AppResult<void> failed =
        std::unexpected(errors::application::create_graphics_error(ErrorCode::Error, "no copy"));
    logging::LogCapture logs;
    // Traced through: the first ok is silent, since nothing had failed before; the next failure
    // logs error 1 and its two repeats nothing; the following ok logs the recovery and the one
    // after it nothing; then a failure logs error 2 and its repeat nothing. That makes two errors
    // and one recovery.
    for (const auto* result : {&ok, &failed, &failed, &failed, &ok, &ok, &failed, &failed}) log.note(*result);
    auto errors = logs.records(kTarget, logging::Level::err);
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_TRUE(errors[0].message.starts_with("Failed to synchronize texture: ")) << errors[0].message;
    EXPECT_NE(errors[0].message.find("no copy"), std::string::npos) << errors[0].message;
    EXPECT_EQ(logs.count("Texture synchronization works again"), 1U);
}

namespace detail = gst::video::bridge::detail;

TEST(ConversionTest, SoftwareRenderersConvertOnTheCpu) {
    struct Case {
        const char* renderer;
        detail::Conversion conversion;
    };
    // The zink name has LLVMPIPE in capitals and not at its start, yet must give Cpu, so a
    // case-sensitive or prefix match would not do. An empty name falls to Gpu.
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", detail::Conversion::Cpu},
        {"softpipe", detail::Conversion::Cpu},
        {"Google SwiftShader", detail::Conversion::Cpu},
        {"Software Rasterizer", detail::Conversion::Cpu},
        {"zink (LLVMPIPE (LLVM 15.0.6, 256 bits))", detail::Conversion::Cpu},
        // LLVM compiles the shaders of this GPU: not a software rasterizer.
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", detail::Conversion::Gpu},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", detail::Conversion::Gpu},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", detail::Conversion::Gpu},
        {"", detail::Conversion::Gpu},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::conversion_for(c.renderer), c.conversion) << c.renderer;
}

// The chain's elements by factory, and what the rate element and the filter
// before the upload are set to.
TEST(GlChainTest, ConversionAndRateFollowTheOptions) {
    // GStreamer must be initialised before caps are parsed or elements are made.
    gst_test::ensure_gstreamer();
    struct Case {
        detail::Scaling scaling;
        detail::Conversion conversion;
        std::vector<std::string> factories;
    };
    // Cpu puts videoconvert and a capsfilter directly before glupload; glcolorconvert stays in
    // both variants.
    const Case cases[] = {
        {detail::Scaling::Rate,
         detail::Conversion::Cpu,
         {"queue", "videorate", "videoconvert", "capsfilter", "glupload", "glcolorconvert", "capsfilter", "appsink"}},
        {detail::Scaling::Rate,
         detail::Conversion::Gpu,
         {"queue", "videorate", "glupload", "glcolorconvert", "capsfilter", "appsink"}},
        {detail::Scaling::Scale,
         detail::Conversion::Cpu,
         {"queue", "videoscale", "capsfilter", "videoconvert", "capsfilter", "glupload", "glcolorconvert", "capsfilter",
          "appsink"}},
        {detail::Scaling::Scale,
         detail::Conversion::Gpu,
         {"queue", "videoscale", "capsfilter", "glupload", "glcolorconvert", "capsfilter", "appsink"}},
    };
    GstCaps* caps = gst_caps_from_string("video/x-raw(memory:GLMemory),format=RGBA,width=64,height=48,framerate=30/1");
    for (const auto& c : cases) {
        auto chain = detail::make_gl_chain(caps, c.scaling, c.conversion);
        ASSERT_TRUE(chain) << chain.error().message();
        std::vector<std::string> names;
        // Names are gathered in the order of the vector, so the comparison also fixes the order of
        // the elements, not just which ones exist.
        for (const auto& element : chain->elements)
            names.emplace_back(GST_OBJECT_NAME(gst_element_get_factory(element.get())));
        EXPECT_EQ(names, c.factories);
        for (std::size_t i = 0; i < names.size(); ++i) {
            GstElement* element = chain->elements[i].get();
            if (names[i] == "videorate") {
                gboolean drop_only = FALSE;
                g_object_get(element, "drop-only", &drop_only, nullptr);
                EXPECT_TRUE(drop_only) << "a duplicating rate element copies every frame before the upload";
            }
            if (names[i] == "videoconvert") {
                GstCaps* format = nullptr;
                // In both Cpu lists a capsfilter follows videoconvert, hence the element at i + 1.
                // Reading the property hands over a reference to the caps, and the text is
                // allocated, so both are released below.
                g_object_get(chain->elements[i + 1].get(), "caps", &format, nullptr);
                gchar* text = gst_caps_to_string(format);
                // The whole text is compared: the filter fixes the format and leaves size and rate
                // open.
                EXPECT_STREQ(text, "video/x-raw, format=(string)RGBA");
                g_free(text);
                gst_caps_unref(format);
            }
        }
        // The sink's caps: a fixed rate becomes a ceiling, and scaled chains
        // take any rate.
        GstCaps* end = nullptr;
        g_object_get(chain->app_sink.get(), "caps", &end, nullptr);
        // The value points into the caps and is not a copy, so the caps may be released only after
        // the last check on it. It is null when the field is absent.
        const GValue* rate = gst_structure_get_value(gst_caps_get_structure(end, 0), "framerate");
        if (c.scaling == detail::Scaling::Scale) {
            EXPECT_EQ(rate, nullptr);
        } else {
            ASSERT_TRUE(rate != nullptr && GST_VALUE_HOLDS_FRACTION_RANGE(rate));
            const GValue* max = gst_value_get_fraction_range_max(rate);
            EXPECT_EQ(gst_value_get_fraction_numerator(max), 30);
            EXPECT_EQ(gst_value_get_fraction_denominator(max), 1);
        }
        gst_caps_unref(end);
    }
    gst_caps_unref(caps);
}

}  // namespace
