#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>

#include "shared_lib/utils/rand.hpp"

namespace {

using namespace shared_lib::utils::rand;

// The program's identifier path: every call seeds a generator from the
// entropy source (one system call and one key set-up per identifier).
void BM_RandomIdFreshlySeeded(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(random_id());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RandomIdFreshlySeeded);
BENCHMARK(BM_RandomIdFreshlySeeded)->Threads(4);

// Identifiers drawn one after another from one generator (an owner that keeps
// its `Random`): the cost of the ChaCha stream and the character draw alone.
void BM_RandomIdFromOneGenerator(benchmark::State& state) {
    Random rng;
    for (auto _ : state) benchmark::DoNotOptimize(rng.random_alphanumeric(kIdLength));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RandomIdFromOneGenerator);

// What the entropy read alone costs, for comparison with the two above.
void BM_EntropyRead32Bytes(benchmark::State& state) {
    std::array<unsigned char, 32> key;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::getentropy(key.data(), key.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntropyRead32Bytes);

void BM_ExponentialBackoff(benchmark::State& state) {
    std::uint32_t attempt = 0;
    for (auto _ : state) benchmark::DoNotOptimize(exponential_backoff(500, 30000, attempt++ & 7));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExponentialBackoff);

// Raw keystream words (four ChaCha12 blocks per refill).
void BM_ChaCha12Words(benchmark::State& state) {
    ChaCha12 rng(ChaChaKey{});
    for (auto _ : state) benchmark::DoNotOptimize(rng.next_u32());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChaCha12Words);

}  // namespace
