#pragma once
// The matching half of a patch: bsdiff's construction over a suffix array of the base.
// The target is cut into steps; each step moves in the base by a signed seek, takes diffLength
// bytes as the byte-wise sum of the base and the difference stream, then extraLength bytes
// from the extra stream. Near-matches leave mostly zeros in the difference stream, which is
// what makes executables with moved addresses compress well.
#include <cstdint>
#include <memory>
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

class TSuffixMatcher;

// The suffix array of a base, made once for any number of matchings against it. base must be
// shorter than 2 GiB (the array holds 32-bit positions) and outlive the index.
class TBaseIndex {
 public:
  explicit TBaseIndex(std::string_view base);
  ~TBaseIndex();
  TBaseIndex(TBaseIndex&&) noexcept;
  TBaseIndex(const TBaseIndex&) = delete;
  TBaseIndex& operator=(const TBaseIndex&) = delete;

 private:
  friend std::vector<TStep> MatchSteps(const TBaseIndex&, std::string_view, std::int64_t);
  std::string_view Bytes;
  std::unique_ptr<TSuffixMatcher> Matcher;
};

std::vector<TStep> MatchSteps(const TBaseIndex& base, std::string_view target,
                              std::int64_t minGain);
inline std::vector<TStep> MatchSteps(std::string_view base, std::string_view target,
                                     std::int64_t minGain) {
  return MatchSteps(TBaseIndex(base), target, minGain);
}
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
