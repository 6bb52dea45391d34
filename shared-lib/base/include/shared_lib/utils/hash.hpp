#pragma once

#include <cstddef>

namespace shared_lib::utils {

// Folds one more hash into `seed` (the usual golden-ratio mix), so records
// hash every field in order.
inline void hash_combine(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace shared_lib::utils
