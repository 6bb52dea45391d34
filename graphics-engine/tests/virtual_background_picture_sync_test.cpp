// A camera's background picture arriving with the studio rather than through
// the command: a studio loaded with a picture background reaches the engine
// only as a resource synchronisation of the camera. The programme must show
// the picture, not the empty texture.

#include "virtual_background_engine_fixture.hpp"

namespace {

using namespace vb_engine_test;

struct Arrival {
    const char* name;
    const char* camera;  // videotestsrc pattern
    Rgb camera_colour;
    std::optional<src::BackDrop> backdrop;
};

TEST_F(VirtualBackgroundEngine, APictureThatArrivesWithTheStudioIsShownWithoutTheCommand) {
    const Rgb orange{255, 128, 0};
    const Rgb violet{128, 0, 255};
    const auto beach = dir_.path() / "beach.png";
    const auto stage = dir_.path() / "stage.png";
    write_solid_png(beach, orange);
    write_solid_png(stage, violet);
    const Arrival arrivals[] = {
        {"replaced by the network's mask", "red", {255, 0, 0}, std::nullopt},
        {"keyed out of a green backdrop", "green", {0, 255, 0}, src::BackDrop::GreenScreen},
    };
    for (const auto& arrival : arrivals) {
        SCOPED_TRACE(arrival.name);
        show_camera(arrival.camera);
        set_background(std::nullopt);
        ASSERT_TRUE(probe_where([&](const Rgb& c) { return near(c, arrival.camera_colour, 40); }))
            << "the camera is on air as it is";

        set_background(src::VirtualBackgroundImage{beach.string(), arrival.backdrop, std::nullopt});
        EXPECT_TRUE(probe_where([&](const Rgb& c) { return near(c, orange); })) << "the picture the studio brought";

        // A later edit picks the other picture for the same camera.
        set_background(src::VirtualBackgroundImage{stage.string(), arrival.backdrop, std::nullopt});
        EXPECT_TRUE(probe_where([&](const Rgb& c) { return near(c, violet); })) << "the picture chosen since";

        // And back: the first picture is read again, not left as it was replaced.
        set_background(src::VirtualBackgroundImage{beach.string(), arrival.backdrop, std::nullopt});
        EXPECT_TRUE(probe_where([&](const Rgb& c) { return near(c, orange); })) << "the first picture again";
    }
}

// Another participant's picture path names a file on its own machine: this
// machine never opens it, even where a file of that name exists here.
TEST_F(VirtualBackgroundEngine, AnotherParticipantsPicturePathIsNeverOpenedHere) {
    const Rgb orange{255, 128, 0};
    const auto beach = dir_.path() / "beach.png";
    write_solid_png(beach, orange);
    show_camera("green");
    const src::VirtualBackgroundImage picture{beach.string(), src::BackDrop::GreenScreen, std::nullopt};
    set_background(picture, "guest");
    const auto seen = probe_where([](const Rgb&) { return true; });
    ASSERT_TRUE(seen);
    // A few frames on: the synchronisation has been drawn by then.
    const auto later = probe_where([](const Rgb&) { return true; });
    ASSERT_TRUE(later);
    EXPECT_FALSE(near(*later, orange)) << "the guest's path was read on this machine";

    // The same camera as this participant's own: the same file is shown.
    set_background(picture, "owner");
    EXPECT_TRUE(probe_where([&](const Rgb& c) { return near(c, orange); }));
}

TEST_F(VirtualBackgroundEngine, AnUnreadablePictureLeavesTheSynchronisationStanding) {
    const Rgb orange{255, 128, 0};
    const auto beach = dir_.path() / "beach.png";
    write_solid_png(beach, orange);
    const auto not_an_image = dir_.path() / "notes.txt";
    std::ofstream(not_an_image) << "not a picture";
    show_camera("green");
    // What the page is told of this camera's background.
    const auto told = [&] {
        std::vector<std::string> found;
        for (const auto& event : events_->emitted())
            if (event.starts_with("virtual_background_error ")) found.push_back(event);
        return found;
    };
    const struct {
        std::filesystem::path path;
        const char* reason;
    } unreadables[] = {
        {dir_.path() / "missing.png",
         R"("message":"Failed to read image file: No such file or directory"}}},"sourceId":"cam"})"},
        {not_an_image, R"("message":"Failed to load image from memory: )"},
    };
    for (const auto& [unreadable, reason] : unreadables) {
        SCOPED_TRACE(unreadable.string());
        const auto before = told().size();
        // set_background asserts that the synchronisation itself succeeded.
        set_background(src::VirtualBackgroundImage{unreadable.string(), src::BackDrop::GreenScreen, std::nullopt});
        // No command waits for an answer here: the page is told, once, also
        // when later edits of the camera bring the same setting.
        set_background(src::VirtualBackgroundImage{unreadable.string(), src::BackDrop::GreenScreen, std::nullopt});
        const auto after = told();
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_NE(after.back().find(reason), std::string::npos) << after.back();
        EXPECT_TRUE(after.back().starts_with(R"(virtual_background_error {"error":{"Graphics":{"Error":)"))
            << after.back();
        set_background(src::VirtualBackgroundImage{beach.string(), src::BackDrop::GreenScreen, std::nullopt});
        EXPECT_TRUE(probe_where([&](const Rgb& c) { return near(c, orange); })) << "a readable picture shows next";
        EXPECT_EQ(told().size(), before + 1) << "a picture that was read is not an error";
    }
}

}  // namespace
