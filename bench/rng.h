// Deterministic pseudo-random numbers, so every run reads the same input.
#pragma once

#include <cstddef>

namespace kep::bench {

struct Rng {
  unsigned long long s = 0x9E3779B97F4A7C15ull;
  unsigned long long next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

}  // namespace kep::bench
