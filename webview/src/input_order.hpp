#pragma once

// Keeps the pointer behind the keyboard in a webview.
//
// WebKit hands key presses to the page one at a time, each once the page has
// answered the one before, but hands button presses over at once. On a busy
// page the keys typed just before a click still wait in the view while the
// click already reaches the page, and the click acts on text the page has not
// received yet (a form submitted with half of its address). Here every key
// press the view takes is counted, the page counts the ones it receives, and
// pointer events that come while the page is behind wait, in order, until it
// has caught up.

#include <webkit2/webkit2.h>
#include <string_view>

namespace webview {

inline constexpr std::string_view kKeysHandler = "quillmoor-keys";

// In the bridge world: every key press that reaches the page, before the
// page's own listeners see it.
inline constexpr std::string_view kKeysScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers["quillmoor-keys"];
  if (!handler) return;
  let seen = 0;
  window.addEventListener("keydown", () => handler.postMessage(++seen), true);
})();)js";

// Counts `view`'s key presses and holds its pointer events as above; the
// page's counts arrive through `content` in `world`, where `kKeysScript`
// must run. Lives as long as the view.
void keep_pointer_behind_keys(WebKitWebView* view, WebKitUserContentManager* content, std::string_view world);

}  // namespace webview
