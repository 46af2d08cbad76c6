/*
 * Rebuilds a target from a base and a patch. The header and the base's identity are checked first,
 * then a sink is requested and three decompressing readers are consumed in parallel: control says
 * how far to move and how much to copy, difference bytes are added to base bytes, and extra bytes
 * pass through unchanged. Failures come back as results with a detail text.
 */
#include "patch/PatchApply.h"

#include <algorithm>
#include <cstring>

#include "patch/PatchDiff.h"
#include "patch/PatchFormat.h"
#include "patch/ZstdReader.h"

namespace pellucid {

namespace {

TPatchResult Damaged(std::string detail) { return {TPatchError::Damaged, std::move(detail)}; }

TPatchResult StreamDamaged(const char* stream, const TZstdReader& reader) {
  return Damaged(std::string("the ") + stream + " stream is damaged: " + reader.Error());
}

// Adds the base to the difference bytes in place, eight bytes at a time: the low seven bits of
// each byte are summed without carrying into the next byte, the top bit by exclusive or.
void AddBase(char* at, const unsigned char* from, std::size_t size) {
  constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t difference = 0;
    std::uint64_t base = 0;
    std::memcpy(&difference, at + i, 8);
    std::memcpy(&base, from + i, 8);
    // For difference 0xFF and base 0x02 the low bits give 0x7F + 0x02 = 0x81, and the top bits
    // differ, so 0x80 is flipped: 0x01, the same as 257 modulo 256.
    const std::uint64_t sum = ((difference & kLow) + (base & kLow)) ^ ((difference ^ base) & kHigh);
    std::memcpy(at + i, &sum, 8);
  }
  for (; i < size; ++i) at[i] = static_cast<char>(static_cast<unsigned char>(at[i]) + from[i]);
}

// Rebuilds the target step by step; every step is checked against both sizes before it
// touches memory.
TPatchResult ApplySteps(std::string_view baseBytes, const TPatchHeader& header, TTargetSink& sink) {
  const auto* base = reinterpret_cast<const unsigned char*>(baseBytes.data());
  const std::uint64_t baseSize = baseBytes.size();
  const std::uint64_t targetSize = header.TargetSize;
  TZstdReader control(header.Control);
  TZstdReader diff(header.Diff);
  TZstdReader extra(header.Extra);
  std::uint64_t basePosition = 0;
  std::uint64_t written = 0;
  while (written < targetSize) {
    std::uint64_t seek = 0;
    std::uint64_t diffLength = 0;
    std::uint64_t extraLength = 0;
    if (!control.ReadNumber(seek) || !control.ReadNumber(diffLength) ||
        !control.ReadNumber(extraLength)) {
      return StreamDamaged("control", control);
    }
    const std::int64_t move = UnZigZag(seek);
    // Adding one before negating keeps the smallest 64-bit value from overflowing. With
    // basePosition 4, a move of -5 gives 4 >= 4 and is refused; a move of -4 gives 3 and lands on
    // 0.
    if (move < 0 ? static_cast<std::uint64_t>(-(move + 1)) >= basePosition
                 : static_cast<std::uint64_t>(move) > baseSize - basePosition) {
      return Damaged("a step seeks outside the base");
    }
    // A negative move wraps around as unsigned, which makes this addition a subtraction.
    basePosition += static_cast<std::uint64_t>(move);
    const std::uint64_t left = targetSize - written;
    // Comparing with what remains avoids sums that could overflow, and the order matters: left -
    // diffLength cannot underflow once diffLength is known to fit. With 10 bytes left and
    // diffLength 6, an extraLength of 5 is refused.
    if (diffLength > baseSize - basePosition || diffLength > left ||
        extraLength > left - diffLength) {
      return Damaged("a step runs past the end of the base or the target");
    }
    // Without this, empty steps would keep the loop running with no progress towards the target
    // size.
    if (diffLength == 0 && extraLength == 0) return Damaged("a step writes nothing");
    for (std::uint64_t done = 0; done < diffLength;) {
      const auto piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(diffLength - done, sink.kPiece));
      char* at = sink.Room(piece);
      if (!diff.Read(at, piece)) return StreamDamaged("difference", diff);
      // The difference bytes were read directly into the sink's room, so the sum needs no second
      // buffer; it must be done before Wrote hands the piece over.
      AddBase(at, base + basePosition + done, piece);
      sink.Wrote(piece);
      done += piece;
    }
    for (std::uint64_t done = 0; done < extraLength;) {
      const auto piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(extraLength - done, sink.kPiece));
      if (!extra.Read(sink.Room(piece), piece)) return StreamDamaged("extra", extra);
      sink.Wrote(piece);
      done += piece;
    }
    // Extra bytes do not advance the base. From base position 100, a step of 20 difference and 5
    // extra bytes leaves it at 120 while written grows by 25; the next seek counts from 120.
    basePosition += diffLength;
    written += diffLength + extraLength;
  }
  // The loop stops once the target is full, so data left in a stream is reported as damage. An
  // empty target skips the loop but is still checked here.
  if (!control.AtEnd()) return StreamDamaged("control", control);
  if (!diff.AtEnd()) return StreamDamaged("difference", diff);
  if (!extra.AtEnd()) return StreamDamaged("extra", extra);
  return {};
}

}  // namespace

TPatchResult ApplyTo(std::string_view base, std::string_view patch,
                     const std::function<TTargetSink&(std::uint64_t)>& sinkFor) {
  TPatchHeader header;
  if (TPatchResult read = ReadPatchHeader(patch, header); read.Error != TPatchError::None) {
    return read;
  }
  // The hash is computed only when the sizes agree, and a wrong base is refused before any sink is
  // requested.
  if (header.BaseSize != base.size() || header.BaseSha256 != Sha256Of(base)) {
    return {TPatchError::WrongBase, "the patch was made for another base (" +
                                        std::to_string(header.BaseSize) + " bytes, this one has " +
                                        std::to_string(base.size()) + ")"};
  }
  return ApplySteps(base, header, sinkFor(header.TargetSize));
}

}  // namespace pellucid
