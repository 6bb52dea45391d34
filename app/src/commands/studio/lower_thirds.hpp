#pragma once

// The lower-thirds page after the scene on air changed: the banner, ticker
// and comment it shows follow the active scene.
//
// Thread contract: called with no studio lock held.

#include <boost/asio/awaitable.hpp>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/state/lower_third_props.hpp"

namespace app {
class AppState;
}

namespace app::commands::studio::lower_thirds {

// Whether the page would show the same with `a` as with `b`.
bool same(const shared_lib::studio::state::LowerThirdProps& a, const shared_lib::studio::state::LowerThirdProps& b);

// Awaited for the media stream manager: the page is handed `props` (or
// closed when they show nothing). Then, not awaited, the graphics engine
// makes or drops the page's texture on the main canvas.
boost::asio::awaitable<shared_lib::AppResult<void>> refresh(AppState& state,
                                                            shared_lib::studio::state::LowerThirdProps props);

}  // namespace app::commands::studio::lower_thirds
