/*
 * Applies one change to the studio, refusing it before anything is written if it carries
 * non-finite numbers, breaks the text or image budgets, or touches media this participant owns.
 * CarriedSources finds the source records inside a change, and MediaClaims turns them into
 * questions about who would open or lose media. Once the checks pass, the Arms overload for the
 * kind moves the change's values into the studio, or into a copy for the kinds listed in kStaged.
 * The same walkers answer check_sender, which judges a change by who sent it, and
 * carried_source_ids. keep_held_media instead compares a whole graph with one held earlier and
 * repairs this participant's media in it.
 */
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "shared_lib/studio/source/budgets.hpp"
#include "shared_lib/studio/state/media_owner.hpp"
#include "shared_lib/studio/state/state_change.hpp"

namespace shared_lib::studio::state {

using errors::ErrorCode;
using errors::application::create_graph_error;
using graph::SourceGraph;
using source::Source;

namespace {

// ---- this participant's own media ---------------------------------------------------------

// Every source record a change carries (alone, in graphs, as a banner or a
// placeholder), handed to `each`; the first refusal ends the walk.
template <typename Each>
struct CarriedSources {
    // Held by reference, so the callable must outlive the walker. Each use here builds the walker
    // as a temporary around a local lambda and finishes the walk in the same statement.
    const Each& each;

    AppResult<void> operator()(const Source& s) const { return each(s); }
    // The key check covers both source maps before `each` sees a single record, so a misfiled
    // graph is refused without any of its sources having been counted or claimed.
    AppResult<void> operator()(const SourceGraph& g) const {
        // A graph keeps each source under its key and every other walk goes
        // by the source's id: a source filed under another key would be two
        // records to the graph and one to these checks (an image counted
        // once against the budget and kept twice).
        for (const auto* map : {&g.sources, &g.dynamic_sources})
            for (const auto& [key, s] : *map)
                if (key != s.id())
                    return std::unexpected(create_graph_error(
                        ErrorCode::Error, fmt::format("A source filed as {} carries the id {}", key, s.id()), key));
        // The lambda hands nothing back to for_each_source, so it cannot stop the walk. After a
        // refusal the remaining sources are passed over and the first error is the one returned.
        AppResult<void> result;
        g.for_each_source([&](const Source& s) {
            if (result) result = each(s);
        });
        return result;
    }
    AppResult<void> operator()(const source::BannerSource& b) const {
        // An added banner takes the place of the graph source with its id.
        return each(Source(b));
    }
    // The rest of a placeholder entry (node id and keys) holds no source and needs no look.
    AppResult<void> operator()(const NewPlaceholder& p) const { return each(p.source); }
    AppResult<void> operator()(const SetActiveCommentPayload& p) const { return (*this)(p.subgraph); }
    // An absent value carries nothing and passes. A present one goes back through the overload
    // set, so an optional graph or an optional banner gets the same checks as a plain one.
    template <typename T>
    AppResult<void> operator()(const std::optional<T>& v) const {
        return v ? (*this)(*v) : AppResult<void>{};
    }
    // Elements are checked in order, and the first refusal leaves the later ones unvisited.
    template <typename T>
    AppResult<void> operator()(const std::vector<T>& v) const {
        for (const auto& e : v)
            if (auto ok = (*this)(e); !ok) return ok;
        return {};
    }
    // Catches the field types that none of the overloads above match, such as strings, numbers and
    // flags. A new field type that holds sources needs its own overload: it would still compile
    // without one, but land here and be passed over by every check built on this walker.
    template <typename T>
    AppResult<void> operator()(const T&) const {
        return {};
    }

    // Entry point for a whole change. It visits the kind's fields through for_each_field, ignores
    // the two strings given with each, and lets the field's type pick the overload. A field added
    // to a kind is therefore covered as soon as for_each_field reports it.
    template <typename Kind>
    AppResult<void> in(const Kind& kind) const {
        AppResult<void> result;
        change::for_each_field(kind, [&](std::string_view, std::string_view, const auto& v) {
            if (result) result = (*this)(v);
        });
        return result;
    }
};

// ---- what a change makes every participant hold ------------------------------------------

// A text beyond its caps, or images whose decoded pixels would take the
// studio past its budget (counted at the size each is kept at, from the
// sizes the change declares; the engine counts what it really decodes).
template <typename Kind>
AppResult<void> check_budgets(const StudioState& studio, const Kind& kind) {
    // Keyed by id, so an image that a change carries in two places is counted once, at the size of
    // the record seen last.
    std::unordered_map<std::string, std::uint64_t> images;
    // Does two jobs in one walk: a text is judged on the spot, while an image is only noted,
    // because its cost can be judged only together with the rest of the studio.
    const auto each = [&](const Source& s) -> AppResult<void> {
        if (const auto* text = s.as<source::TextSource>())
            return source::check_text_caps(text->text, text->font_size, text->id);
        if (const auto* image = s.as<source::ImageSource>())
            images[image->id] = source::kept_image_bytes(image->width, image->height);
        return {};
    };
    // This must come before the total below, since the walk is what fills `images`.
    if (auto ok = CarriedSources<decltype(each)>{each}.in(kind); !ok) return ok;
    // These three kinds carry a bare text or font size rather than a source record, so the walk
    // above finds nothing in them. Each passes the half it changes and fills the other with 0.0f
    // or an empty text. SetTextNodeScale reports its error under the node's id, the other two
    // under the source's.
    if constexpr (std::is_same_v<Kind, change::SetTextText>) {
        if (auto ok = source::check_text_caps(kind.text, 0.0f, kind.id); !ok) return ok;
    } else if constexpr (std::is_same_v<Kind, change::SetTextFontSize>) {
        if (auto ok = source::check_text_caps({}, kind.font_size, kind.id); !ok) return ok;
    } else if constexpr (std::is_same_v<Kind, change::SetTextNodeScale>) {
        if (auto ok = source::check_text_caps({}, kind.font_size, kind.node_id); !ok) return ok;
    }
    // A change without images is not measured, so a studio already at its budget still accepts
    // moves, renames and other edits.
    if (images.empty()) return {};
    std::uint64_t total = 0;
    for (const auto& [id, bytes] : images) total += bytes;
    // Adds the images the change leaves alone. One whose id is in the change is skipped, because
    // the incoming record will take its place. With A stored at 40 MiB and B at 30 MiB, a change
    // carrying A at 10 MiB totals 10 + 30 = 40 MiB, not 80.
    studio.graph.for_each_source([&](const Source& s) {
        const auto* image = s.as<source::ImageSource>();
        if (image && !images.contains(image->id)) total += source::kept_image_bytes(image->width, image->height);
    });
    // A total exactly equal to the budget is accepted.
    if (total <= source::kImageBudgetBytes) return {};
    // The shift by 20 divides by 1048576 and rounds down, so a total of 104857601 bytes prints as
    // 100 MiB and a slight overshoot can show the same number on both sides. The error is filed
    // under one image of the change; the map is unordered, so which one is not fixed.
    return std::unexpected(
        create_graph_error(ErrorCode::Error,
                           fmt::format("The studio's images would take {} MiB once decoded, more than its {} MiB",
                                       total >> 20, source::kImageBudgetBytes >> 20),
                           images.begin()->first));
}

// Every media source a change would put in the studio, take from its owner
// or point at something else to open, handed to `claim` with the participant
// whose pipelines would open it (or lose it); the first refusal ends the walk.
template <typename Claim>
struct MediaClaims {
    // Must be the studio as it stands before the change: every claim comes from comparing the
    // stored record with what would replace it.
    const StudioState& studio;
    const Claim& claim;

    // Compares an incoming record with the stored one of the same id and raises up to two claims.
    // A new camera of X claims X. A camera of Y put over one of X claims Y, who would open it, and
    // then X, who would lose it. A record that keeps both the owner and what it opens claims
    // nobody.
    AppResult<void> record(const Source& incoming) const {
        const Source* stored = studio.graph.source_opt(incoming.id());
        // A null owner means the source is nobody's media; such a record can still cost the stored
        // record's owner something, which the second test below covers.
        const std::string* owner = media_owner(incoming);
        const std::string* was = stored ? media_owner(*stored) : nullptr;
        // The incoming owner is claimed unless the stored record already has that owner and opens
        // the same thing, so edits to other properties of one's media pass without a claim.
        if (owner && !(was && *was == *owner && opens_same(*stored, incoming)))
            if (auto ok = claim(*owner, incoming.id()); !ok) return ok;
        // The former owner is claimed when the new record has a different owner or none. When the
        // owner stays the same, the test above has already dealt with it, so nobody is asked twice
        // for one record.
        if (was && !(owner && *owner == *was)) return claim(*was, incoming.id());
        return {};
    }

    // A setter claims the source when the stored record, edited as the
    // setter would, opens something else.
    template <typename Edit>
    AppResult<void> edited(const std::string& id, Edit edit) const {
        // An unknown id, or a source that is nobody's media, raises no claim and passes here; the
        // setter that runs later decides what a missing id means.
        const Source* stored = studio.graph.source_opt(id);
        const std::string* owner = stored ? media_owner(*stored) : nullptr;
        if (!owner) return {};
        // The edit is tried on a copy, so the stored record stays as it was whatever the claim
        // decides.
        Source after = *stored;
        edit(after);
        return opens_same(*stored, after) ? AppResult<void>{} : claim(*owner, id);
    }

    template <typename Kind>
    AppResult<void> of(const Kind& kind) const {
        // The three setters named here change what a source opens without carrying a source
        // record, so CarriedSources would find nothing in them. Each is replayed on a copy through
        // `edited`. Any new setter that changes what a source opens needs a branch of its own, as
        // the last branch looks only at whole records.
        if constexpr (std::is_same_v<Kind, change::SetBrowserUrl>) {
            return edited(kind.id, [&](Source& s) {
                if (auto* page = s.as<source::BrowserSource>()) page->url = kind.url;
            });
        } else if constexpr (std::is_same_v<Kind, change::SetAudioDevice>) {
            return edited(kind.id, [&](Source& s) {
                // Visits whichever record type the source holds. The `requires` test picks, at
                // compile time, the types whose audio has a device_name; for the others, and where
                // audio is unset, the copy stays unchanged.
                std::visit(
                    [&](auto& r) {
                        if constexpr (requires { r.audio->device_name; })
                            if (r.audio) r.audio->device_name = kind.device_name;
                    },
                    s.variant());
            });
        } else if constexpr (std::is_same_v<Kind, change::SetVirtualBackground>) {
            // Taking a picture away, or blurring, opens nothing.
            const auto& data = kind.virtual_background_data;
            if (!data || !std::holds_alternative<source::VirtualBackgroundImage>(*data)) return {};
            // Only a camera record takes the picture. On any other kind the copy stays as it was.
            return edited(kind.source_id, [&](Source& s) {
                if (auto* camera = s.as<source::DevicesSource>()) camera->virtual_background = data;
            });
        } else {
            // Every other kind is judged by the source records it carries, each compared with the
            // stored one of its id.
            const auto each = [&](const Source& s) { return record(s); };
            return CarriedSources<decltype(each)>{each}.in(kind);
        }
    }
};

// Lets the compiler deduce the claim's type, so callers can pass a lambda without naming it.
template <typename Kind, typename Claim>
AppResult<void> check_claims(const StudioState& studio, const Kind& kind, const Claim& claim) {
    return MediaClaims<Claim>{studio, claim}.of(kind);
}

// Looks at camera and screen records alone. Any other kind gives false, even if it is somebody's
// media.
bool owned_media(const Source& s, std::string_view local_client_id) {
    if (const auto* d = s.as<source::DevicesSource>()) return d->client_id == local_client_id;
    if (const auto* d = s.as<source::ScreenSource>()) return d->client_id == local_client_id;
    return false;
}

// A peer gives this participant's pipelines nothing to open: a page, device,
// file, screen or picture named elsewhere would put on air (or fetch from
// this machine's network) what the peer chose. Nor may it put another record
// in place of this participant's camera or screen share, though it may edit
// their properties: the local capture is the truth.
template <typename Kind>
AppResult<void> check_peer_change(const StudioState& studio, const Kind& kind, std::string_view local) {
    // With no local participant named there is nobody's media to protect, so both checks below are
    // skipped.
    if (local.empty()) return {};
    // Refuses as soon as a claim names this participant, whether it would have to open the media
    // or would lose it. Claims on other participants pass, since their media is not opened here.
    const auto mine = [&](const std::string& owner, const std::string& id) -> AppResult<void> {
        if (owner != local) return {};
        return std::unexpected(create_graph_error(ErrorCode::Error, "Refusing media for this participant to open", id));
    };
    if (auto ok = check_claims(studio, kind, mine); !ok) return ok;
    // Stricter than the claims above: a record that opens the same camera but differs in some
    // other property raises no claim, yet is refused here when it comes as a whole record.
    // Property setters carry no record, so they do not reach this test.
    const auto replaced = [&](const Source& incoming) -> AppResult<void> {
        const Source* stored = studio.graph.source_opt(incoming.id());
        if (!stored || !owned_media(*stored, local)) return {};
        // An exact repeat of the stored record is let through, so a graph that merely includes
        // this participant's camera unchanged is accepted. Sameness is judged on the printed debug
        // form, so a field counts only if the record's debug_form writes it.
        if (stored->kind() == incoming.kind() && stored->debug_form().compact() == incoming.debug_form().compact())
            return {};
        return std::unexpected(create_graph_error(
            ErrorCode::Error, "Refusing to replace this participant's own camera or screen source", incoming.id()));
    };
    return CarriedSources<decltype(replaced)>{replaced}.in(kind);
}

// ---- cycles --------------------------------------------------------------------------------

// Whether some source contains itself through the nodes that place sources in
// parents (both node maps).
bool has_cycle(const SourceGraph& g) {
    // Maps each parent source to the sources its nodes place in it. The views point into the
    // graph's own strings, so the graph must not change while they are in use.
    std::unordered_map<std::string_view, std::vector<std::string_view>> children;
    g.for_each_node_entry(
        [&](const std::string&, const node::Node& n) { children[n.parent_source_id].push_back(n.source_id); });
    // Open marks a source on the path now being followed, Done one whose whole subtree has been
    // explored. A source with no mark has not been reached yet.
    enum class Mark : std::uint8_t { Open, Done };
    std::unordered_map<std::string_view, Mark> marks;
    // One step of the path: a source and the index of its next child to follow. Keeping the path
    // in a vector means deep nesting does not use up the call stack.
    struct Frame {
        std::string_view source;
        std::size_t next = 0;
    };
    // Every parent serves as a starting point, since the graph may have parts that do not connect.
    // Roots reached from an earlier start are skipped, so each source is explored once.
    for (const auto& [root, unused] : children) {
        if (marks.contains(root)) continue;
        std::vector<Frame> stack{{root}};
        marks[root] = Mark::Open;
        while (!stack.empty()) {
            Frame& top = stack.back();
            auto it = children.find(top.source);
            // A source that places nothing, or whose children have all been followed, is finished.
            // Marking it Done here lets a later path reach it again without that counting as a
            // cycle.
            if (it == children.end() || top.next == it->second.size()) {
                marks[top.source] = Mark::Done;
                stack.pop_back();
                continue;
            }
            // The index moves on before the push, because push_back may move the stack's storage
            // and leave `top` dangling; `top` is not touched after that.
            const std::string_view child = it->second[top.next++];
            auto mark = marks.find(child);
            if (mark == marks.end()) {
                marks[child] = Mark::Open;
                stack.push_back({child});
            } else if (mark->second == Mark::Open) {
                // Reaching an Open source means the path has come back to itself: with A holding B
                // and B holding A, the walk opens A, then B, and finds A still open. If A holds B
                // and C and both hold D, D is already Done the second time, which is sharing and
                // not a cycle.
                return true;
            }
        }
    }
    return false;
}

// Kinds that write several parts of the studio or add structure: applied to
// a copy that replaces the studio only when every step succeeded and the
// graph stayed acyclic.
template <typename Kind>
inline constexpr bool kStaged =
    std::is_same_v<Kind, change::AddSubgraph> || std::is_same_v<Kind, change::SetActiveBanner> ||
    std::is_same_v<Kind, change::SetActiveComment> || std::is_same_v<Kind, change::SwitchNodeDevice> ||
    std::is_same_v<Kind, change::JoinGuest> || std::is_same_v<Kind, change::SetTextNodeScale> ||
    std::is_same_v<Kind, change::UpdateFileSourcesPlaybackState> || std::is_same_v<Kind, change::AssignSource> ||
    std::is_same_v<Kind, change::AssignSourceToNewPlaceholder> || std::is_same_v<Kind, change::UnassignSource>;

// ---- the arms --------------------------------------------------------------------------------
// One per kind; what an operation hands back besides an error is dropped.

template <typename T>
AppResult<void> drop_value(AppResult<T> r) {
    // The error is moved across unchanged; only a successful result loses its value.
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Holds the studio by reference, which is the live one or a staged copy as apply_change chooses.
// The overloads take the change as an rvalue and may move its strings out, so each change can be
// applied once. std::visit needs an overload for every kind, so a kind without an arm does not
// compile.
struct Arms {
    StudioState& s;
    std::string_view local;
    SourceGraph& g() { return s.graph; }

    AppResult<void> operator()(change::AddBanner&& c) {
        // The studio's banner list gets a copy first and the graph gets the original afterwards.
        // In the other order the list would receive a moved-from banner.
        s.upsert_banner(c.banner);
        g().update_source_opt(Source(std::move(c.banner)));
        return {};
    }
    AppResult<void> operator()(change::AddClient&& c) {
        s.upsert_client(std::move(c.client));
        return {};
    }
    AppResult<void> operator()(change::RenameClient&& c) {
        return s.rename_client(c.id, std::move(c.key), std::move(c.name), std::move(c.headline));
    }
    AppResult<void> operator()(change::SetClientAvatar&& c) {
        return s.set_client_avatar(c.id, std::move(c.key), std::move(c.url));
    }
    AppResult<void> operator()(change::AddSubgraph&& c) {
        // The subgraph goes in before the layout is set, since the layout may name a source that
        // the subgraph brings.
        s.insert_subgraph(std::move(c.subgraph));
        if (!c.layout) return {};
        return drop_value(g().set_layout(c.layout->id, std::move(c.layout->key), c.layout->layout_name));
    }
    AppResult<void> operator()(change::SetNodeSortOrder&& c) {
        auto n = g().node_mut(c.id);
        if (!n) return std::unexpected(std::move(n.error()));
        (*n)->sort_order = c.sort_order;
        return {};
    }
    AppResult<void> operator()(change::RebalanceNodeSortOrder&& c) {
        g().rebalance_node_sort_order(c.parent_source_id);
        return {};
    }
    AppResult<void> operator()(change::SetSceneSortOrder&& c) { return g().set_scene_sort_order(c.id, c.sort_order); }
    AppResult<void> operator()(change::RebalanceSceneSortOrder&&) {
        g().rebalance_scene_sort_order();
        return {};
    }
    AppResult<void> operator()(change::SetBannerSortOrder&& c) { return s.set_banner_sort_order(c.id, c.sort_order); }
    AppResult<void> operator()(change::RebalanceBannerSortOrder&&) {
        s.rebalance_banner_sort_order();
        return {};
    }
    AppResult<void> operator()(change::RemoveBanner&& c) {
        // The banner's part of the graph goes only when the banner list reports that it removed
        // something, so an unknown id leaves the graph alone.
        if (s.remove_banner(c.id)) s.remove_source_subgraph(c.id);
        return {};
    }
    AppResult<void> operator()(change::RemoveClient&& c) {
        s.remove_client(c.id);
        return {};
    }
    AppResult<void> operator()(change::RemoveNode&& c) {
        s.remove_node_subgraph(c.id);
        return {};
    }
    // The sender of a removal was checked as the remover there: the owner
    // may take its own media away while connected. Taken to be the owner
    // here, unless the media is this participant's, which no one else may
    // remove while it is connected.
    AppResult<void> operator()(change::RemoveSource&& c) {
        // With local "a", media of "b" is removed in b's name, while media of "a" is removed in
        // nobody's name. If local is empty, the owner's name is used whoever it is. Media without
        // an owner, or an id that is not found, keeps the local id as the remover.
        const Source* found = s.graph.source_opt(c.id);
        const std::string* owner = found ? media_owner(*found) : nullptr;
        std::string_view remover = local;
        if (owner) remover = !local.empty() && *owner == local ? std::string_view{} : std::string_view(*owner);
        return drop_value(s.remove_source(c.id, remover));
    }
    AppResult<void> operator()(change::SetActiveSceneId&& c) { return drop_value(s.select_scene(std::move(c.id))); }
    AppResult<void> operator()(change::SetBrowserUrl&& c) {
        return drop_value(g().set_browser_url(c.id, std::move(c.key), std::move(c.url)));
    }
    AppResult<void> operator()(change::SetFileLooping&& c) {
        return drop_value(g().set_file_looping(c.id, std::move(c.key), c.looping));
    }
    AppResult<void> operator()(change::SetFilePlaybackState&& c) {
        return drop_value(g().set_file_playback_state(c.id, std::move(c.key), c.playback_state));
    }
    AppResult<void> operator()(change::SetFileRestartWhenShown&& c) {
        return drop_value(g().set_file_restart_when_shown(c.id, std::move(c.key), c.restart_when_shown));
    }
    AppResult<void> operator()(change::SetFileHideWhenDone&& c) {
        return drop_value(g().set_file_hide_when_done(c.id, std::move(c.key), c.hide_when_done));
    }
    AppResult<void> operator()(change::UpdateFileSourcesPlaybackState&& c) {
        return s.update_file_sources_playback_state(c.sources, c.playback_state, c.hidden_nodes);
    }
    AppResult<void> operator()(change::SetAudioMute&& c) {
        return g().set_audio_mute(c.id, std::move(c.key), c.mute, std::move(c.muted_by_client_id));
    }
    AppResult<void> operator()(change::SetVideoMute&& c) {
        return g().set_video_mute(c.id, std::move(c.key), c.mute, std::move(c.muted_by_client_id));
    }
    AppResult<void> operator()(change::SetAudioVolume&& c) {
        return g().set_audio_volume(c.id, std::move(c.key), c.volume);
    }
    AppResult<void> operator()(change::SetAudioEchoCancellation&& c) {
        return g().set_audio_echo_cancellation(c.id, std::move(c.key), c.echo_cancellation);
    }
    AppResult<void> operator()(change::SetAudioNoiseSuppression&& c) {
        return g().set_audio_noise_suppression(c.id, std::move(c.key), c.noise_suppression);
    }
    AppResult<void> operator()(change::SetAudioAutoGainControl&& c) {
        return g().set_audio_auto_gain_control(c.id, std::move(c.key), c.auto_gain_control);
    }
    AppResult<void> operator()(change::SetAudioSourceMixers&& c) {
        return g().set_audio_source_mixer(c.id, std::move(c.key), std::move(c.mixers));
    }
    AppResult<void> operator()(change::SetCameraResolution&& c) {
        return g().set_camera_resolution(c.id, std::move(c.key), c.width, c.height);
    }
    AppResult<void> operator()(change::SetVideoDimensions&& c) {
        return drop_value(g().set_video_source_size(c.id, std::move(c.key), c.width, c.height));
    }
    AppResult<void> operator()(change::SetLayout&& c) {
        return drop_value(s.set_layout(c.source_id, std::move(c.key), c.layout_name));
    }
    AppResult<void> operator()(change::SetNodeActive&& c) {
        return drop_value(s.set_node_active(c.id, std::move(c.key), c.active));
    }
    AppResult<void> operator()(change::SetNodeAlpha&& c) { return g().set_node_alpha(c.id, std::move(c.key), c.alpha); }
    AppResult<void> operator()(change::SetNodeLockAspectRatio&& c) {
        return g().set_node_lock_aspect_ratio(c.id, std::move(c.key), c.lock_aspect_ratio);
    }
    AppResult<void> operator()(change::SetNodeCornerRadius&& c) {
        return g().set_node_corner_radius(c.id, std::move(c.key), std::move(c.corner_radius));
    }
    AppResult<void> operator()(change::SetNodeBorder&& c) {
        return g().set_node_border(c.id, std::move(c.key), std::move(c.border));
    }
    AppResult<void> operator()(change::SetNodeCrop&& c) {
        return g().set_node_crop(c.id, std::move(c.key), std::move(c.crop));
    }
    AppResult<void> operator()(change::SetNodeEffects&& c) {
        return drop_value(g().set_node_effects(c.id, std::move(c.key), std::move(c.effects)));
    }
    AppResult<void> operator()(change::SetNodeName&& c) {
        return g().set_node_name(c.id, std::move(c.key), std::move(c.name));
    }
    AppResult<void> operator()(change::SetSourceName&& c) {
        return g().set_source_name(c.id, std::move(c.key), std::move(c.name));
    }
    AppResult<void> operator()(change::SetNodeTransform&& c) {
        return g().set_node_transform(c.id, std::move(c.key), c.x, c.y, c.scale_x, c.scale_y, c.rotation);
    }
    AppResult<void> operator()(change::SetSourcesError&& c) {
        s.set_sources_error(c.error, c.sources);
        return {};
    }
    AppResult<void> operator()(change::SetSceneTransition&& c) {
        s.settings.scene_transition = c.scene_transition;
        return {};
    }
    AppResult<void> operator()(change::SetLayoutSettings&& c) {
        s.settings.layouts = std::move(c.layouts);
        return {};
    }
    AppResult<void> operator()(change::SetTextNodeScale&& c) {
        // The key is copied here because the node position below still needs it, so source and
        // node end up with the same key. If the second step fails, the resized text is dropped
        // with the staged copy.
        if (auto ok = g().set_text_font_size(c.source_id, c.key, c.font_size, c.width, c.height); !ok) return ok;
        return g().set_node_position(c.node_id, std::move(c.key), c.x, c.y);
    }
    AppResult<void> operator()(change::SetTextFontColor&& c) {
        return g().set_text_font_color(c.id, std::move(c.key), c.font_color);
    }
    AppResult<void> operator()(change::SetTextFontSize&& c) {
        return g().set_text_font_size(c.id, std::move(c.key), c.font_size, c.width, c.height);
    }
    AppResult<void> operator()(change::SetTextText&& c) {
        return g().set_text_text(c.id, std::move(c.key), std::move(c.text), c.width, c.height);
    }
    AppResult<void> operator()(change::SetTextFontQuery&& c) {
        return g().set_text_font_query(c.id, std::move(c.key), std::move(c.font_query), c.width, c.height);
    }
    AppResult<void> operator()(change::SetShapeColor&& c) {
        return g().set_shape_color(c.id, std::move(c.key), c.color);
    }
    AppResult<void> operator()(change::SetShapeType&& c) {
        return g().set_shape_type(c.id, std::move(c.key), c.shape_type);
    }
    AppResult<void> operator()(change::SetActiveBanner&& c) {
        s.set_active_banner(c.banner_type, c.scene_id, std::move(c.subgraph));
        return {};
    }
    AppResult<void> operator()(change::SetActiveComment&& c) {
        s.set_active_comment(std::move(c.comment));
        return {};
    }
    AppResult<void> operator()(change::SetTheme&& c) {
        s.settings.theme = std::move(c.theme);
        return {};
    }
    AppResult<void> operator()(change::SetDisplayNames&& c) {
        s.settings.display_names = c.display_names;
        return {};
    }
    AppResult<void> operator()(change::SetDisplayNameHeadlines&& c) {
        s.settings.display_name_headlines = c.display_name_headlines;
        return {};
    }
    AppResult<void> operator()(change::SetVirtualBackground&& c) {
        // Takes the key before the id, the reverse of the other keyed setters used here.
        return g().set_virtual_background(std::move(c.key), c.source_id, std::move(c.virtual_background_data));
    }
    AppResult<void> operator()(change::SetAudioDevice&& c) {
        return drop_value(
            g().set_audio_device(c.id, std::move(c.key), std::move(c.device_name), c.sample_rate, c.channels));
    }
    AppResult<void> operator()(change::SwitchNodeDevice&& c) {
        // Sources go in before nodes, so that by the time a node is stored, the replacement source
        // and those of the subgraph are already in the graph.
        if (c.new_source) g().upsert_source(std::move(*c.new_source));
        for (auto& src : c.updated_subgraph.drain_sources()) g().upsert_source(std::move(src));
        for (auto& n : c.updated_subgraph.drain_nodes()) g().upsert_node(std::move(n));
        return {};
    }
    AppResult<void> operator()(change::JoinGuest&& c) {
        g().join_guest(std::move(c.source), std::move(c.placeholders));
        return {};
    }
    AppResult<void> operator()(change::AssignSource&& c) {
        return drop_value(s.assign_source(c.prev_source_id, c.next_source_id, c.swap, c.scene_id));
    }
    AppResult<void> operator()(change::AssignSourceToNewPlaceholder&& c) {
        return drop_value(s.assign_source_to_new_placeholder(c.prev_source_id, std::move(c.placeholder), c.scene_id));
    }
    AppResult<void> operator()(change::UnassignSource&& c) {
        return drop_value(s.unassign_source(c.id, c.scene_id, std::move(c.placeholders)));
    }
    AppResult<void> operator()(change::UpdateSource&& c) {
        g().update_source_opt(std::move(c.source));
        return {};
    }
    AppResult<void> operator()(change::SetScreenShowCursor&& c) {
        return g().set_screen_show_cursor(c.id, std::move(c.key), c.show_cursor);
    }
    AppResult<void> operator()(change::SetScreenEnableAudio&& c) {
        return g().set_screen_enable_audio(c.id, std::move(c.key), c.enable_audio);
    }
};

}  // namespace

// Takes the change by value because the arms move its contents away. Non-finite numbers are
// refused first, so the later checks and arms compute with finite values only. An error from any
// of the checks leaves the studio as it was.
AppResult<void> StudioState::apply_change(StateChange change, std::string_view local_client_id) {
    if (auto ok = change.check_finite(); !ok) return ok;
    return std::visit(
        [&](auto& kind) -> AppResult<void> {
            using Kind = std::decay_t<decltype(kind)>;
            // Both checks read the change whole, so they must run before the arm, which empties it
            // by moving.
            if (auto ok = check_budgets(*this, kind); !ok) return ok;
            if (auto ok = check_peer_change(*this, kind, local_client_id); !ok) return ok;
            // Staging copies the entire studio, which is why only the kinds that need it pay for
            // it. An arm that fails, or a graph that turns out cyclic, returns before the copy is
            // moved over the live studio.
            if constexpr (kStaged<Kind>) {
                // Taken before the arm moves the change's strings away.
                const auto target = change.target_id();
                StudioState staged = *this;
                if (auto ok = Arms{staged, local_client_id}(std::move(kind)); !ok) return ok;
                // Searches the whole staged graph and not just the added part, since a new node
                // can close a loop through nodes that were already there.
                if (has_cycle(staged.graph))
                    return std::unexpected(create_graph_error(
                        ErrorCode::Error,
                        fmt::format("{} would make the studio graph cyclic", kStateChangeNames[change.index()]),
                        target));
                *this = std::move(staged);
                return {};
            } else {
                // These arms write to the live studio directly, without a copy to discard and
                // without a cycle check, so whatever an arm wrote before failing would stay.
                return Arms{*this, local_client_id}(std::move(kind));
            }
        },
        change.value);
}

// The sender's side of the ownership rule: every claim must name the sender. If "b" replaces a's
// camera with one of its own, the claim on "b" passes and the claim on "a" refuses the change.
// Nothing is modified.
AppResult<void> StudioState::check_sender(const StateChange& change, std::string_view sender) const {
    const auto others = [&](const std::string& owner, const std::string& id) -> AppResult<void> {
        if (owner == sender) return {};
        return std::unexpected(
            create_graph_error(ErrorCode::Error, "Refusing a change to another participant's media", id));
    };
    return std::visit([&](const auto& kind) { return check_claims(*this, kind, others); }, change.value);
}

// Corrects this graph wherever media of the local participant differs from `held`, and returns the
// ids it would not accept, including those it then removed. `restored`, if given, receives just
// the ids that stayed in the graph with a corrected record.
std::vector<std::string> StudioState::keep_held_media(const SourceGraph& held, std::string_view local_client_id,
                                                      const std::function<bool(const Source&)>& made_before,
                                                      const std::function<bool(Source&)>& put_back,
                                                      std::vector<std::string>* restored) {
    std::vector<std::string> refused;
    if (local_client_id.empty()) return refused;
    // Gives the held record only if it is this participant's media. An id held under another
    // owner, or not held at all, gives null and is treated as new.
    const auto held_as_mine = [&](std::string_view id) -> const Source* {
        const Source* kept = held.source_opt(id);
        const std::string* owner = kept ? media_owner(*kept) : nullptr;
        return owner && *owner == local_client_id ? kept : nullptr;
    };
    // Only collects ids. The repairs wait until the walk is over, because they replace and remove
    // the very records being walked.
    graph.for_each_source([&](const Source& s) {
        const std::string* owner = media_owner(s);
        if (!owner || *owner != local_client_id) return;
        const Source* kept = held_as_mine(s.id());
        // Media that was held is refused when it now opens something else. Media that was not held
        // is refused unless made_before vouches for it; without that callback, all of it is
        // refused.
        if (kept ? !opens_same(*kept, s) : !(made_before && made_before(s))) refused.push_back(s.id());
    });
    for (const auto& id : refused) {
        // A held record overwrites the refused one. Without one, put_back may rewrite the record
        // in place and returns true to keep it.
        if (const Source* kept = held_as_mine(id)) {
            **graph.source_mut(id) = *kept;
        } else if (!put_back || !put_back(**graph.source_mut(id))) {
            // With neither a held record nor a successful put_back, the source goes together with
            // its subgraph, and `continue` keeps its id out of `restored`.
            graph.remove_source_subgraph(id, guest_ids());
            continue;
        }
        if (restored) restored->push_back(id);
    }
    return refused;
}

// Reuses the walk of the checks with a callback that only records ids and never refuses. A source
// carried in two places is listed twice.
std::vector<std::string> StateChange::carried_source_ids() const {
    std::vector<std::string> ids;
    const auto each = [&](const Source& s) -> AppResult<void> {
        ids.push_back(s.id());
        return {};
    };
    std::visit([&](const auto& kind) { (void)CarriedSources<decltype(each)>{each}.in(kind); }, value);
    return ids;
}

}  // namespace shared_lib::studio::state
