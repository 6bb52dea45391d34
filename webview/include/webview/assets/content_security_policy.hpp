#pragma once

// A content-security policy taken apart into directives, so that a served
// page's nonces and hashes can be added to its script and style sources.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webview::assets {

class ContentSecurityPolicy {
public:
    // Directives separated by ";", a directive's name and sources by white
    // space; empty directives are dropped.
    static ContentSecurityPolicy parse(std::string_view text);

    // The sources of a directive, or nullptr when the policy lacks it.
    const std::vector<std::string>* find(std::string_view name) const;
    // The sources of a directive, created empty at the end when missing.
    std::vector<std::string>& directive(std::string_view name);

    // Directives joined by "; ", each its name and sources joined by " ".
    std::string to_string() const;

private:
    std::vector<std::pair<std::string, std::vector<std::string>>> directives_;
};

}  // namespace webview::assets
