/*
 * Splits the text of a content security policy into an ordered list of directives, each a name
 * with its source words, lets callers look one up or extend it, and writes the list back. Parsing
 * cuts at semicolons, then at whitespace, and skips blank pieces, so a round trip evens out
 * spacing but keeps the order. Names are compared byte for byte, and a repeated directive stays in
 * the list while lookups return its first entry.
 */
#include "webview/assets/content_security_policy.hpp"

#include <algorithm>

namespace webview::assets {

namespace {

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto start = text.find_first_not_of(" \t\n\r\f", i);
        if (start == std::string_view::npos) break;
        auto end = text.find_first_of(" \t\n\r\f", start);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(text.substr(start, end - start));
        i = end;
    }
    return out;
}

}  // namespace

ContentSecurityPolicy ContentSecurityPolicy::parse(std::string_view text) {
    ContentSecurityPolicy policy;
    std::size_t start = 0;
    // The last piece moves start to text.size() + 1, which ends the loop. "a b; ;c" gives a with
    // source b, nothing for the blank piece, and c with no sources.
    while (start <= text.size()) {
        auto end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        auto parts = words(text.substr(start, end - start));
        if (!parts.empty()) {
            auto name = std::move(parts.front());
            parts.erase(parts.begin());
            policy.directives_.emplace_back(std::move(name), std::move(parts));
        }
        start = end + 1;
    }
    return policy;
}

const std::vector<std::string>* ContentSecurityPolicy::find(std::string_view name) const {
    const auto found = std::ranges::find(directives_, name, [](const auto& d) -> std::string_view { return d.first; });
    return found == directives_.end() ? nullptr : &found->second;
}

// An absent directive is appended with no sources, so even a call that only reads the result adds
// its name to what to_string writes.
std::vector<std::string>& ContentSecurityPolicy::directive(std::string_view name) {
    const auto found = std::ranges::find(directives_, name, [](const auto& d) -> std::string_view { return d.first; });
    if (found != directives_.end()) return found->second;
    return directives_.emplace_back(std::string(name), std::vector<std::string>{}).second;
}

std::string ContentSecurityPolicy::to_string() const {
    std::string text;
    for (const auto& [name, sources] : directives_) {
        if (!text.empty()) text += "; ";
        text += name;
        for (const auto& source : sources) {
            text += ' ';
            text += source;
        }
    }
    return text;
}

}  // namespace webview::assets
