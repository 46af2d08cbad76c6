#pragma once
// The matching half of a patch: bsdiff's construction over a suffix array of the base.
// The target is cut into steps; each step moves in the base by a signed seek, takes diffLength
// bytes as the byte-wise sum of the base and the difference stream, then extraLength bytes
// from the extra stream. Near-matches leave mostly zeros in the difference stream, which is
// what makes executables with moved addresses compress well.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellucid {

struct TPatchStreams {
  std::string Control;  // per step: zigzag seek, diffLength, extraLength, as LEB128 numbers
  std::string Diff;
  std::string Extra;
};

// One step of the construction: the target from TargetStart takes DiffLength bytes against
// the base from BaseStart, then extra bytes up to TargetEnd. Steps follow each other in the
// target.
struct TStep {
  std::int64_t BaseStart = 0;
  std::int64_t TargetStart = 0;
  std::int64_t DiffLength = 0;
  std::int64_t TargetEnd = 0;
};

// A new match is taken where it gives minGain bytes more than going on at the last offset.
// Bytes are cheaper outside a match when the extra stream is compressed against the base, so
// the second format asks for more gain than the first (measured on rebuilt executables: flat
// from 16 to 32, 10% smaller patches than at 8).
inline constexpr std::int64_t kLegacyMinGain = 8;
inline constexpr std::int64_t kMinGain = 24;

// base must be shorter than 2 GiB (the suffix array holds 32-bit positions).
std::vector<TStep> MatchSteps(std::string_view base, std::string_view target, std::int64_t minGain);
// The streams of steps found on other views of the same sizes, written for base and target.
TPatchStreams StreamsOf(const std::vector<TStep>& steps, std::string_view base,
                        std::string_view target);
inline TPatchStreams DiffStreams(std::string_view base, std::string_view target,
                                 std::int64_t minGain) {
  return StreamsOf(MatchSteps(base, target, minGain), base, target);
}

void PutNumber(std::string& out, std::uint64_t value);
inline std::uint64_t ZigZag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
inline std::int64_t UnZigZag(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

}  // namespace pellucid
