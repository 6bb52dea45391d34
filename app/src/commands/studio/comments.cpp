/*
 * Puts a comment on air or takes it off, with `settings.active_comment_id` naming the one shown.
 * Showing inserts the comment's source, marks it active and tells the peers, then hides the
 * banners, removes the previous comment and publishes. Clearing goes through `remove_comment`,
 * which the banner command also uses when a banner takes the comment's place. The steps take
 * separate holds, so ids and graphs needed later are copied out of the state.
 */
#include "app/commands/studio/comments.hpp"

#include <array>
#include <chrono>

#include "app/app_state.hpp"
#include "app/studio_edit/engines.hpp"
#include "app/studio_edit/utils.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

namespace {

// What the page sends for a comment; key, size and creation time are not part of it and are added
// by `comment_source`.
struct AddCommentSourceArgs {
    std::string id;
    src::CommentAuthor author;
    std::optional<std::vector<src::CommentBadge>> badges;
    std::string comment_id;
    src::CommentType comment_type{};
    std::vector<src::CommentFragment> fragments;
    std::optional<bool> is_example_comment;
    src::DestinationPlatform platform{};
    std::optional<src::CommentSpecialEventDetails> special_event_details;
};

const json::RecordSpec<AddCommentSourceArgs>& json_record(std::type_identity<AddCommentSourceArgs>) {
    using R = AddCommentSourceArgs;
    static const json::RecordSpec<R> spec{
        "AddCommentSourceArgs",
        {json::field<&R::id>("id"), json::field<&R::author>("author"), json::field<&R::badges>("badges"),
         json::field<&R::comment_id>("commentId"), json::field<&R::comment_type>("commentType"),
         json::field<&R::fragments>("fragments"), json::field<&R::is_example_comment>("isExampleComment"),
         json::field<&R::platform>("platform"), json::field<&R::special_event_details>("specialEventDetails")}};
    return spec;
}

// The comment measures the whole frame, whatever its length: the page lays it out.
src::CommentSource comment_source(AddCommentSourceArgs args) {
    // The id comes from the caller while the key is new each time, so a comment shown twice keeps
    // its id but gets another key. The creation time is from the steady clock: it serves to
    // measure elapsed time and is not a time of day.
    return src::CommentSource{.id = std::move(args.id),
                              .key = shared_lib::utils::rand::random_id(),
                              .author = std::move(args.author),
                              .badges = std::move(args.badges),
                              .comment_id = std::move(args.comment_id),
                              .comment_type = args.comment_type,
                              .fragments = std::move(args.fragments),
                              .is_example_comment = args.is_example_comment,
                              .platform = args.platform,
                              .special_event_details = std::move(args.special_event_details),
                              .created_at = std::chrono::steady_clock::now(),
                              .width = 1920,
                              .height = 1080};
}

// The new comment goes in and becomes active before the old one leaves, so a failed insertion
// returns with the old one still on air.
asio::awaitable<Reply> show_comment(Call& call, AddCommentSourceArgs args) {
    auto& state = *call.state;
    const Source comment(comment_source(std::move(args)));
    const std::string comment_id = comment.id();
    std::optional<std::string> on_air;
    SourceGraph subgraph;
    {
        auto studio = co_await state.studio_state->read();
        // The pointer is good only under the hold, so the id is copied.
        if (const auto* active = studio->active_comment()) on_air = active->id;
        subgraph = SourceGraph::from(comment);
    }
    // A comment shown again under the id it is on air with replaces itself:
    // the source is swapped in place, and nothing is taken away afterwards.
    if (on_air == comment_id) on_air.reset();

    shared_lib::studio::state::NodeTransitions none;
    // A copy goes to the insertion, since the change for the peers needs the subgraph too. The
    // insertion itself does not send it, as its last flag is false.
    SourceGraph inserting = subgraph;
    auto inserted = co_await utils::insert_subgraph(std::move(none), state, std::move(inserting), true, false);
    if (!inserted) co_return Reply::error(inserted.error());
    {
        auto studio = co_await state.studio_state->write();
        // Set only after the insertion succeeded, so that the active id refers to a source that is
        // in the graph.
        studio->settings.active_comment_id = comment_id;
        send_change(state, studio,
                    StateChange(change::SetActiveComment{.comment = shared_lib::studio::state::SetActiveCommentPayload{
                                                             .id = comment_id, .subgraph = subgraph}}));
    }

    // The banners step aside for the comment here only: the peers keep theirs.
    shared_lib::studio::state::NodeTransitions hidden;
    SourceGraph removed;
    {
        auto studio = co_await state.studio_state->write();
        auto& graph = studio->graph;
        // The ids are collected first and the nodes edited in a second pass, so the graph is not
        // changed while it is being searched. Tickers do not match and stay visible.
        const auto banners = graph.node_ids_by([&](const shared_lib::studio::node::Node& node) {
            const auto* shown = graph.source_opt(node.source_id);
            const auto* banner = shown ? shown->as<src::BannerSource>() : nullptr;
            return banner && banner->banner_type == src::BannerType::Banner;
        });
        for (const auto& id : banners) {
            auto found = graph.node_mut(id);
            if (!found) continue;
            auto& node = **found;
            // The banner nodes are only made inactive and stay in the graph, unlike the previous
            // comment, which is removed.
            node.active = false;
            if (node.graphics) {
                // Progress goes back to zero so that the hide transition runs from its start. A
                // node without graphics becomes inactive with no transition.
                node.graphics->hide_transition.last_progress = 0.0f;
                hidden.emplace_back(node.id, node.graphics->hide_transition);
            }
        }
        // Done under the same hold as the hiding, so no reader sees the banners gone and the old
        // comment still there.
        if (on_air) removed = studio->remove_source_subgraph(*on_air).first;
    }
    // The engine gets the copied transitions after the write hold has ended.
    if (!hidden.empty()) engines::graphics_add_transitions(state, std::move(hidden));
    if (on_air) {
        shared_lib::studio::state::NodeTransitions no_moves;
        auto released =
            co_await utils::remove_graph_resources(std::move(no_moves), state, removed, utils::EditOrigin::Own);
        if (!released) co_return Reply::error(released.error());
    }
    co_await publish(call.app, state);
    co_return Reply::null();
}

}  // namespace

asio::awaitable<Reply> set_active_comment(Call& call) {
    auto args = call.arg_opt<AddCommentSourceArgs>("args");
    // Two layers: the outer one fails when the arguments cannot be read, the inner one is empty
    // when no comment was given, which means clearing.
    if (!args) co_return Reply::text(args.error());
    if (*args) co_return co_await show_comment(call, std::move(**args));

    auto& state = *call.state;
    // Having no comment on air counts as success, so the change below is sent in that case too.
    auto cleared = co_await utils::remove_comment(state);
    if (!cleared) co_return Reply::error(cleared.error());
    {
        // Taken away under its own hold: the change takes its place once the
        // studio is without the comment.
        auto studio = co_await state.studio_state->write();
        send_change(state, studio, StateChange(change::SetActiveComment{.comment = std::nullopt}));
        emit_studio_state(call.app, *std::move(studio).downgrade());
    }
    co_return Reply::null();
}

CommandSlice comments_commands() {
    static constexpr std::array kCommands{
        task("set_active_comment", &set_active_comment),
    };
    return kCommands;
}

}  // namespace app::commands::studio

namespace app::studio_edit::utils {

// Removes the comment under its own write hold and releases the resources after it. The caller
// must not hold the studio when it awaits this, and sends its own change afterwards.
boost::asio::awaitable<AppResult<void>> remove_comment(AppState& state) {
    std::optional<SourceGraph> removed;
    {
        auto studio = co_await state.studio_state->write();
        removed = studio->remove_comment();
    }
    // No comment was on air, so there is nothing to release.
    if (!removed) co_return AppResult<void>{};
    shared_lib::studio::state::NodeTransitions none;
    co_return co_await remove_graph_resources(std::move(none), state, *removed, EditOrigin::Own);
}

}  // namespace app::studio_edit::utils
