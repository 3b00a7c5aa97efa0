#pragma once
// Shared by the fuzz targets: a failed check aborts with its message, so
// libFuzzer keeps the input that broke it, and the read splits come from a
// seed taken off the end of the input (FuzzedDataProvider hands integers out
// from the back), leaving the front as the byte stream itself.

#include <cstdio>
#include <cstdlib>
#include <random>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace vornex::fuzz {

// Chunk and buffer sizes for one input, reproducible from its seed.
class Splits {
 public:
  explicit Splits(std::uint32_t seed) : random_(seed) {}
  // A size in [low, high].
  std::size_t next(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random_);
  }
  bool coin() { return next(0, 1) == 1; }

 private:
  std::minstd_rand random_;
};

}  // namespace vornex::fuzz
