#include "graphics_engine/graphics_engine_state/canvas_state/animation.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace graphics_engine::graphics_engine_state::canvas_state::animation;
namespace state = shared_lib::studio::state;
namespace source = shared_lib::studio::source;
using std::chrono::milliseconds;

Transition transition(state::AnimationType type, state::Easing easing = state::EasingLinear{}, float progress = 0.0f,
                      state::TransitionDirection direction = state::TransitionDirection::Forwards,
                      std::uint64_t duration = 1000) {
    Transition t = state::make_transition(std::move(type), duration, std::move(easing), direction);
    t.last_progress = progress;
    return t;
}

source::Source shape(std::uint32_t w = 100, std::uint32_t h = 50) {
    source::ShapeSource s;
    s.id = "shape";
    s.width = w;
    s.height = h;
    return s;
}

TEST(Easing, CurvesAtChosenProgress) {
    struct Case {
        const char* name;
        state::Easing easing;
        float p;
        float expected;
    };
    const std::vector<Case> cases{
        {"linear", state::EasingLinear{}, 0.3f, 0.3f},
        {"ease at the middle", state::EasingEase{}, 0.5f, 0.5f},
        {"ease in", state::EasingEaseIn{}, 0.5f, 0.25f},
        {"ease out", state::EasingEaseOut{}, 0.5f, 0.75f},
        {"ease in-out, first half", state::EasingEaseInOut{}, 0.25f, 0.125f},
        {"ease in-out, middle", state::EasingEaseInOut{}, 0.5f, 0.5f},
        {"ease in-out, second half", state::EasingEaseInOut{}, 0.75f, 0.875f},
        {"spring without bounce at the start", state::EasingSpring{0.0f}, 0.0f, 2.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(ease(c.easing, c.p), c.expected) << c.name;
}

TEST(TransitionApply, FadeTranslateScaleAndRadius) {
    DrawRecord r;
    apply(transition(state::AnimationFade{}, state::EasingLinear{}, 0.25f), shape(), r);
    EXPECT_FLOAT_EQ(r.ext.alpha, 0.75f);
    EXPECT_TRUE(r.ext.in_transition);

    DrawRecord back;
    apply(transition(state::AnimationFade{}, state::EasingLinear{}, 0.25f, state::TransitionDirection::Backwards),
          shape(), back);
    EXPECT_FLOAT_EQ(back.ext.alpha, 0.25f);

    DrawRecord mirrored;
    mirrored.scale_x = -1.0f;
    mirrored.ext.clip = Quad{glm::vec2{0, 0}, glm::vec2{10, 0}, glm::vec2{10, 10}, glm::vec2{0, 10}};
    apply(transition(state::AnimationTranslate{{0, 0}, {100, 0}}, state::EasingLinear{}, 0.5f), shape(), mirrored);
    EXPECT_FLOAT_EQ(mirrored.x, -50.0f);
    EXPECT_FLOAT_EQ((*mirrored.ext.clip)[1].x, -40.0f);

    DrawRecord scaled;
    scaled.ext.clip = Quad{glm::vec2{10, 10}, glm::vec2{20, 10}, glm::vec2{20, 20}, glm::vec2{10, 20}};
    apply(transition(state::AnimationScale{{1, 1}, {2, 2}}, state::EasingLinear{}, 0.5f), shape(), scaled);
    EXPECT_FLOAT_EQ(scaled.scale_x, 1.5f);
    EXPECT_FLOAT_EQ((*scaled.ext.clip)[2].x, 25.0f);
    EXPECT_FLOAT_EQ((*scaled.ext.clip)[0].x, 10.0f);

    DrawRecord rounded;
    apply(transition(state::AnimationCornerRadius{{0, 0, 0, 0}, {0.2f, 0.2f, 0.2f, 0.2f}}, state::EasingLinear{}, 1.0f),
          shape(), rounded);
    ASSERT_TRUE(rounded.ext.corner_radius);
    EXPECT_FLOAT_EQ((*rounded.ext.corner_radius)[3], 0.2f);
    EXPECT_FALSE(rounded.ext.in_transition);
}

TEST(TransitionApply, SpringOvershootKeepsAlphaWithinRange) {
    for (float p : {0.0f, 0.05f, 0.3f, 0.6f, 1.0f}) {
        for (auto dir : {state::TransitionDirection::Forwards, state::TransitionDirection::Backwards}) {
            DrawRecord r;
            apply(transition(state::AnimationFade{}, state::EasingSpring{2.0f}, p, dir), shape(), r);
            EXPECT_GE(r.ext.alpha, 0.0f) << p;
            EXPECT_LE(r.ext.alpha, 1.0f) << p;
        }
    }
}

TEST(TransitionApply, InfiniteScrollMovesByTheTransformedWidth) {
    DrawRecord r;
    r.transform = glm::mat4(2.0f);
    r.transform[3][3] = 1.0f;
    apply(transition(state::AnimationInfiniteScroll{1, 0}, state::EasingLinear{}, 0.5f), shape(100, 50), r);
    EXPECT_FLOAT_EQ(r.x, 100.0f);  // half of 100 px × scale 2
    EXPECT_FALSE(r.ext.in_transition);
}

TEST(AccumulatorExt, TheThemeGivesCamerasAndMediaTheirBorderAndRadius) {
    state::Theme theme;
    theme.border = {true, 6, {1, 0, 0}};
    theme.corner_radius = 54;
    source::DevicesSource camera;
    camera.id = "cam";
    camera.video = source::VideoSourceData{"dev", 1280, 720, 30.0, false, std::nullopt};
    source::ImageSource image;
    image.id = "img";
    image.width = 100;
    image.height = 100;
    shared_lib::studio::node::Node n;
    n.graphics = shared_lib::studio::node::GraphicsNodeBuilder::defaults();
    struct Case {
        const char* name;
        source::Source source;
        bool apply_to_media;
        bool themed;
    };
    const std::vector<Case> cases{
        {"a camera", camera, false, true},
        {"an image without apply-to-media", image, false, false},
        {"an image with apply-to-media", image, true, true},
        {"a shape", shape(), true, false},
    };
    for (const auto& c : cases) {
        theme.apply_to_media = c.apply_to_media;
        auto e = AccumulatorExt::from(n, c.source, glm::mat4(1.0f), &theme);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->border.has_value(), c.themed) << c.name;
        EXPECT_EQ(e->corner_radius.has_value(), c.themed) << c.name;
        if (c.themed) {
            EXPECT_FLOAT_EQ((*e->corner_radius)[0], 0.05f) << c.name;
        }
    }
    n.graphics->corner_radius = shared_lib::studio::node::CornerRadius{108, 0, 0, 0};
    auto own = AccumulatorExt::from(n, camera, glm::mat4(1.0f), &theme);
    EXPECT_FLOAT_EQ((*own->corner_radius)[0], 0.1f) << "the node's own radius wins";
    ASSERT_TRUE(own->clip);
    EXPECT_EQ((*own->clip)[2], glm::vec2(1280, 720)) << "the clip is the source's box";
}

TEST(Advance, WholeMillisecondsAndScrollWrap) {
    auto t = transition(state::AnimationFade{});
    advance_transition(t, std::chrono::microseconds(16900));
    EXPECT_FLOAT_EQ(t.last_progress, 0.016f);

    auto scroll = transition(state::AnimationInfiniteScroll{1, 0}, state::EasingLinear{}, 0.9f);
    advance_transition(scroll, milliseconds(500));
    EXPECT_NEAR(scroll.last_progress, 0.4f, 1e-6);
    auto fade = transition(state::AnimationFade{}, state::EasingLinear{}, 0.9f);
    advance_transition(fade, milliseconds(500));
    EXPECT_EQ(fade.last_progress, 1.0f);

    auto instant =
        transition(state::AnimationFade{}, state::EasingLinear{}, 0.0f, state::TransitionDirection::Forwards, 0);
    advance_transition(instant, milliseconds(0));
    EXPECT_EQ(instant.last_progress, 1.0f) << "0 / 0 ends the transition";
}

TEST(AnimationComposer, ContinuesFromTheRunningTransition) {
    AnimationComposer c;
    c.add_transition("n", transition(state::AnimationTranslate{{0, 0}, {100, 0}}, state::EasingLinear{}, 0.5f));
    c.add_transition("n", transition(state::AnimationTranslate{{0, 0}, {200, 0}}));
    ASSERT_EQ(c.node_transitions.at("n").size(), 1U);
    const auto& t = std::get<state::AnimationTranslate>(c.node_transitions.at("n")[0].animation_type);
    EXPECT_FLOAT_EQ(t.start.x, 50.0f);

    c.add_transition(
        "f", transition(state::AnimationFade{}, state::EasingLinear{}, 0.3f, state::TransitionDirection::Backwards));
    c.add_transition("f", transition(state::AnimationFade{}));
    EXPECT_FLOAT_EQ(c.node_transitions.at("f")[0].last_progress, 0.7f);

    c.add_transition(
        "done", transition(state::AnimationFade{}, state::EasingLinear{}, 1.0f, state::TransitionDirection::Backwards));
    c.add_transition("done", transition(state::AnimationFade{}));
    EXPECT_EQ(c.node_transitions.at("done")[0].last_progress, 0.0f) << "a finished hide starts afresh";

    c.add_transition("f", transition(state::AnimationScale{{1, 1}, {2, 2}}));
    EXPECT_EQ(c.node_transitions.at("f").size(), 2U) << "one transition per kind";
}

TEST(Transformer, GlidesToItsTargetAndIgnoresTheSameTarget) {
    Transformer t(Rect{0, 0, 100, 100});
    t.set_target_transform(Rect{100, 0, 100, 100}, false);
    t.tick_transform(milliseconds(25));
    EXPECT_DOUBLE_EQ(t.current_transform().x, 50.0);
    t.set_target_transform(Rect{100, 0, 100, 100}, false);
    t.tick_transform(milliseconds(25));
    EXPECT_DOUBLE_EQ(t.current_transform().x, 100.0);
    t.set_target_transform(Rect{0, 0, 100, 100}, true);
    t.tick_transform(milliseconds(1));
    EXPECT_DOUBLE_EQ(t.current_transform().x, 0.0);
}

}  // namespace
