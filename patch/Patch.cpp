/*
 * Builds a patch in memory by diffing two byte strings, compressing the three resulting streams
 * separately and joining them behind a header. Applying runs the shared reader over the same
 * layout, with a sink that writes straight into the caller's string.
 */
#include "patch/Patch.h"

#include <zstd.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "patch/PatchApply.h"
#include "patch/PatchDiff.h"
#include "patch/PatchFormat.h"
#include "patch/ZstdReader.h"

namespace pellucid {

namespace {

constexpr int kCompressionLevel = 19;

std::string Compress(std::string_view bytes) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) throw std::bad_alloc();
  // The checksum flag makes zstd store a content checksum in the frame, so altered data can be
  // detected when it is decompressed.
  for (const auto& [parameter, value] :
       {std::pair{ZSTD_c_compressionLevel, kCompressionLevel},
        std::pair{ZSTD_c_windowLog, kPatchWindowLog}, std::pair{ZSTD_c_checksumFlag, 1}}) {
    const std::size_t rc = ZSTD_CCtx_setParameter(context.get(), parameter, value);
    if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
  }
  // The bound is the worst case for this input, so compression cannot run out of room; the string
  // is cut to the real size afterwards.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(context.get(), out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

class TMemorySink : public TTargetSink {
 public:
  explicit TMemorySink(char* out) : Out(out) {}
  // The requested size can be ignored because the string already has the full target length and
  // ApplySteps never asks for more than is left of it.
  char* Room(std::size_t) override { return Out + Written; }
  void Wrote(std::size_t size) override { Written += size; }

 private:
  char* Out;
  std::size_t Written = 0;
};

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
  std::optional<TMemorySink> sink;
  return ApplyTo(base, patch, [&](std::uint64_t targetSize) -> TTargetSink& {
    // This overwrites out before the base and patch are fully read, so neither may be a view of
    // it. The string must not be resized later, as the sink keeps a raw pointer into it.
    out.assign(targetSize, '\0');
    return sink.emplace(out.data());
  });
}

}  // namespace pellucid
