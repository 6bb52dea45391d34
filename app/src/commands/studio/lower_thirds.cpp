#include "commands/studio/lower_thirds.hpp"

#include "app/app_state.hpp"
#include "app/studio_edit/engines.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"

namespace app::commands::studio::lower_thirds {

using studio_edit::engines::Client;
using studio_edit::engines::Node;
using studio_edit::engines::Source;

bool same(const shared_lib::studio::state::LowerThirdProps& a, const shared_lib::studio::state::LowerThirdProps& b) {
    // What the page is handed is their JSON form.
    auto first = shared_lib::json::to_text(a);
    auto second = shared_lib::json::to_text(b);
    return first && second && *first == *second;
}

boost::asio::awaitable<shared_lib::AppResult<void>> refresh(AppState& state,
                                                            shared_lib::studio::state::LowerThirdProps props) {
    auto page = co_await state.media_stream_manager->sync_lower_third_resources(props);
    if (!page) co_return page;
    // Nothing changed but the page: the graphics engine's synchronisation
    // with empty lists only brings the lower third in line.
    studio_edit::engines::SyncLists lists;
    lists.lower_thirds = std::move(props);
    lists.sources = std::make_shared<const std::vector<Source>>();
    lists.nodes = std::make_shared<const std::vector<Node>>();
    lists.clients = std::make_shared<const std::vector<Client>>();
    lists.removed_sources = std::make_shared<const std::vector<Source>>();
    lists.removed_nodes = std::make_shared<const std::vector<Node>>();
    studio_edit::engines::sync_graphics(state, lists);
    co_return shared_lib::AppResult<void>{};
}

}  // namespace app::commands::studio::lower_thirds
