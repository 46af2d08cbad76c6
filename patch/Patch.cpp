#include "patch/Patch.h"

#include <future>
#include <optional>
#include <stdexcept>

#include "patch/ExecutablePatch.h"
#include "patch/PatchApply.h"
#include "patch/PatchCompress.h"
#include "patch/PatchDiff.h"
#include "patch/PatchFormat.h"

namespace pellucid {

namespace {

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

void CheckTargetSize(std::string_view target) {
  if (target.size() > kMaxPatchTarget) {
    throw std::length_error("a patch target must not exceed 1 GiB");
  }
}

TPatchHeader HeaderFor(std::string_view base, std::string_view target) {
  TPatchHeader header;
  header.BaseSize = base.size();
  header.BaseSha256 = Sha256Of(base);
  header.TargetSize = target.size();
  return header;
}

std::string Joined(const TPatchHeader& header) {
  std::string patch = WritePatchHeader(header);
  for (const TPatchStream* stream :
       {&header.Control, &header.Diff, &header.Extra, &header.Corrections}) {
    patch += stream->Bytes;
  }
  return patch;
}

}  // namespace

std::string MakePatch(std::string_view base, std::string_view target) {
  CheckTargetSize(target);
  TPatchHeader header = HeaderFor(base, target);
  header.TargetSha256 = Sha256Of(target);
  std::optional<TExecutableStreams> executable = ExecutableStreams(base, target);
  TPatchStreams plain;
  if (executable) {
    header.Kind = executable->Kind;
  } else {
    plain = DiffStreams(base, target, kMinGain);
  }
  const TPatchStreams& streams = executable ? executable->Streams : plain;
  // The streams are compressed at once, each on a thread of its own: the strongest LZMA2
  // settings take most of the time, and the longest stream then bounds it.
  auto control = std::async(std::launch::async, [&] { return CompressSmallest(streams.Control); });
  auto diff = std::async(std::launch::async, [&] { return CompressSmallest(streams.Diff); });
  auto extra =
      std::async(std::launch::async, [&] { return CompressSmallest(streams.Extra, base); });
  // A plain patch has no corrections, and no stream for them at all.
  const TCompressedStream corrections =
      executable ? CompressSmallest(executable->Corrections) : TCompressedStream{};
  const TCompressedStream controlBytes = control.get();
  const TCompressedStream diffBytes = diff.get();
  const TCompressedStream extraBytes = extra.get();
  header.Control = {controlBytes.Coding, controlBytes.Bytes};
  header.Diff = {diffBytes.Coding, diffBytes.Bytes};
  header.Extra = {extraBytes.Coding, extraBytes.Bytes};
  header.Corrections = {corrections.Coding, corrections.Bytes};
  return Joined(header);
}

std::string MakeLegacyPatch(std::string_view base, std::string_view target) {
  CheckTargetSize(target);
  const TPatchStreams streams = DiffStreams(base, target, kLegacyMinGain);
  const std::string control = CompressZstd(streams.Control);
  const std::string diff = CompressZstd(streams.Diff);
  const std::string extra = CompressZstd(streams.Extra);
  TPatchHeader header = HeaderFor(base, target);
  header.Version = kLegacyPatchVersion;
  header.Control.Bytes = control;
  header.Diff.Bytes = diff;
  header.Extra.Bytes = extra;
  return Joined(header);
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
