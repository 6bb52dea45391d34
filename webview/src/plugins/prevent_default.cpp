/*
 * Builds a page script that cancels chosen browser shortcuts and, on request, the context menu.
 * The options select groups of key combinations, which are written into the script as a JSON
 * array; the plugin object only stores the finished text and hands it out. All the work happens in
 * the page, so the plugin answers no commands.
 */
#include <nlohmann/json.hpp>

#include "plugin_support.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {

namespace {

class PreventDefaultPlugin final : public Plugin {
public:
    // The script is built once here; later changes to the options have no effect on it.
    explicit PreventDefaultPlugin(PreventDefaultOptions options) : script_(prevent_default_script(options)) {}
    std::string_view name() const override { return "prevent-default"; }
    std::string page_script() const override { return script_; }
    bool handle(PluginCall, Responder&) override { return false; }

private:
    std::string script_;
};

}  // namespace

std::string prevent_default_script(const PreventDefaultOptions& options) {
    // Keys as the page sees them: modifiers in the order ctrl, alt, meta,
    // shift, then the key in lower case.
    const std::pair<bool, std::vector<std::string_view>> categories[] = {
        {options.find, {"ctrl+f", "ctrl+g", "ctrl+shift+g", "f3", "shift+f3"}},
        {options.caret_browsing, {"f7"}},
        {options.dev_tools, {"ctrl+shift+i", "f12"}},
        {options.downloads, {"ctrl+j"}},
        {options.focus_move, {"shift+tab"}},
        {options.reload, {"f5", "ctrl+f5", "shift+f5", "ctrl+r", "ctrl+shift+r"}},
        {options.source, {"ctrl+u"}},
        {options.open, {"ctrl+o"}},
        {options.print, {"ctrl+p", "ctrl+shift+p"}},
    };
    // Made an array from the start, so that with no category on the script still gets [] and not
    // null.
    auto keys = nlohmann::json::array();
    for (const auto& [on, combos] : categories) {
        if (!on) continue;
        for (const auto combo : combos) keys.push_back(combo);
    }
    // Doubled braces are literal ones for fmt; the two single pairs take the key list and true or
    // false. Ctrl+Shift+G arrives as key "G" and is looked up as "ctrl+shift+g". The listeners run
    // in the capture phase, ahead of handlers on elements deeper in the page.
    return fmt::format(R"js((() => {{
  const blocked = new Set({});
  window.addEventListener("keydown", (event) => {{
    const parts = [];
    if (event.ctrlKey) parts.push("ctrl");
    if (event.altKey) parts.push("alt");
    if (event.metaKey) parts.push("meta");
    if (event.shiftKey) parts.push("shift");
    parts.push(String(event.key).toLowerCase());
    if (blocked.has(parts.join("+"))) event.preventDefault();
  }}, true);
  if ({}) window.addEventListener("contextmenu", (event) => event.preventDefault(), true);
}})();)js",
                       keys.dump(), options.context_menu ? "true" : "false");
}

std::shared_ptr<Plugin> prevent_default_plugin(PreventDefaultOptions options) {
    return std::make_shared<PreventDefaultPlugin>(options);
}

}  // namespace webview::plugins
