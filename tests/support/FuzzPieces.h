#pragma once
// The sizes of the pieces in which a fuzz input arrives, drawn from one byte of the input, so
// that the fuzzer also explores where a stream is cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>

namespace pellucid {

class TFuzzPieces {
 public:
  explicit TFuzzPieces(std::uint8_t seed) : rng_(seed + 1u) {}

  // 1 to most bytes; mostly small pieces, now and then a large one.
  std::size_t Next(std::size_t most) {
    const std::size_t limit = rng_() % 4 == 0 ? most : std::min<std::size_t>(most, 16);
    return 1 + rng_() % std::max<std::size_t>(limit, 1);
  }

 private:
  std::minstd_rand rng_;
};

}  // namespace pellucid
