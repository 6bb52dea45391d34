#pragma once

// The commands that change how sources and overlays look: a text source's
// font, a shape's colour, a camera's virtual background, and the studio's
// theme. Each reads its arguments before anything happens (a malformed one
// is refused with the dispatcher's text), checks what peers would receive
// before the studio changes, and answers null (the theme: the studio
// settings) or the AppError object.
//
// They differ in when they publish. The font and the shape colour are
// stored, then the graphics engine rebuilds the source's texture, and only
// then are the change sent and the studio event emitted: a failed rebuild
// leaves the edit stored but unpublished. The virtual background is
// published under the edit's lock, and its image is loaded afterwards. The
// theme is stored, its overlays renewed, then published.
//
// Thread contract: coroutines on the app's runtime; no studio lock is held
// while an engine is awaited.

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/state/settings.hpp"

namespace app::commands::studio {

boost::asio::awaitable<Reply> set_text_font_query(Call& call);
boost::asio::awaitable<Reply> set_shape_color(Call& call);
boost::asio::awaitable<Reply> set_virtual_background(Call& call);
boost::asio::awaitable<Reply> set_theme(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice appearance_commands();

}  // namespace app::commands::studio

namespace app::studio_edit::utils {

// Stores the theme in the studio settings, then renews the overlays built
// from it: the audio avatars (and the engines' resources) when the primary
// colour, the corner radius or the border changed, then the display names
// when the primary colour or the font name changed. Nothing is published.
// The first failure is answered; the theme stays stored.
boost::asio::awaitable<shared_lib::AppResult<void>> sync_theme(const AppHandle& app, AppState& state,
                                                               shared_lib::studio::state::Theme theme);

}  // namespace app::studio_edit::utils
