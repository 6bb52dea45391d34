// The virtual background in the running engine: each kind of virtual
// background on the camera, the programme read back from the presented frames.

#include "virtual_background_engine_fixture.hpp"

namespace {

using namespace vb_engine_test;

struct Kind {
    const char* name;
    const char* camera;  // videotestsrc pattern
    Rgb camera_colour;   // its colour at the centre
    std::optional<src::VirtualBackgroundData> setting;
    std::function<bool(const Rgb&)> replaced;
};

TEST_F(VirtualBackgroundEngine, EachKindReplacesTheCameraOnAirAndClearingBringsItBack) {
    // The picture: a solid orange, stretched over the frame.
    const auto picture = (dir_.path() / "beach.png").string();
    const Rgb orange{255, 128, 0};
    write_solid_png(picture, orange);
    const auto is_picture = [&](const Rgb& c) { return near(c, orange); };
    const Kind kinds[] = {
        // Blurred where the mask says background: the red and green squares
        // run together.
        {"blur",
         "checkers-8",
         {255, 0, 0},
         src::VirtualBackgroundBlur{},
         [](const Rgb& c) { return c[0] > 60 && c[0] < 195 && c[1] > 60 && c[1] < 195 && c[2] < 40; }},
        {"picture", "red", {255, 0, 0}, src::VirtualBackgroundImage{picture, std::nullopt, std::nullopt}, is_picture},
        {"green backdrop",
         "green",
         {0, 255, 0},
         src::VirtualBackgroundImage{picture, src::BackDrop::GreenScreen, std::nullopt},
         is_picture},
        {"blue backdrop",
         "blue",
         {0, 0, 255},
         src::VirtualBackgroundImage{picture, src::BackDrop::BlueScreen, 50u},
         is_picture},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        show_camera(kind.camera);
        set_background(std::nullopt);
        const auto before = probe_where([&](const Rgb& c) { return near(c, kind.camera_colour, 40); });
        ASSERT_TRUE(before) << "the camera is on air as it is";

        set_background(kind.setting);
        if (const auto* image = std::get_if<src::VirtualBackgroundImage>(&*kind.setting)) {
            auto loaded = block_on(engine_->set_virtual_background_image("cam", image->path).receive());
            ASSERT_TRUE(loaded) << loaded.error().message();
        }
        EXPECT_TRUE(probe_where(kind.replaced));

        set_background(std::nullopt);
        EXPECT_TRUE(probe_where([&](const Rgb& c) { return near(c, kind.camera_colour, 40); }))
            << "cleared: the camera again";
    }
}

}  // namespace
