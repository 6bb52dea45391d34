/*
 * Splits a pattern at its stars into literal runs once, then matches texts by anchoring the outer
 * runs and finding the inner ones in order, without backtracking.
 */
#include "webview/acl/glob.hpp"

namespace webview::acl {

Glob::Glob(std::string_view pattern) : pattern_(pattern) {
    star_first_ = pattern.starts_with('*');
    star_last_ = pattern.ends_with('*');
    // "a*b" gives the runs "a" and "b"; "**" gives none and matches any text through
    // `star_first_`.
    std::size_t start = 0;
    while (start <= pattern.size()) {
        const auto star = pattern.find('*', start);
        const auto run = pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start);
        if (!run.empty()) runs_.emplace_back(run);
        if (star == std::string_view::npos) break;
        start = star + 1;
    }
}

bool Glob::matches(std::string_view text) const {
    if (runs_.empty()) return star_first_ || text.empty();
    if (!star_first_ && !star_last_ && runs_.size() == 1) return text == runs_.front();
    std::size_t first = 0;
    std::size_t last = runs_.size();
    if (!star_first_) {
        if (!text.starts_with(runs_.front())) return false;
        text.remove_prefix(runs_.front().size());
        first = 1;
    }
    if (!star_last_) {
        // The prefix is cut off already, so the two anchors cannot share characters: "ab*bc" does
        // not match "abc", as only "c" is left.
        if (first == last || !text.ends_with(runs_.back())) return false;
        text.remove_suffix(runs_.back().size());
        --last;
    }
    // Between the anchors, taking each run at its leftmost place leaves the
    // most room for the runs after it.
    for (std::size_t i = first; i < last; ++i) {
        const auto at = text.find(runs_[i]);
        if (at == std::string_view::npos) return false;
        text.remove_prefix(at + runs_[i].size());
    }
    return true;
}

}  // namespace webview::acl
