/*
 * Draws name tags over participants' cameras: a coloured box with the client's name and, where the
 * settings and the client both provide for it, a white box with a headline below. Fixed frame
 * numbers become a table of sizes, the graphics engine measures the texts to fit it, and boxes and
 * texts are joined into a small source graph. Switching tags on builds these graphs with the
 * studio lock released, then takes the lock again to insert them and passes the difference to the
 * engines. A rebuild first removes the tags of the affected clients, then takes the same switch-on
 * path.
 */
#include "app/studio_edit/display_names.hpp"

#include <cmath>
#include <limits>

#include "app/app_state.hpp"
#include "app/studio_edit/utils.hpp"
#include "graphics_engine/graphics_engine.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/source/shape.hpp"
#include "shared_lib/studio/source/text.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/studio/state/theme_style.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::studio_edit::utils::display_names {

namespace asio = boost::asio;
namespace src = shared_lib::studio::source;
using shared_lib::ErrorCode;
using shared_lib::errors::application::create_graph_error;
using shared_lib::studio::node::CornerRadius;
using shared_lib::studio::node::GraphicsNodeBuilder;
using shared_lib::studio::node::Node;
using shared_lib::studio::node::NodeBuilder;
using shared_lib::studio::source::Source;
using shared_lib::studio::state::Client;
using shared_lib::studio::state::StudioState;
using shared_lib::studio::state::StudioStateDiff;
using shared_lib::studio::state::Theme;
using shared_lib::utils::rand::random_id;

namespace {

// Every tag is laid out in a 1920 x 1080 frame, whatever the camera's size.
constexpr float kFrameWidth = 1920.0f;
constexpr float kFrameHeight = 1080.0f;
// Serves twice: 1920 * 0.0833 = 160 is the left edge of both boxes, and double that, 320, is the
// space around the text inside a box. A centred text therefore starts 160 into its box, 320 from
// the frame's edge.
constexpr float kSideShare = 0.083333336f;
// A share of the height: 1080 * 0.0185 = 20 is the gap under the lowest box, and 2.7 times that,
// 54, is what layout() takes off the height open to the name text.
constexpr float kMarginShare = 0.018518519f;
constexpr std::uint32_t kHeadlineHeight = 90;
// Height limit for the text inside the 90-high headline box; a text that uses all 40 has 25 above
// and 25 below.
constexpr std::uint32_t kHeadlineTextLimit = 40;
constexpr float kRound = 540.0f;

// Converting a float to an unsigned integer is undefined outside the target's range, so both ends
// are caught first. The negated comparison sends NaN to 0 along with negatives and zero, and
// values from 2^32 up become the largest uint32. Halves round away from zero, so 2.5 gives 3.
std::uint32_t rounded(float value) {
    const float r = std::round(value);
    if (!(r > 0.0f)) return 0;
    if (r >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

// The sizes of the table every tag is made from.
struct Layout {
    std::uint32_t name_height = 0;  // Hn
    float left = 0.0f;              // x0
    std::uint32_t padding = 0;      // P, both sides together
    std::uint32_t widest_text = 0;  // Wt
    // Greatest height the engine may give the name text. It is half of name_height with the
    // present constants.
    std::uint32_t name_text_limit = 0;
    std::uint32_t margin = 0;  // m
};

// With the constants above this gives name_height 108, left 160, padding 320, widest_text 1920 -
// 320 = 1600, name_text_limit 108 - 54 = 54 and margin 20. The two fallbacks to 10 are reached
// only if the constants change.
Layout layout() {
    Layout l;
    l.name_height = static_cast<std::uint32_t>(kFrameHeight / 10.0f);
    l.left = kFrameWidth * kSideShare;
    l.padding = rounded(kSideShare * 2.0f * kFrameWidth);
    // The sizes are unsigned, so a padding wider than the frame would wrap round to a huge text
    // width in the subtraction; the comparison has to come first. The height limit below is
    // guarded in the same way.
    if (l.padding > static_cast<std::uint32_t>(kFrameWidth)) {
        shared_lib::logging::warn(kLogTarget, "Display name width is too small, resolving to 10");
        l.widest_text = 10;
    } else {
        l.widest_text = static_cast<std::uint32_t>(kFrameWidth) - l.padding;
    }
    const std::uint32_t cut = rounded(kMarginShare * kFrameHeight * 2.7f);
    if (cut > l.name_height) {
        shared_lib::logging::warn(kLogTarget, "Display name height is too small, resolving to 10");
        l.name_text_limit = 10;
    } else {
        l.name_text_limit = l.name_height - cut;
    }
    l.margin = rounded(kMarginShare * kFrameHeight);
    return l;
}

// Needs the studio-wide setting, a headline on the client and at least one character in it.
// create_display_name_subgraph dereferences the client's optional headline on the strength of this
// result, so the presence test must stay part of it.
bool shows_headline(const shared_lib::studio::state::StudioSettings& settings, const Client& client) {
    return settings.display_name_headlines && client.display_name_headline && !client.display_name_headline->empty();
}

// Measuring in fit() and drawing in label() both take their query from here. If they asked for
// different fonts, the measured size would no longer match the drawn text.
shared_lib::fonts::FontQuery font_of(const Theme& theme) {
    shared_lib::fonts::FontQuery query;
    query.family_name = theme.font_name;
    return query;
}

// Hangs `source` below the source whose id is `parent`. Boxes go below the camera and texts below
// their own box, so a text's x and y count from its box and need no knowledge of where the box
// lies. Only boxes are given corner radii.
Node place(const Source& source, std::string parent, std::uint32_t sort_order, float x, float y,
           std::optional<CornerRadius> corners) {
    GraphicsNodeBuilder builder;
    builder.values.x = x;
    builder.values.y = y;
    builder.values.corner_radius = corners;
    // Finite by construction: the values come from whole sizes.
    return NodeBuilder::from_source(source, std::move(parent), sort_order).with_graphics(builder.values).build();
}

// The id comes from the caller and is the same each time a client's tag is built, which is how an
// existing tag is found again; the key is random on each call.
src::ShapeSource box(std::string id, std::array<float, 4> color, std::uint32_t width, std::uint32_t height) {
    return src::ShapeSource{.id = std::move(id),
                            .key = random_id(),
                            .name = "Display name shape",
                            .color = color,
                            .width = width,
                            .height = height,
                            .shape_type = src::ShapeType::Rectangle};
}

// `colour` fills red, green and blue alike, so a text is a shade of grey: 0 makes the headline
// black on its white box, and the name uses the first channel of the theme's font colour.
src::TextSource label(std::string id, std::string text, const Theme& theme, float font_size, float colour,
                      std::uint32_t width, std::uint32_t height) {
    return src::TextSource{.id = std::move(id),
                           .key = random_id(),
                           .name = "Display name",
                           .text = std::move(text),
                           .font_query = font_of(theme),
                           .font_size = font_size,
                           .font_color = {colour, colour, colour, 1.0f},
                           .width = width,
                           .height = height};
}

asio::awaitable<AppResult<shared_lib::fonts::SectionSize>> fit(AppState& state, std::string section, std::string text,
                                                               std::array<float, 4> colour, const Theme& theme,
                                                               std::uint32_t width, std::uint32_t height) {
    // The width and height passed in are limits; the reply holds the font size and the size the
    // text really takes. Boxes are built around the measured width, so no box can be laid out
    // before this reply is in.
    auto reply = state.graphics_engine->calculate_adaptive_text_size(colour, width, height, std::move(section),
                                                                     font_of(theme), std::move(text));
    co_return co_await reply.receive();
}

// The slide in or out, when the theme has one.
void add_slide(NodeTransitions& out, const std::string& node_id,
               const std::vector<shared_lib::studio::state::Transition>& show,
               const std::vector<shared_lib::studio::state::Transition>& hide, bool shown) {
    // Just the first transition of the chosen list is used. An empty list adds nothing, and the
    // node then appears or stays without a slide.
    const auto& chosen = shown ? show : hide;
    if (!chosen.empty()) out.emplace_back(node_id, chosen.front());
}

// The cameras that carry a tag, with their clients.
std::vector<std::pair<src::DevicesSource, Client>> tagged_cameras(const StudioState& studio,
                                                                  const std::optional<Diff>& changed) {
    // Holds copies rather than pointers, because toggle_display_names goes on using the list after
    // the studio lock is released.
    std::vector<std::pair<src::DevicesSource, Client>> cameras;
    studio.graph.for_each_source([&](const Source& source) {
        const auto* devices = source.as<src::DevicesSource>();
        // Extra devices and devices whose client is not in the studio are passed over. If
        // `changed` is given, the client must also be among its added or updated ones; without it
        // no client is filtered out.
        if (!devices || devices->is_extra.value_or(false)) return;
        const auto client = studio.clients.find(devices->client_id);
        if (client == studio.clients.end()) return;
        if (changed && !changed->added.contains(client->second.id) && !changed->updated.contains(client->second.id))
            return;
        cameras.emplace_back(*devices, client->second);
    });
    return cameras;
}

}  // namespace

// Builds one camera's tag and its slides but inserts nothing. If the name box is already in the
// graph, the returned graph is empty and only slides for the nodes in place can come back. The
// studio is read under a lock that ends before the engine measures any text, so the caller has to
// look for a tag again before inserting this one. Camera and client are taken by value, since the
// coroutine uses them after it has been suspended.
asio::awaitable<AppResult<std::pair<SourceGraph, NodeTransitions>>> create_display_name_subgraph(
    AppState& state, src::DevicesSource camera, Client client, bool animate) {
    // The theme's transitions are picked by the video height further down, on both paths, so the
    // optional has to hold a value from here on.
    if (!camera.video) {
        co_return std::unexpected(create_graph_error(
            ErrorCode::InvalidType, "Failed to get video size, device source does not have video", camera.id));
    }
    const std::string& cid = camera.client_id;
    // toggle_display_names puts this same id together to see whether a camera already carries a
    // tag, so the prefix must be changed in both places at once.
    const std::string name_box_id = "display_name_" + cid;
    const std::string headline_box_id = "name_headline_" + cid;
    Theme theme;
    bool names_on = false;
    bool headline = false;
    NodeTransitions slides;
    {
        auto studio = co_await state.studio_state->read();
        // The theme and the two switches are copied out, as they are needed after the read hold
        // has ended.
        theme = studio->settings.theme;
        names_on = studio->settings.display_names;
        headline = shows_headline(studio->settings, client);
        // A tag in place is not built twice. Without animation there is nothing to do; with it,
        // the existing nodes get a show or hide slide according to the settings just read.
        if (studio->graph.source_opt(name_box_id)) {
            if (!animate) co_return std::pair{SourceGraph{}, NodeTransitions{}};
            const auto moves = shared_lib::studio::state::styling_for(theme.variant).transitions(camera.video->height);
            const auto first_node = [&](const std::string& source_id) {
                // Slides are keyed by node id, while the tag is known by its source ids, so the
                // node that shows the source is looked up. If there is none, the optional is empty
                // and no slide is added.
                auto ids = studio->graph.node_ids_by([&](const Node& n) { return n.source_id == source_id; });
                return ids.empty() ? std::optional<std::string>{} : std::optional(ids.front());
            };
            if (auto node = first_node(name_box_id))
                add_slide(slides, *node, moves.name_show, moves.name_hide, names_on);
            // The headline slides in only if names and headline are both on. With names on and the
            // headline off, the name gets its show slide and the headline its hide slide.
            if (auto node = first_node(headline_box_id))
                add_slide(slides, *node, moves.headline_show, moves.headline_hide, names_on && headline);
            co_return std::pair{SourceGraph{}, std::move(slides)};
        }
    }
    const auto moves = shared_lib::studio::state::styling_for(theme.variant).transitions(camera.video->height);
    const Layout l = layout();

    // Named arguments: GCC 12 destroys temporaries of a co_await expression twice.
    std::string name_section = client.id;
    std::string name_text_value = client.display_name;
    auto name_size = co_await fit(state, std::move(name_section), std::move(name_text_value), {1, 1, 1, 1}, theme,
                                  l.widest_text, l.name_text_limit);
    if (!name_size) co_return std::unexpected(std::move(name_size.error()));

    SourceGraph tag;
    // Stays 0 when there is no headline; the test for the name box's corner relies on that.
    std::uint32_t headline_width = 0;
    if (headline) {
        std::string headline_section = client.id + "_hl";
        std::string headline_value = *client.display_name_headline;
        auto headline_size = co_await fit(state, std::move(headline_section), std::move(headline_value), {0, 0, 0, 1},
                                          theme, l.widest_text, kHeadlineTextLimit);
        if (!headline_size) co_return std::unexpected(std::move(headline_size.error()));
        // A headline measured at 400 wide gives a box of 320 + 400 = 720, and centring the text
        // leaves 160 on either side.
        headline_width = l.padding + headline_size->width;
        const Source headline_box(box(headline_box_id, {1, 1, 1, 1}, headline_width, kHeadlineHeight));
        const Source headline_text(label(client.id + "_hl", *client.display_name_headline, theme,
                                         headline_size->font_size, 0.0f, headline_size->width, headline_size->height));
        // 1080 - 90 - 20 = 970, so the box ends 20 above the bottom of the frame.
        const float y = kFrameHeight - static_cast<float>(kHeadlineHeight) - static_cast<float>(l.margin);
        // Both boxes are children of the camera and take different sort orders, 1 here and 0 for
        // the name box. The text nodes can use 0 because each is alone below its box.
        Node headline_node = place(headline_box, camera.id, 1, l.left, y, CornerRadius{0, kRound, kRound, 0});
        Node text_node = place(
            headline_text, headline_box_id, 0, static_cast<float>(headline_width - headline_size->width) * 0.5f,
            (static_cast<float>(kHeadlineHeight) - static_cast<float>(headline_size->height)) * 0.5f, std::nullopt);
        // `names_on` alone decides the direction, since this block is entered only when the
        // headline is on.
        if (animate) add_slide(slides, headline_node.id, moves.headline_show, moves.headline_hide, names_on);
        tag =
            SourceGraph::from_dynamic({headline_box, headline_text}, {std::move(headline_node), std::move(text_node)});
    }

    const std::uint32_t name_width = l.padding + name_size->width;
    // The name box keeps its round lower corner unless the headline box sticks out beyond it.
    const float lower_right = headline_width >= 46 && name_width < headline_width - 45 ? 0.0f : kRound;
    const auto& primary = theme.primary_color;
    const Source name_box(box(name_box_id, {primary[0], primary[1], primary[2], 1.0f}, name_width, l.name_height));
    const Source name_text(label(client.id, client.display_name, theme, name_size->font_size, theme.font_color()[0],
                                 name_size->width, name_size->height));
    const float hn = static_cast<float>(l.name_height);
    // With a headline, y is 1080 - 108 - 106 = 866, so the name box ends at 974 and overlaps the
    // headline box, which starts at 970, by 4. Without one, y is 1080 - 108 - 20 = 952.
    const float name_y =
        headline ? kFrameHeight - hn - static_cast<float>(kHeadlineHeight + l.margin - 4) : kFrameHeight - hn - 20.0f;
    Node name_node = place(name_box, camera.id, 0, l.left, name_y, CornerRadius{0, kRound, lower_right, 0});
    Node text_node = place(name_text, name_box_id, 0, static_cast<float>(name_width - name_size->width) * 0.5f,
                           (hn - static_cast<float>(name_size->height)) * 0.5f, std::nullopt);
    // The slide needs the node's id, so it has to be added before the node is moved into the graph
    // on the next line.
    if (animate) add_slide(slides, name_node.id, moves.name_show, moves.name_hide, names_on);
    auto result = SourceGraph::from_dynamic({name_box, name_text}, {std::move(name_node), std::move(text_node)});
    result.extend(std::move(tag));
    co_return std::pair{std::move(result), std::move(slides)};
}

namespace {

// Takes down the tags of the clients in `changed`'s removed set (of every
// client without one); with `switch_off`, the setting goes off under the same lock.
asio::awaitable<AppResult<void>> remove_tags(AppState& state, const std::optional<Diff>& changed, bool switch_off) {
    // Filled under the write hold but used after it: remove_graph_resources ends in
    // sync_resources, which takes a read hold of its own and could not get it while this coroutine
    // still held the write lock.
    SourceGraph removed;
    {
        auto studio = co_await state.studio_state->write();
        if (switch_off) studio->settings.display_names = false;
        shared_lib::studio::graph::IdSet clients;
        if (changed) {
            clients.insert(changed->removed.begin(), changed->removed.end());
        } else {
            for (const auto& [id, client] : studio->clients) clients.insert(id);
        }
        // The graph gives back what it took out. The engines need those records, which can no
        // longer be looked up in the studio.
        removed = studio->graph.remove_display_names(clients, studio->guest_ids());
    }
    NodeTransitions none;
    // The tags are this participant's own drawing, not edits anyone sends.
    co_return co_await remove_graph_resources(std::move(none), state, removed, EditOrigin::Other);
}

}  // namespace

// Off without animation removes the tags outright. Off with animation leaves them in the graph and
// gives them their hide slides. On builds the tags that are absent and, if animated, slides them
// in. The work is split over two write holds, because measuring the texts waits for the graphics
// engine in between. No change is sent to peers from here.
asio::awaitable<AppResult<void>> toggle_display_names(AppState& state, std::optional<Diff> changed, bool enabled,
                                                      bool animate) {
    if (!enabled && !animate) co_return co_await remove_tags(state, changed, true);
    std::vector<std::pair<src::DevicesSource, Client>> cameras;
    {
        // Held from the flag through the collection: no edit comes between.
        auto studio = co_await state.studio_state->write();
        studio->settings.display_names = enabled;
        cameras = tagged_cameras(*studio, changed);
    }
    // Each camera's tag, by the name box it hangs from.
    std::vector<std::pair<std::string, std::pair<SourceGraph, NodeTransitions>>> tags;
    for (auto& [camera, client] : cameras) {
        // Composed before the next statement moves `camera` away.
        std::string name_box = "display_name_" + camera.client_id;
        auto made = co_await create_display_name_subgraph(state, std::move(camera), std::move(client), animate);
        if (!made) continue;  // that camera goes without a tag; the error was logged where it was made
        tags.emplace_back(std::move(name_box), std::move(*made));
    }
    SourceGraph merged;
    NodeTransitions slides;
    StudioStateDiff diff;
    {
        auto studio = co_await state.studio_state->write();
        for (auto& [name_box, made] : tags) {
            auto& [tag, moves] = made;
            // The lock was let go while the tags were made: another rebuild
            // (the command that added the camera, the listener taking the
            // shared studio in) may have hung this camera's tag meanwhile,
            // and a second one would be drawn over it.
            const bool built = tag.source_opt(name_box) != nullptr;
            // An empty tag is not skipped, since it stands for a camera that already carries one
            // and its slides are still wanted. A skipped tag loses its slides as well, because
            // they name nodes that will not be inserted. Looking in `merged` too catches two
            // cameras of one client in the same pass.
            if (built && (studio->graph.source_opt(name_box) || merged.source_opt(name_box))) continue;
            merged.extend(std::move(tag));
            slides.insert(slides.end(), std::make_move_iterator(moves.begin()), std::make_move_iterator(moves.end()));
        }
        // Has to be taken before `merged` is moved into the studio's graph.
        diff = StudioStateDiff::add(merged);
        (void)studio->graph.insert_subgraph(std::move(merged));
    }
    NodeTransitions first;
    std::vector<Source> no_sources;
    std::vector<Node> no_nodes;
    co_return co_await sync_resources(state, diff, std::move(no_sources), std::move(no_nodes), std::move(first),
                                      std::move(slides), EditOrigin::Other);
}

// Takes tags down and builds them again, for all clients if `changed` is empty as an optional. A
// `changed` that is present but names nobody ends the call at once, as does a studio with names
// switched off.
asio::awaitable<AppResult<void>> recreate_display_names(AppState& state, std::optional<Diff> changed) {
    if (changed) {
        // remove_tags looks only at the removed set and tagged_cameras only at added and updated,
        // so updated clients must be in both. With updated {A} and removed {B}, the tags of A and
        // B go and only A's is built again.
        changed->removed.insert(changed->updated.begin(), changed->updated.end());
        if (changed->added.empty() && changed->removed.empty() && changed->updated.empty()) co_return AppResult<void>{};
    }
    {
        // This read hold ends with its block, since remove_tags next asks for the write hold.
        auto studio = co_await state.studio_state->read();
        if (!studio->settings.display_names) co_return AppResult<void>{};
    }
    // Only the tags go: the setting stays on, since a rebuild running at the
    // same time (another participant's, the command that added a camera)
    // reads it to decide whether to build at all.
    auto removed = co_await remove_tags(state, changed, false);
    if (!removed) co_return removed;
    co_return co_await toggle_display_names(state, std::move(changed), true, true);
}

}  // namespace app::studio_edit::utils::display_names
