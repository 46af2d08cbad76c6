#include "patch/PatchDiff.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace pellucid {

namespace {

using TIndex = std::int64_t;

// Both sides as unsigned bytes with signed lengths, as the matching arithmetic wants them.
struct TBytes {
  const unsigned char* Data;
  TIndex Size;
  explicit TBytes(std::string_view bytes)
      : Data(reinterpret_cast<const unsigned char*>(bytes.data())),
        Size(static_cast<TIndex>(bytes.size())) {}
};

TIndex MatchLength(const unsigned char* a, TIndex aSize, const unsigned char* b, TIndex bSize) {
  const TIndex limit = std::min(aSize, bSize);
  TIndex i = 0;
  for (; i + 8 <= limit; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + (__builtin_ctzll(x ^ y) >> 3);
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

// Suffixes of the base in sorted order, plus where each first pair of bytes starts and ends in
// that order, so that most searches begin in a small range instead of the whole array.
class TSuffixMatcher {
 public:
  explicit TSuffixMatcher(TBytes base) : Base(base), Suffixes(static_cast<std::size_t>(base.Size)) {
    if (base.Size > 0 &&
        divsufsort(base.Data, Suffixes.data(), static_cast<saidx_t>(base.Size)) != 0) {
      throw std::runtime_error("suffix sorting failed");
    }
    // Below this the whole array takes no more steps than a pair's range saves.
    if (Base.Size < static_cast<TIndex>(kPairs)) return;
    PairStart.assign(kPairs, 0);
    PairEnd.assign(kPairs, 0);
    Keys.resize(Suffixes.size());
    for (TIndex i = 0; i < Base.Size; ++i) {
      const TIndex at = Suffixes[static_cast<std::size_t>(i)];
      Keys[static_cast<std::size_t>(i)] = KeyAt(Base.Data + at, Base.Size - at);
      if (at + 1 >= Base.Size) continue;
      const std::size_t pair = Pair(Base.Data + at);
      if (PairEnd[pair] == 0) PairStart[pair] = i;
      PairEnd[pair] = i + 1;
    }
  }

  // The longest prefix of the target at scan found anywhere in the base; its length, and its
  // place in position.
  TIndex Longest(TBytes target, TIndex scan, TIndex& position) const {
    position = 0;
    if (Base.Size == 0) return 0;
    const unsigned char* wanted = target.Data + scan;
    const TIndex wantedSize = target.Size - scan;
    TIndex low = 0;
    TIndex high = Base.Size - 1;
    // How many leading bytes low's and high's suffixes are known to share with the wanted
    // bytes; every suffix between them shares the smaller count.
    TIndex lowCommon = 0;
    TIndex highCommon = 0;
    if (wantedSize >= 2 && !PairEnd.empty()) {
      const std::size_t pair = Pair(wanted);
      if (PairEnd[pair] > 0) {
        low = PairStart[pair];
        high = PairEnd[pair] - 1;
        lowCommon = highCommon = 2;
        if (wantedSize >= kKeyEnd) {
          if (const std::optional<TIndex> length =
                  NearestByKey(wanted, wantedSize, low, high, position)) {
            return *length;
          }
        }
      }
    }
    while (high - low >= 2) {
      const TIndex middle = low + (high - low) / 2;
      const TIndex at = Suffixes[static_cast<std::size_t>(middle)];
      const TIndex common = CommonFrom(std::min(lowCommon, highCommon), at, wanted, wantedSize);
      if (common < std::min(Base.Size - at, wantedSize) &&
          Base.Data[at + common] < wanted[common]) {
        low = middle;
        lowCommon = common;
      } else {
        high = middle;
        highCommon = common;
      }
    }
    const TIndex lowAt = Suffixes[static_cast<std::size_t>(low)];
    const TIndex highAt = Suffixes[static_cast<std::size_t>(high)];
    const TIndex lowLength = CommonFrom(lowCommon, lowAt, wanted, wantedSize);
    const TIndex highLength = CommonFrom(highCommon, highAt, wanted, wantedSize);
    position = lowLength > highLength ? lowAt : highAt;
    return std::max(lowLength, highLength);
  }

 private:
  static constexpr std::size_t kPairs = 1 << 16;
  static std::size_t Pair(const unsigned char* at) { return std::size_t{at[0]} << 8 | at[1]; }

  // The bytes after the pair, in an order that sorts as the suffixes do (zeros past the end of
  // the base), so that the search within a pair's range reads one array instead of the base.
  static constexpr TIndex kKeyEnd = 6;
  static std::uint32_t KeyAt(const unsigned char* at, TIndex size) {
    std::uint32_t key = 0;
    for (TIndex i = 2; i < kKeyEnd; ++i) key = key << 8 | (i < size ? at[i] : 0U);
    return key;
  }

  // Narrows [low, high] to the suffixes whose key is the wanted one. Without any, the longest
  // match is one of the two on either side of where the wanted bytes would sort: its length,
  // with its place in position.
  std::optional<TIndex> NearestByKey(const unsigned char* wanted, TIndex wantedSize, TIndex& low,
                                     TIndex& high, TIndex& position) const {
    const std::uint32_t key = KeyAt(wanted, wantedSize);
    const auto first = Keys.begin() + low;
    const auto last = Keys.begin() + high + 1;
    const auto from = std::lower_bound(first, last, key);
    const auto to = std::upper_bound(from, last, key);
    if (from != to) {
      low = from - Keys.begin();
      high = (to - Keys.begin()) - 1;
      return std::nullopt;
    }
    TIndex best = -1;
    for (const auto side : {from - 1, from}) {
      if (side < first || side >= last) continue;
      const TIndex at = Suffixes[static_cast<std::size_t>(side - Keys.begin())];
      const TIndex length = CommonFrom(0, at, wanted, wantedSize);
      if (length > best) {
        best = length;
        position = at;
      }
    }
    return best;
  }

  // The bytes the base's suffix at shares with wanted, of which the first known are equal.
  TIndex CommonFrom(TIndex known, TIndex at, const unsigned char* wanted, TIndex wantedSize) const {
    return known + MatchLength(Base.Data + at + known, Base.Size - at - known, wanted + known,
                               wantedSize - known);
  }

  TBytes Base;
  std::vector<saidx_t> Suffixes;
  std::vector<TIndex> PairStart;
  std::vector<TIndex> PairEnd;
  std::vector<std::uint32_t> Keys;  // per suffix in sorted order
};

namespace {

class TStreamWriter {
 public:
  TStreamWriter(TBytes base, TBytes target) : Base(base), Target(target) {}

  // One step: the target from targetStart takes diffLength bytes against the base from
  // baseStart, then the extra bytes up to targetEnd.
  void Step(TIndex baseStart, TIndex targetStart, TIndex diffLength, TIndex targetEnd) {
    const TIndex extraLength = targetEnd - targetStart - diffLength;
    if (diffLength == 0 && extraLength == 0) return;
    PutNumber(Streams.Control, ZigZag(baseStart - BasePosition));
    PutNumber(Streams.Control, static_cast<std::uint64_t>(diffLength));
    PutNumber(Streams.Control, static_cast<std::uint64_t>(extraLength));
    const std::size_t diffAt = Streams.Diff.size();
    Streams.Diff.resize(diffAt + static_cast<std::size_t>(diffLength));
    char* diff = Streams.Diff.data() + diffAt;
    for (TIndex i = 0; i < diffLength; ++i) {
      diff[i] = static_cast<char>(Target.Data[targetStart + i] - Base.Data[baseStart + i]);
    }
    Streams.Extra.append(reinterpret_cast<const char*>(Target.Data + targetStart + diffLength),
                         static_cast<std::size_t>(extraLength));
    BasePosition = baseStart + diffLength;
  }

  void Reserve(std::size_t diff, std::size_t extra) {
    Streams.Diff.reserve(diff);
    Streams.Extra.reserve(extra);
  }

  TPatchStreams Take() { return std::move(Streams); }

 private:
  TBytes Base;
  TBytes Target;
  TIndex BasePosition = 0;
  TPatchStreams Streams;
};

bool SameAt(TBytes base, TIndex basePosition, TBytes target, TIndex targetPosition) {
  return basePosition >= 0 && basePosition < base.Size &&
         base.Data[basePosition] == target.Data[targetPosition];
}

}  // namespace

void PutNumber(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

TBaseIndex::TBaseIndex(std::string_view base) : Bytes(base) {
  if (base.size() >= (std::size_t{1} << 31)) {
    throw std::length_error("a patch base must be shorter than 2 GiB");
  }
  Matcher = std::make_unique<TSuffixMatcher>(TBytes(base));
}

TBaseIndex::~TBaseIndex() = default;
TBaseIndex::TBaseIndex(TBaseIndex&&) noexcept = default;

std::vector<TStep> MatchSteps(const TBaseIndex& index, std::string_view targetBytes,
                              std::int64_t minGain) {
  const TBytes base(index.Bytes);
  const TBytes target(targetBytes);
  const TSuffixMatcher& matcher = *index.Matcher;
  std::vector<TStep> steps;

  TIndex scan = 0;
  TIndex length = 0;
  TIndex position = 0;
  TIndex lastScan = 0;
  TIndex lastPosition = 0;
  TIndex lastOffset = 0;
  while (scan < target.Size) {
    // Look for a match clearly better than carrying on at the last offset.
    TIndex oldScore = 0;
    scan += length;
    for (TIndex scored = scan; scan < target.Size; ++scan) {
      length = matcher.Longest(target, scan, position);
      for (; scored < scan + length; ++scored) {
        if (SameAt(base, scored + lastOffset, target, scored)) ++oldScore;
      }
      if ((length == oldScore && length != 0) || length > oldScore + minGain) break;
      if (SameAt(base, scan + lastOffset, target, scan)) --oldScore;
    }
    if (length == oldScore && scan != target.Size) continue;

    // Extend the last match forwards and the new one backwards while more than half the
    // bytes agree, then split their overlap where the agreement is best.
    TIndex forward = 0;
    for (TIndex i = 0, same = 0, best = 0; lastScan + i < scan && lastPosition + i < base.Size;) {
      if (base.Data[lastPosition + i] == target.Data[lastScan + i]) ++same;
      ++i;
      if (same * 2 - i > best * 2 - forward) {
        best = same;
        forward = i;
      }
    }
    TIndex backward = 0;
    if (scan < target.Size) {
      for (TIndex i = 1, same = 0, best = 0; scan >= lastScan + i && position >= i; ++i) {
        if (base.Data[position - i] == target.Data[scan - i]) ++same;
        if (same * 2 - i > best * 2 - backward) {
          best = same;
          backward = i;
        }
      }
    }
    if (lastScan + forward > scan - backward) {
      const TIndex overlap = lastScan + forward - (scan - backward);
      TIndex split = 0;
      for (TIndex i = 0, score = 0, best = 0; i < overlap; ++i) {
        if (target.Data[lastScan + forward - overlap + i] ==
            base.Data[lastPosition + forward - overlap + i]) {
          ++score;
        }
        if (target.Data[scan - backward + i] == base.Data[position - backward + i]) --score;
        if (score > best) {
          best = score;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }

    steps.push_back({lastPosition, lastScan, forward, scan - backward});
    lastScan = scan - backward;
    lastPosition = position - backward;
    lastOffset = position - scan;
  }
  return steps;
}

TPatchStreams StreamsOf(const std::vector<TStep>& steps, std::string_view base,
                        std::string_view target) {
  TStreamWriter writer{TBytes(base), TBytes(target)};
  std::int64_t diff = 0;
  for (const TStep& step : steps) diff += step.DiffLength;
  const auto matched = static_cast<std::size_t>(diff);
  writer.Reserve(matched, target.size() - std::min(matched, target.size()));
  for (const TStep& step : steps) {
    writer.Step(step.BaseStart, step.TargetStart, step.DiffLength, step.TargetEnd);
  }
  return writer.Take();
}

}  // namespace pellucid
