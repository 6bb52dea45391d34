#pragma once

// The one window capability of the program and the access tables resolved
// from it: the web interface's windows ("main", "panel-*", "wodal-*") may call
// a fixed list of plugin commands from the program's own pages; the commands
// that hand out secrets answer the main window only.

#include "shared_lib/errors/app_error.hpp"
#include "webview/acl/access_tables.hpp"
#include "webview/acl/manifest.hpp"

namespace app::context {

webview::acl::Capability main_capability();

// The program's own commands that only the main window may call.
inline constexpr std::string_view kMainWindowOnlyCommands[] = {"get_auth_token", "set_auth_token", "get_client_keys"};

// Where the recorder writes a file output when the interface names no folder
// (recorder::default_recordings_folder): the one place the main window may
// delete files, so that a listed recording can be deleted with its file
// (the program lets remove delete nothing else, see `recordings::listed_file_check`).
inline constexpr std::string_view kRecordingsScope = "$HOME/Movies/*";

shared_lib::AppResult<webview::acl::AccessTables> build_access_tables(const webview::acl::ManifestTable& manifests);

}  // namespace app::context
