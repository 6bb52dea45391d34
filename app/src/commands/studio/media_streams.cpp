/*
 * Edits browser and file sources and keeps the media stream manager in step with the studio graph.
 * An edit gets a fresh key, is made under the write hold, is applied to the running stream and
 * only then sent and published. The browser commands release the hold before they await the
 * manager and keep their place with a ticket, whereas the looping command holds on to the end.
 * Seeking differs from the rest: it moves the playing file without touching the graph, so nothing
 * is sent or published.
 */
#include "app/commands/studio/media_streams.hpp"

#include <array>

#include "app/app_state.hpp"
#include "app/commands/studio/commands.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/media_stream/builder/builder.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

namespace {

// Sends the change in the place its edit took, then publishes the studio
// as it is now.
asio::awaitable<Reply> send_and_publish(Call& call, ChangeTicket& ticket, StateChange sent) {
    // The ticket was reserved under the edit's hold, so the change keeps that place even if other
    // edits were made while the manager was awaited.
    std::move(ticket).send(std::move(sent));
    co_await publish(call.app, *call.state);
    co_return Reply::null();
}

}  // namespace

asio::awaitable<Reply> set_browser_url(Call& call) {
    auto args = read_args<std::string, std::string>(call, "id", "url");
    if (!args) co_return Reply::text(args.error());
    auto& [id, url] = *args;
    std::string key = random_id();
    // Any address is stored and handed on (the page host refuses what it may
    // not open); a script address is refused before it is stored, since it
    // would reach every participant with the next edit.
    if (auto valid = shared_lib::media_stream::builder::validate_stored_page_url(url); !valid) {
        co_return Reply::error(valid.error());
    }
    // Copies all three values, because the graph edit and the manager call below still need them.
    change::SetBrowserUrl kind{.id = id, .key = key, .url = url};
    auto built = build_change(std::move(kind));
    if (!built) co_return Reply::error(built.error());
    // Filled under the hold and used after it: the manager gets a copy of the source, not a
    // pointer into a graph that others may edit meanwhile.
    src::BrowserSource edited;
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await call.state->studio_state->write();
        auto browser = studio->graph.set_browser_url(id, key, url);
        if (!browser) co_return Reply::error(browser.error());
        edited = **browser;
        ticket.emplace(reserve_change(*call.state, studio));
    }
    // The last use of `url`, so it can be moved. A failure here is answered before the send, so
    // the other participants do not get an address that the local manager refused.
    auto applied = co_await call.state->media_stream_manager->set_browser_url(std::move(edited), std::move(url));
    if (!applied) co_return Reply::error(applied.error());
    co_return co_await send_and_publish(call, *ticket, std::move(*built));
}

asio::awaitable<Reply> set_browser_size(Call& call) {
    auto args = read_args<std::string, std::uint32_t, std::uint32_t>(call, "id", "width", "height");
    if (!args) co_return Reply::text(args.error());
    auto& [id, width, height] = *args;
    std::string key = random_id();
    // Width and height travel as unsigned 32-bit numbers and are passed on as given; the graph
    // edit below has the say over which sizes it takes.
    change::SetVideoDimensions kind{.id = id, .key = key, .width = width, .height = height};
    auto built = build_change(std::move(kind));
    if (!built) co_return Reply::error(built.error());
    src::BrowserSource edited;
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await call.state->studio_state->write();
        auto& graph = studio->graph;
        // Every check comes before the write: a size stored in a source of
        // another kind would be neither published nor sent.
        if (auto video = graph.video_source_mut(id); !video) co_return Reply::error(video.error());
        // The lookup needs no check of its own: `video_source_mut` has just found the same id
        // under the same hold. This test narrows a video source down to a browser.
        if (!(*graph.source(id))->as<src::BrowserSource>()) {
            co_return Reply::error(create_graph_error(ErrorCode::InvalidType, "Source is not a BrowserSource", id));
        }
        auto resized = graph.set_video_source_size(id, key, width, height);
        if (!resized) co_return Reply::error(resized.error());
        // The cast cannot give null here, since the kind was checked above and the hold has not
        // been released in between.
        edited = *resized->as<src::BrowserSource>();
        ticket.emplace(reserve_change(*call.state, studio));
    }
    auto applied = co_await call.state->media_stream_manager->set_browser_size(std::move(edited));
    if (!applied) co_return Reply::error(applied.error());
    co_return co_await send_and_publish(call, *ticket, std::move(*built));
}

asio::awaitable<Reply> set_file_looping(Call& call) {
    auto args = read_args<std::string, bool>(call, "id", "looping");
    if (!args) co_return Reply::text(args.error());
    auto& [id, looping] = *args;
    std::string key = random_id();
    change::SetFileLooping kind{.id = id, .key = key, .looping = looping};
    auto built = build_change(std::move(kind));
    if (!built) co_return Reply::error(built.error());
    // Held until the event is out, so that no edit comes between this one
    // and what it publishes; the media stream manager never takes this lock.
    auto studio = co_await call.state->studio_state->write();
    auto file = studio->graph.set_file_looping(id, key, looping);
    if (!file) co_return Reply::error(file.error());
    // A copy for the manager to keep for the length of its call, which is awaited while the studio
    // stays locked.
    src::FileSource edited = **file;
    auto applied = co_await call.state->media_stream_manager->set_file_looping(std::move(edited));
    if (!applied) co_return Reply::error(applied.error());
    // No ticket is needed: the write hold lasts through the send, so no other edit can get in
    // front of it.
    send_change(*call.state, studio, std::move(*built));
    emit_studio_state(call.app, *studio);
    co_return Reply::null();
}

asio::awaitable<Reply> seek_file(Call& call) {
    auto args = read_args<std::string, std::uint64_t>(call, "id", "positionMs");
    if (!args) co_return Reply::text(args.error());
    auto& [id, position_ms] = *args;
    // Stays empty when the id belongs to another kind of source. An unknown id is answered earlier
    // with the graph's own error, so the two cases can be told apart.
    std::optional<src::FileSource> file;
    {
        auto studio = co_await call.state->studio_state->read();
        auto source = studio->graph.source(id);
        if (!source) co_return Reply::error(source.error());
        if (const auto* found = (*source)->as<src::FileSource>()) file = *found;
    }
    if (!file) {
        co_return Reply::error(create_generic_error(ErrorCode::InvalidType, "Source is not a file source", id));
    }
    // Called after the read hold has ended, on a copy. The position is in milliseconds: 1500 seeks
    // to one and a half seconds.
    auto sought = co_await call.state->media_stream_manager->set_file_position(std::move(*file), position_ms);
    co_return sought ? Reply::null() : Reply::error(sought.error());
}

CommandSlice media_streams_commands() {
    // The names are what callers ask for, so changing one breaks them even though the code still
    // compiles.
    static constexpr std::array kCommands{
        task("set_browser_url", &set_browser_url),
        task("set_browser_size", &set_browser_size),
        task("set_file_looping", &set_file_looping),
        task("seek_file", &seek_file),
    };
    return kCommands;
}

}  // namespace app::commands::studio
