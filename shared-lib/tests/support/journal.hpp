#pragma once

// What fake tickables did, in order, from any thread; tests await entries
// instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

struct Entry {
    std::string object;
    std::string op;
    std::chrono::nanoseconds delta{};
    std::chrono::steady_clock::time_point at;
};

class Journal {
public:
    // Notifies under the lock: a waiter that sees the entry may end the test
    // and destroy the journal, which must not happen while the notifying
    // thread is still inside `notify_all` (an object destroyed on a loop
    // thread after the test body returns writes its last entry this way).
    void add(std::string object, std::string op, std::chrono::nanoseconds delta = {}) {
        std::lock_guard lock(mutex_);
        entries_.push_back({std::move(object), std::move(op), delta, std::chrono::steady_clock::now()});
        changed_.notify_all();
    }

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

    std::size_t count(const std::string& object, const std::string& op) const {
        std::lock_guard lock(mutex_);
        return count_locked(object, op);
    }

    // Waits until `object` has done `op` at least `n` times.
    bool wait_for(const std::string& object, const std::string& op, std::size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_locked(object, op) >= n; });
    }

    std::vector<Entry> of(const std::string& object, const std::string& op = {}) const {
        std::lock_guard lock(mutex_);
        std::vector<Entry> out;
        for (const auto& e : entries_)
            if (e.object == object && (op.empty() || e.op == op)) out.push_back(e);
        return out;
    }

private:
    std::size_t count_locked(const std::string& object, const std::string& op) const {
        std::size_t n = 0;
        for (const auto& e : entries_) n += e.object == object && e.op == op;
        return n;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> entries_;
};

}  // namespace test_support
