/*
 * Answers the page's questions about the system it runs on. The handler takes one uname snapshot,
 * picks the answer by command name and sends a single JSON value; the helpers above it derive the
 * locale and the version. Whatever cannot be determined for locale or hostname goes out as null,
 * not as an error.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>
#include <fstream>

#include "plugin_support.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {

namespace {

// "en_US.UTF-8" gives "en-US"; the C and POSIX locales give none.
nlohmann::json bcp47_locale() {
    std::string name;
    // The first variable that is set and not empty wins, so LC_ALL overrides the other two.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(variable); value && *value) {
            name = value;
            break;
        }
    }
    // "de_DE@euro" becomes "de_DE" and "C.UTF-8" becomes "C", which the next check turns into
    // null. Without a suffix the whole name stays.
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return nullptr;
    std::ranges::replace(name, '_', '-');
    return name;
}

// VERSION_ID of /etc/os-release, else the kernel's release.
std::string os_version(const utsname& uts) {
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (!line.starts_with("VERSION_ID=")) continue;
        auto value = line.substr(std::string_view("VERSION_ID=").size());
        // VERSION_ID="24.04" gives 24.04; the size check keeps a lone quote from counting as a
        // pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    return uts.release;
}

class OsPlugin final : public Plugin {
public:
    std::string_view name() const override { return "os"; }

    bool handle(PluginCall call, Responder& responder) override {
        utsname uts{};
        uname(&uts);
        const auto& c = call.command;
        nlohmann::json value;
        if (c == "platform" || c == "os_type") {
            value = "linux";
        } else if (c == "family") {
            value = "unix";
        } else if (c == "arch") {
            value = uts.machine;
        } else if (c == "version") {
            value = os_version(uts);
        } else if (c == "exe_extension") {
            value = "";
        } else if (c == "locale") {
            value = bcp47_locale();
        } else if (c == "hostname") {
            // Zeroed and passed one byte short, so the name stays terminated even when it is cut.
            char host[256] = {};
            value = gethostname(host, sizeof host - 1) == 0 ? nlohmann::json(host) : nlohmann::json(nullptr);
        } else {
            return false;
        }
        answer(responder, value);
        return true;
    }
};

}  // namespace

std::shared_ptr<Plugin> os_plugin() { return std::make_shared<OsPlugin>(); }

}  // namespace webview::plugins
