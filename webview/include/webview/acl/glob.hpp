#pragma once

// Glob patterns over window and webview labels and page addresses. "*"
// matches any run of characters, the empty run included; every other
// character matches itself, case-sensitively; a pattern covers the whole
// text. Compiled once, matched per call without allocating.

#include <string>
#include <string_view>
#include <vector>

namespace webview::acl {

class Glob {
public:
    explicit Glob(std::string_view pattern);

    bool matches(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

    bool operator==(const Glob& other) const { return pattern_ == other.pattern_; }

private:
    std::string pattern_;
    // The literal runs between stars; the first is anchored at the start
    // and the last at the end unless a star stands there.
    std::vector<std::string> runs_;
    bool star_first_ = false;
    bool star_last_ = false;
};

}  // namespace webview::acl
