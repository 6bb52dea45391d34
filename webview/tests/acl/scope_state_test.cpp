/*
 * Checks that ScopeStore builds a value once per key and type even when threads compete, and that
 * make_scope_state prepares one store per command scope number and an empty global one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "webview/acl/scope_state.hpp"

namespace webview::acl {
namespace {

TEST(ScopeStore, MakesEachValueOncePerKeyAndTypeWhateverTheThreads) {
    ScopeStore store;
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own slot and the vector never reallocates
    // under them.
    std::vector<std::shared_ptr<const std::string>> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            seen[i] = store.get_or_make<std::string>("fs", [&] {
                ++made;
                return std::string("$APPDATA/**");
            });
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(made, 1);
    // Compares pointers, so the threads must share one object, not equal copies.
    for (const auto& value : seen) EXPECT_EQ(value, seen.front());
    EXPECT_EQ(*seen.front(), "$APPDATA/**");

    // Another key, or another type under the same key, is a value of its own.
    EXPECT_EQ(*store.get_or_make<std::string>("opener", [] { return std::string("https://*"); }), "https://*");
    EXPECT_EQ(*store.get_or_make<int>("fs", [] { return 4; }), 4);
    // Strings under fs and opener, and the int under fs, make three.
    EXPECT_EQ(store.size(), 3u);
}

TEST(ScopeState, HasOneStorePerCommandScopeOfTheTables) {
    AccessTables tables;
    tables.command_scopes[3] = {};
    tables.command_scopes[9] = {};
    const auto state = make_scope_state(tables);
    std::vector<std::uint64_t> numbers;
    for (const auto& [number, store] : state.commands) numbers.push_back(number);
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{3, 9}));
    EXPECT_EQ(state.global.size(), 0u);
}

}  // namespace
}  // namespace webview::acl
