#pragma once
// Bytes that do not compress, the same ones in every run, for packages that must be large.
#include <cstddef>
#include <cstdint>
#include <string>

namespace pellucid::test {

inline std::string Noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

}  // namespace pellucid::test
