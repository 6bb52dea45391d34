// The multiplayer change reader under libFuzzer: each line of an input is a
// change as a peer sends it, read and applied in turn to one studio. No
// change that passes may leave the studio past its caps (studio_budget.hpp),
// and reading and applying may not hold more memory than a bound in
// proportion to the input: a count or a size in a change must never become
// an allocation of its own.

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "shared_lib/logging/log.hpp"
#include "studio_budget.hpp"

namespace {

// What the input may make the process hold beyond what it held before.
constexpr std::size_t kBytesPerInputByte = 256;
constexpr std::size_t kFixedBytes = std::size_t{16} << 20;

bool counting = false;
std::size_t live = 0;
std::size_t peak = 0;

void* counted(void* p) {
    if (!p) throw std::bad_alloc();
    if (counting) {
        live += malloc_usable_size(p);
        peak = std::max(peak, live);
    }
    return p;
}

void* counting_nothrow(void* p) noexcept {
    if (p && counting) {
        live += malloc_usable_size(p);
        peak = std::max(peak, live);
    }
    return p;
}

void uncounted(void* p) {
    if (p && counting) live -= std::min(live, malloc_usable_size(p));
    std::free(p);
}

std::size_t aligned_size(std::size_t size, std::align_val_t align) {
    const auto a = static_cast<std::size_t>(align);
    return (std::max<std::size_t>(size, 1) + a - 1) / a * a;
}

}  // namespace

void* operator new(std::size_t size) { return counted(std::malloc(std::max<std::size_t>(size, 1))); }
void* operator new[](std::size_t size) { return counted(std::malloc(std::max<std::size_t>(size, 1))); }
void* operator new(std::size_t size, std::align_val_t align) {
    return counted(std::aligned_alloc(static_cast<std::size_t>(align), aligned_size(size, align)));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return counted(std::aligned_alloc(static_cast<std::size_t>(align), aligned_size(size, align)));
}
// The runtime's own nothrow allocations are freed through the same deletes.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counting_nothrow(std::malloc(std::max<std::size_t>(size, 1)));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counting_nothrow(std::malloc(std::max<std::size_t>(size, 1)));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counting_nothrow(std::aligned_alloc(static_cast<std::size_t>(align), aligned_size(size, align)));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counting_nothrow(std::aligned_alloc(static_cast<std::size_t>(align), aligned_size(size, align)));
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refused change would log its error.
    shared_lib::logging::set_filter("off");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    live = 0;
    peak = 0;
    counting = true;
    const auto replay = studio_budget::replay_changes({reinterpret_cast<const char*>(data), size});
    counting = false;
    if (replay.over) {
        std::fprintf(stderr, "over budget after %s\n", replay.over->c_str());
        std::abort();
    }
    if (peak > kFixedBytes + kBytesPerInputByte * size) {
        std::fprintf(stderr, "%zu bytes of input held %zu bytes at once\n", size, peak);
        std::abort();
    }
    return 0;
}
