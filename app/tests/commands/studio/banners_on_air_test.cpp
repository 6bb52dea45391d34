// Banners and tickers in the rendered programme: the lower-thirds page drawn
// by the page helper reaches the main canvas, follows the scene on air and
// leaves it when nothing is shown any more.

#include <gtest/gtest.h>

#include "support/studio_fixture.hpp"

namespace studio_test {
namespace {

class BannersOnAir : public StudioOnAir {
protected:
    void SetUp() override {
        StudioOnAir::SetUp();
        if (IsSkipped() || HasFailure()) return;
        // The cards are drawn in the theme's primary colour.
        with_studio([](StudioState& s) {
            s.settings.theme.primary_color = {1.0f, 0.0f, 0.0f};
            return 0;
        });
    }

    std::string add_banner(const std::string& content, const char* type) {
        EXPECT_EQ(ok("add_banner", json({{"content", content}, {"bannerType", type}}).dump()), nullptr);
        const auto studio = last_studio();
        for (const auto& [id, banner] : studio["banners"].items()) {
            if (banner["content"] == content) return id;
        }
        ADD_FAILURE() << "no banner " << content;
        return {};
    }
    void show(const json& id, const char* type, const std::string& scene) {
        EXPECT_EQ(ok("set_active_banner", json({{"bannerId", id}, {"bannerType", type}, {"sceneId", scene}}).dump()),
                  nullptr);
    }

    // The red pixels of the programme's bottom row band, left and right half,
    // once a frame presented from now on has them as `expected` says
    // (present or absent on each side), or as the last frame left them.
    struct Band {
        bool left = false;
        bool right = false;
        bool operator==(const Band&) const = default;
    };
    Band band_becomes(Band expected) {
        const auto red_in = [](const Frame& f, std::uint32_t from, std::uint32_t to) {
            for (std::uint32_t y = f.height * 3 / 4; y < f.height; ++y) {
                for (std::uint32_t x = from; x < to; ++x) {
                    const auto at = f.at(x, y);
                    if (at[2] > 200 && at[1] < 60 && at[0] < 60) return true;
                }
            }
            return false;
        };
        const auto band = [&](const Frame& f) {
            return Band{red_in(f, 0, f.width / 2), red_in(f, f.width * 3 / 4, f.width)};
        };
        std::unique_lock lock(frame_mutex_);
        const auto after = frames_;
        redraw();
        framed_.wait_for(lock, shared_lib::utils::stretched(std::chrono::seconds(30)),
                         [&] { return frames_ > after && !frame_.bgra.empty() && band(frame_) == expected; });
        return frame_.bgra.empty() ? Band{} : band(frame_);
    }
};

TEST_F(BannersOnAir, ABannerAndATickerAreDrawnOverTheSceneOnAir) {
    const auto first = active_scene();
    fill_with("[0.0,0.0,1.0,1.0]");
    ASSERT_EQ(middle_becomes(kBlue), kBlue);
    const auto second = add_scene_named("Second");
    ASSERT_EQ(ok("select_scene", json({{"id", first}}).dump()), nullptr);

    // A banner is a card at the left; the rest of the programme stays as it was.
    const auto news = add_banner("News", "banner");
    show(news, "banner", first);
    EXPECT_EQ(band_becomes({.left = true, .right = false}), (Band{.left = true, .right = false}));
    EXPECT_EQ(middle_becomes(kBlue), kBlue);

    // The second scene has a ticker of its own: a bar across the whole width.
    const auto crawl = add_banner("Crawl", "ticker");
    show(crawl, "ticker", second);
    EXPECT_EQ(band_becomes({.left = true, .right = false}), (Band{.left = true, .right = false}))
        << "the ticker is not on air before its scene is";
    ASSERT_EQ(ok("select_scene", json({{"id", second}}).dump()), nullptr);
    EXPECT_EQ(band_becomes({.left = true, .right = true}), (Band{.left = true, .right = true}));

    // Back to the first scene, then off the air.
    ASSERT_EQ(ok("select_scene", json({{"id", first}}).dump()), nullptr);
    EXPECT_EQ(band_becomes({.left = true, .right = false}), (Band{.left = true, .right = false}));
    show(nullptr, "banner", first);
    EXPECT_EQ(band_becomes({}), Band{});
    EXPECT_EQ(middle_becomes(kBlue), kBlue);
}

}  // namespace
}  // namespace studio_test
