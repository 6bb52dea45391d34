#pragma once

// A plugin: a named group of commands that pages call as
// "plugin:<name>|<command>". Calls reach a plugin through the same IPC path
// and the same access check as the program's own commands; a plugin sees
// only calls that the access tables let through.
//
// Thread contract: `handle` runs on the main thread. A plugin that does
// blocking work (disk, network) moves the responder to a thread of its own
// and answers from there. `page_script` is read on the main thread whenever
// a window opens.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webview/ipc.hpp"

namespace webview {

struct PluginCall {
    // The command name without "plugin:<name>|".
    std::string command;
    // A JSON object, already checked to parse.
    std::string args;
    std::string window_label;
};

class Plugin {
public:
    virtual ~Plugin() = default;

    // The name pages call it by ("fs", "clipboard-manager").
    virtual std::string_view name() const = 0;
    // Script put into every page before the page's own scripts;
    // empty for none.
    virtual std::string page_script() const { return {}; }
    // False for a command the plugin does not have (the layer then answers
    // "Command <command> not found"); otherwise the plugin owns the
    // responder, as a command handler does.
    virtual bool handle(PluginCall call, Responder& responder) = 0;
};

using PluginList = std::vector<std::shared_ptr<Plugin>>;

}  // namespace webview
