#include "patch/Patch.h"

#include <zstd.h>

#include <memory>
#include <stdexcept>

#include "patch/PatchDiff.h"
#include "patch/PatchFormat.h"
#include "patch/ZstdReader.h"

namespace pellucid {

namespace {

constexpr int kCompressionLevel = 19;

std::string Compress(std::string_view bytes) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) throw std::bad_alloc();
  for (const auto& [parameter, value] :
       {std::pair{ZSTD_c_compressionLevel, kCompressionLevel},
        std::pair{ZSTD_c_windowLog, kPatchWindowLog}, std::pair{ZSTD_c_checksumFlag, 1}}) {
    const std::size_t rc = ZSTD_CCtx_setParameter(context.get(), parameter, value);
    if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
  }
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(context.get(), out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

TPatchResult Damaged(std::string detail) { return {TPatchError::Damaged, std::move(detail)}; }

TPatchResult StreamDamaged(const char* stream, const TZstdReader& reader) {
  return Damaged(std::string("the ") + stream + " stream is damaged: " + reader.Error());
}

// Rebuilds the target step by step; every step is checked against both sizes before it
// touches memory.
TPatchResult ApplySteps(std::string_view baseBytes, const TPatchHeader& header, char* out) {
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
    if (move < 0 ? static_cast<std::uint64_t>(-(move + 1)) >= basePosition
                 : static_cast<std::uint64_t>(move) > baseSize - basePosition) {
      return Damaged("a step seeks outside the base");
    }
    basePosition += static_cast<std::uint64_t>(move);
    const std::uint64_t left = targetSize - written;
    if (diffLength > baseSize - basePosition || diffLength > left ||
        extraLength > left - diffLength) {
      return Damaged("a step runs past the end of the base or the target");
    }
    if (diffLength == 0 && extraLength == 0) return Damaged("a step writes nothing");
    char* at = out + written;
    if (!diff.Read(at, diffLength)) return StreamDamaged("difference", diff);
    const unsigned char* from = base + basePosition;
    for (std::uint64_t i = 0; i < diffLength; ++i) {
      at[i] = static_cast<char>(static_cast<unsigned char>(at[i]) + from[i]);
    }
    if (!extra.Read(at + diffLength, extraLength)) return StreamDamaged("extra", extra);
    basePosition += diffLength;
    written += diffLength + extraLength;
  }
  if (!control.AtEnd()) return StreamDamaged("control", control);
  if (!diff.AtEnd()) return StreamDamaged("difference", diff);
  if (!extra.AtEnd()) return StreamDamaged("extra", extra);
  return {};
}

}  // namespace

std::string MakePatch(std::string_view base, std::string_view target) {
  if (target.size() > kMaxPatchTarget) {
    throw std::length_error("a patch target must not exceed 1 GiB");
  }
  const TPatchStreams streams = DiffStreams(base, target);
  const std::string control = Compress(streams.Control);
  const std::string diff = Compress(streams.Diff);
  const std::string extra = Compress(streams.Extra);
  TPatchHeader header;
  header.BaseSize = base.size();
  header.BaseSha256 = Sha256Of(base);
  header.TargetSize = target.size();
  header.Control = control;
  header.Diff = diff;
  header.Extra = extra;
  std::string patch = WritePatchHeader(header);
  patch.reserve(patch.size() + control.size() + diff.size() + extra.size());
  patch += control;
  patch += diff;
  patch += extra;
  return patch;
}

TPatchResult ApplyPatch(std::string_view base, std::string_view patch, std::string& out) {
  TPatchHeader header;
  if (TPatchResult read = ReadPatchHeader(patch, header); read.Error != TPatchError::None) {
    return read;
  }
  if (header.BaseSize != base.size() || header.BaseSha256 != Sha256Of(base)) {
    return {TPatchError::WrongBase, "the patch was made for another base (" +
                                        std::to_string(header.BaseSize) + " bytes, this one has " +
                                        std::to_string(base.size()) + ")"};
  }
  out.assign(header.TargetSize, '\0');
  return ApplySteps(base, header, out.data());
}

}  // namespace pellucid
