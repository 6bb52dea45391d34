#pragma once

// Which ids an edit of the studio added, removed and updated.

#include <string>
#include <unordered_set>
#include <vector>

namespace shared_lib::studio::graph {

struct Diff {
    std::unordered_set<std::string> added;
    std::unordered_set<std::string> removed;
    std::unordered_set<std::string> updated;

    static Diff empty() { return {}; }
    // Every given id in `updated`, once.
    template <typename Ids>
    static Diff update(Ids&& ids) {
        Diff d;
        for (auto&& id : ids) d.updated.emplace(std::forward<decltype(id)>(id));
        return d;
    }
    static Diff update(std::string id) {
        Diff d;
        d.updated.insert(std::move(id));
        return d;
    }

    bool operator==(const Diff&) const = default;
};

}  // namespace shared_lib::studio::graph
