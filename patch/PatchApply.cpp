#include "patch/PatchApply.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "patch/Executable.h"
#include "patch/LargeBlocks.h"
#include "patch/PatchDiff.h"
#include "patch/PatchFormat.h"
#include "patch/ReferenceMatch.h"
#include "patch/References.h"
#include "patch/StreamReader.h"
#include "patch/Workers.h"

namespace pellucid {

void TTargetSink::Write(const char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(size - done, kPiece);
    std::memcpy(Room(piece), bytes + done, piece);
    Wrote(piece);
    done += piece;
  }
}

namespace {

TPatchResult Damaged(std::string detail) { return {TPatchError::Damaged, std::move(detail)}; }

TPatchResult TargetDiffers() {
  return Damaged("the rebuilt target is not the one the patch names (SHA-256 differs)");
}

TPatchResult StreamDamaged(const char* stream, const TStreamReader& reader) {
  return Damaged(std::string("the ") + stream + " stream is damaged: " + reader.Error());
}

std::unique_ptr<TStreamReader> OpenStream(const TPatchStream& stream,
                                          std::string_view dictionary = {}) {
  if (stream.Coding == kZstdCoding) return std::make_unique<TZstdReader>(stream.Bytes);
  return std::make_unique<TLzmaReader>(stream.Bytes, stream.Coding, dictionary);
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

struct TStep {
  std::uint64_t Seek = 0;
  std::uint64_t DiffLength = 0;
  std::uint64_t ExtraLength = 0;
};

// One step of the control stream, checked against both sizes before any of it touches memory;
// basePosition moves by its seek.
TPatchResult ReadStep(TStreamReader& control, std::uint64_t baseSize, std::uint64_t left,
                      std::uint64_t& basePosition, TStep& step) {
  if (!control.ReadNumber(step.Seek) || !control.ReadNumber(step.DiffLength) ||
      !control.ReadNumber(step.ExtraLength)) {
    return StreamDamaged("control", control);
  }
  const std::int64_t move = UnZigZag(step.Seek);
  if (move < 0 ? static_cast<std::uint64_t>(-(move + 1)) >= basePosition
               : static_cast<std::uint64_t>(move) > baseSize - basePosition) {
    return Damaged("a step seeks outside the base");
  }
  basePosition += static_cast<std::uint64_t>(move);
  if (step.DiffLength > baseSize - basePosition || step.DiffLength > left ||
      step.ExtraLength > left - step.DiffLength) {
    return Damaged("a step runs past the end of the base or the target");
  }
  if (step.DiffLength == 0 && step.ExtraLength == 0) return Damaged("a step writes nothing");
  return {};
}

// Rebuilds the target step by step, the three streams read side by side.
TPatchResult ApplySteps(std::string_view baseBytes, const TPatchHeader& header, TTargetSink& sink) {
  const auto* base = reinterpret_cast<const unsigned char*>(baseBytes.data());
  const std::uint64_t targetSize = header.TargetSize;
  const std::unique_ptr<TStreamReader> control = OpenStream(header.Control);
  const std::unique_ptr<TStreamReader> diff = OpenStream(header.Diff);
  // New bytes are often old ones the matching left out.
  const std::unique_ptr<TStreamReader> extra = OpenStream(header.Extra, baseBytes);
  std::uint64_t basePosition = 0;
  std::uint64_t written = 0;
  while (written < targetSize) {
    TStep step;
    if (TPatchResult read =
            ReadStep(*control, baseBytes.size(), targetSize - written, basePosition, step);
        read.Error != TPatchError::None) {
      return read;
    }
    for (std::uint64_t done = 0; done < step.DiffLength;) {
      const auto piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(step.DiffLength - done, sink.kPiece));
      char* at = sink.Room(piece);
      if (!diff->Read(at, piece)) return StreamDamaged("difference", *diff);
      AddBase(at, base + basePosition + done, piece);
      sink.Wrote(piece);
      done += piece;
    }
    for (std::uint64_t done = 0; done < step.ExtraLength;) {
      const auto piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(step.ExtraLength - done, sink.kPiece));
      if (!extra->Read(sink.Room(piece), piece)) return StreamDamaged("extra", *extra);
      sink.Wrote(piece);
      done += piece;
    }
    basePosition += step.DiffLength;
    written += step.DiffLength + step.ExtraLength;
  }
  if (!control->AtEnd()) return StreamDamaged("control", *control);
  if (!diff->AtEnd()) return StreamDamaged("difference", *diff);
  if (!extra->AtEnd()) return StreamDamaged("extra", *extra);
  return {};
}

// Walks the control stream of an executable patch: each step is checked against both sizes,
// and the regions taken from the base against the bound such a patch allows, before visit
// sees it with the target and base offsets it starts at.
template <typename TVisit>
TPatchResult WalkSteps(std::uint64_t baseSize, const TPatchHeader& header, TVisit visit) {
  const std::uint64_t targetSize = header.TargetSize;
  const std::uint64_t maxRegions = TStepMap::MaxRegions(targetSize);
  const std::unique_ptr<TStreamReader> control = OpenStream(header.Control);
  std::uint64_t basePosition = 0;
  std::uint64_t written = 0;
  std::uint64_t regions = 0;
  while (written < targetSize) {
    TStep step;
    if (TPatchResult read = ReadStep(*control, baseSize, targetSize - written, basePosition, step);
        read.Error != TPatchError::None) {
      return read;
    }
    if (step.DiffLength > 0 && ++regions > maxRegions) {
      return Damaged("the patch has more steps than an executable patch may");
    }
    if (TPatchResult seen = visit(written, basePosition, step); seen.Error != TPatchError::None) {
      return seen;
    }
    basePosition += step.DiffLength;
    written += step.DiffLength + step.ExtraLength;
  }
  if (!control->AtEnd()) return StreamDamaged("control", *control);
  return {};
}

// The regions the steps take from the base.
TPatchResult ReadSteps(std::uint64_t baseSize, const TPatchHeader& header, TStepMap& steps) {
  const std::uint64_t limit = TStepMap::MaxRegions(header.TargetSize);
  return WalkSteps(baseSize, header,
                   [&](std::uint64_t written, std::uint64_t basePosition, const TStep& step) {
                     steps.Add(written, basePosition, step.DiffLength, limit);
                     return TPatchResult{};
                   });
}

// The difference stream into the regions the steps take from the base, each added to its base
// bytes; each stream's thread walks the control stream itself, so that none waits for another.
TPatchResult DecodeDifference(std::string_view base, const TPatchHeader& header, char* target) {
  const std::unique_ptr<TStreamReader> diff = OpenStream(header.Diff);
  const auto* from = reinterpret_cast<const unsigned char*>(base.data());
  TPatchResult walked =
      WalkSteps(base.size(), header,
                [&](std::uint64_t written, std::uint64_t basePosition, const TStep& step) {
                  if (!diff->Read(target + written, step.DiffLength)) {
                    return StreamDamaged("difference", *diff);
                  }
                  AddBase(target + written, from + basePosition, step.DiffLength);
                  return TPatchResult{};
                });
  if (walked.Error == TPatchError::None && !diff->AtEnd()) {
    return StreamDamaged("difference", *diff);
  }
  return walked;
}

// The extra stream into the bytes between those regions.
TPatchResult DecodeExtra(std::string_view base, const TPatchHeader& header, char* target) {
  const std::unique_ptr<TStreamReader> extra = OpenStream(header.Extra, base);
  TPatchResult walked =
      WalkSteps(base.size(), header, [&](std::uint64_t written, std::uint64_t, const TStep& step) {
        if (!extra->Read(target + written + step.DiffLength, step.ExtraLength)) {
          return StreamDamaged("extra", *extra);
        }
        return TPatchResult{};
      });
  if (walked.Error == TPatchError::None && !extra->AtEnd()) return StreamDamaged("extra", *extra);
  return walked;
}

const char* KindName(TExecutableKind kind) {
  switch (kind) {
    case TExecutableKind::Pe32:
      return "PE32";
    case TExecutableKind::Pe32Plus:
      return "PE32+";
    case TExecutableKind::Elf64:
      return "ELF x86-64";
    case TExecutableKind::None:
      break;
  }
  return "plain";
}

// The target's references get their values: the predicted one, or for a reference without a
// prediction the bytes the steps left there, each plus its correction.
TPatchResult SetReferences(const TReferencePredictor& predictor,
                           const std::vector<TReference>& references, char* target,
                           std::size_t targetSize, TStreamReader& corrections) {
  const std::string_view view(target, targetSize);
  for (const TReference& reference : references) {
    std::uint64_t correction = 0;
    if (!corrections.ReadNumber(correction)) return StreamDamaged("correction", corrections);
    const std::uint64_t predicted =
        predictor.Predict(reference).value_or(ReferenceValue(view, reference));
    SetReferenceValue(target, reference,
                      predicted + static_cast<std::uint64_t>(UnZigZag(correction)));
  }
  return {};
}

// The same for the references of the code, so many that their predictions, which depend only
// on the base, the steps and where each reference lies, are made on a few threads, a bounded
// batch at a time, while this one reads the corrections.
TPatchResult SetCodeReferences(const TReferencePredictor& predictor,
                               const std::vector<TReference>& references, char* target,
                               std::size_t targetSize, TStreamReader& corrections,
                               TWorkers& workers) {
  constexpr std::size_t kBatch = std::size_t{1} << 16;
  const std::string_view view(target, targetSize);
  const unsigned helpers = std::max(workers.Count(), 1u);
  std::vector<std::uint64_t> predicted;
  std::vector<std::uint64_t> read;
  for (std::size_t first = 0; first < references.size(); first += kBatch) {
    const std::size_t count = std::min(kBatch, references.size() - first);
    predicted.resize(count);
    read.resize(count);
    {
      std::vector<TJob<void>> parts;
      for (unsigned k = 0; k < helpers; ++k) {
        parts.push_back(workers.Start([&, k] {
          for (std::size_t i = count * k / helpers; i < count * (k + 1) / helpers; ++i) {
            const TReference& reference = references[first + i];
            predicted[i] = predictor.Predict(reference).value_or(ReferenceValue(view, reference));
          }
        }));
      }
      for (std::size_t i = 0; i < count; ++i) {
        if (!corrections.ReadNumber(read[i])) return StreamDamaged("correction", corrections);
      }
      for (TJob<void>& part : parts) part.Get();
    }
    for (std::size_t i = 0; i < count; ++i) {
      SetReferenceValue(target, references[first + i],
                        predicted[i] + static_cast<std::uint64_t>(UnZigZag(read[i])));
    }
  }
  return {};
}

// The same for the entries of a PE relocation table, which come first with an ELF file's
// table: the references' slots are read from the table.
TPatchResult SetEntries(const TReferencePredictor& predictor,
                        const std::vector<TRelocationEntry>& entries,
                        const std::vector<TRelocationEntry>& baseEntries, char* target,
                        std::size_t targetSize, TStreamReader& corrections) {
  const std::string_view view(target, targetSize);
  for (const TRelocationEntry& entry : entries) {
    const TReference slot{entry.Offset, 2, 0, false};
    std::uint64_t correction = 0;
    if (!corrections.ReadNumber(correction)) return StreamDamaged("correction", corrections);
    const std::uint64_t predicted =
        predictor.PredictEntry(entry, baseEntries).value_or(ReferenceValue(view, slot));
    SetReferenceValue(target, slot, predicted + static_cast<std::uint64_t>(UnZigZag(correction)));
  }
  return {};
}

TPatchResult OtherBase(const TPatchHeader& header, std::string_view base) {
  return {TPatchError::WrongBase, "the patch was made for another base (" +
                                      std::to_string(header.BaseSize) + " bytes, this one has " +
                                      std::to_string(base.size()) + ")"};
}

// How many bytes of the correction stream are decoded meanwhile, as a bound on the memory.
constexpr std::size_t kCorrectionsAhead = std::size_t{1} << 20;
// How much of the base's code teaches the target's sweeps its instruction forms meanwhile.
constexpr std::uint64_t kLearnBytes = 128 * 1024;

// An executable patch rebuilds the whole target in memory first: its references can only be
// found once its code is complete. Once the control stream is read, the difference and the
// extra streams fill their own parts of the target on threads of their own while this one
// checks the base; their errors count only for the base the patch names.
TPatchResult ApplyExecutable(std::string_view base, const TPatchHeader& header,
                             const std::function<TTargetSink&(std::uint64_t)>& sinkFor) {
  // Left uninitialised: the streams write every byte, and pages a failed patch never reached
  // are never touched.
  const std::unique_ptr<char, TFreeLarge> target(
      static_cast<char*>(AllocateLarge(static_cast<std::size_t>(header.TargetSize))));
  if (!target) throw std::bad_alloc();
  const std::string_view view(target.get(), header.TargetSize);
  TWorkers workers(TWorkers::ReaderThreads());
  TJob<TPatchResult> difference =
      workers.Start([&] { return DecodeDifference(base, header, target.get()); });
  TJob<TPatchResult> extra = workers.Start([&] { return DecodeExtra(base, header, target.get()); });
  const std::optional<TExecutable> baseExe = ReadExecutable(base);
  TJob<TInstructionDecoder> learning;
  if (baseExe) learning = workers.Start([&] { return LearnForms(*baseExe, base, kLearnBytes); });
  TStepMap steps;
  TPatchResult built = ReadSteps(base.size(), header, steps);
  const bool sameBase = Sha256Of(base) == header.BaseSha256;
  std::vector<TRelocationEntry> baseEntries;
  if (baseExe) baseEntries = RelocationEntries(*baseExe, base);
  const std::unique_ptr<TStreamReader> corrections = OpenStream(header.Corrections);
  if (built.Error == TPatchError::None) corrections->ReadAhead(kCorrectionsAhead);
  steps.Finish();
  const TPatchResult differenceBuilt = difference.Get();
  const TPatchResult extraBuilt = extra.Get();
  if (built.Error == TPatchError::None) {
    built = differenceBuilt.Error != TPatchError::None ? differenceBuilt : extraBuilt;
  }
  const std::optional<TInstructionDecoder> forms =
      learning.Started() ? std::optional(learning.Get()) : std::nullopt;
  if (!sameBase) return OtherBase(header, base);
  if (!baseExe || baseExe->Kind != header.Kind) {
    return {TPatchError::WrongBase, std::string("the patch was made for a ") +
                                        KindName(header.Kind) + " file and the base is " +
                                        (baseExe ? KindName(baseExe->Kind) : "none of those")};
  }
  if (built.Error != TPatchError::None) return built;
  const std::optional<TExecutable> unrelocated = ReadExecutable(view);
  if (!unrelocated || unrelocated->Kind != header.Kind) {
    return Damaged(std::string("the rebuilt target is not a ") + KindName(header.Kind) + " file");
  }
  const TReferencePredictor tablePredictor(*baseExe, base, *unrelocated, steps);
  if (TPatchResult set = SetEntries(tablePredictor, RelocationEntries(*unrelocated, view),
                                    baseEntries, target.get(), header.TargetSize, *corrections);
      set.Error != TPatchError::None) {
    return set;
  }
  if (TPatchResult set = SetReferences(tablePredictor, TableReferences(*unrelocated, view),
                                       target.get(), header.TargetSize, *corrections);
      set.Error != TPatchError::None) {
    return set;
  }
  const std::optional<TExecutable> targetExe = ReadExecutable(view);
  if (!targetExe) return Damaged("the rebuilt target's relocation table is damaged");
  TSweeps sweeps;
  sweeps.Workers = &workers;
  if (forms) sweeps.Forms = &*forms;
  const std::vector<TReference> references = FindReferences(*targetExe, view, sweeps);
  if (TPatchResult set =
          SetCodeReferences(TReferencePredictor(*baseExe, base, *targetExe, steps), references,
                            target.get(), header.TargetSize, *corrections, workers);
      set.Error != TPatchError::None) {
    return set;
  }
  if (!corrections->AtEnd()) return StreamDamaged("correction", *corrections);
  // Hashed while it is handed on.
  TJob<TSha256> digest = workers.Start([&] { return Sha256Of(view); });
  sinkFor(header.TargetSize).Write(view.data(), view.size());
  if (digest.Get() != header.TargetSha256) return TargetDiffers();
  return {};
}

// Hashes each piece as it is handed on, for the check of the whole target.
class THashingSink : public TTargetSink {
 public:
  explicit THashingSink(TTargetSink& inner) : Inner(inner) {}
  char* Room(std::size_t size) override { return Last = Inner.Room(size); }
  void Wrote(std::size_t size) override {
    Hasher.Add(Last, size);
    Inner.Wrote(size);
  }
  void Write(const char* bytes, std::size_t size) override {
    Hasher.Add(bytes, size);
    Inner.Write(bytes, size);
  }
  TSha256 Digest() { return Hasher.Digest(); }

 private:
  TTargetSink& Inner;
  char* Last = nullptr;
  TSha256Hasher Hasher;
};

}  // namespace

TPatchResult ApplyTo(std::string_view base, std::string_view patch,
                     const std::function<TTargetSink&(std::uint64_t)>& sinkFor) {
  TPatchHeader header;
  if (TPatchResult read = ReadPatchHeader(patch, header); read.Error != TPatchError::None) {
    return read;
  }
  if (header.BaseSize != base.size()) return OtherBase(header, base);
  if (header.Version != kLegacyPatchVersion && header.Kind != TExecutableKind::None) {
    return ApplyExecutable(base, header, sinkFor);
  }
  if (header.BaseSha256 != Sha256Of(base)) return OtherBase(header, base);
  TTargetSink& sink = sinkFor(header.TargetSize);
  if (header.Version == kLegacyPatchVersion) return ApplySteps(base, header, sink);
  THashingSink hashing(sink);
  if (TPatchResult built = ApplySteps(base, header, hashing); built.Error != TPatchError::None) {
    return built;
  }
  // A plain patch corrects no references, so it has no correction stream at all.
  if (!header.Corrections.Bytes.empty()) return Damaged("a plain patch holds corrections");
  if (hashing.Digest() != header.TargetSha256) return TargetDiffers();
  return {};
}

}  // namespace pellucid
