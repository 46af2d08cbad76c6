#include "patch/ExecutablePatch.h"

#include <algorithm>

#include "patch/ReferenceMatch.h"

namespace pellucid {

namespace {

constexpr std::size_t kLabelBytes = 16;

std::uint64_t Fnv(std::string_view bytes) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
  return hash;
}

// The file with every reference replaced by a label of its target: a hash of the bytes there,
// read with the references blanked, so that an unchanged function has one label in both files.
std::string LabelledView(const TExecutable& exe, std::string_view file,
                         const std::vector<TReference>& references) {
  std::string blank(file);
  for (const TReference& r : references) SetReferenceValue(blank.data(), r, 0);
  std::string labelled = blank;
  for (const TReference& r : references) {
    const std::uint64_t target = TargetOf(exe, r, ReferenceValue(file, r));
    const std::optional<std::uint64_t> at = exe.OffsetOf(target);
    const std::uint64_t label = at ? Fnv(std::string_view(blank).substr(*at, kLabelBytes)) : 0;
    SetReferenceValue(labelled.data(), r, label);
  }
  return labelled;
}

bool SameLayout(const TExecutable& a, const TExecutable& b) {
  if (a.Kind != b.Kind || a.ImageBase != b.ImageBase || a.Slots != b.Slots ||
      a.Sections.size() != b.Sections.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.Sections.size(); ++i) {
    const TSection& x = a.Sections[i];
    const TSection& y = b.Sections[i];
    if (x.FileOffset != y.FileOffset || x.FileSize != y.FileSize || x.Address != y.Address ||
        x.MemorySize != y.MemorySize || x.Code != y.Code) {
      return false;
    }
  }
  return true;
}

bool SameReferences(const std::vector<TReference>& a, const std::vector<TReference>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const TReference& x, const TReference& y) {
                      return x.Offset == y.Offset && x.Width == y.Width && x.Tail == y.Tail &&
                             x.Relative == y.Relative;
                    });
}

std::uint64_t Difference(std::uint64_t actual, std::uint64_t predicted, unsigned width) {
  const std::uint64_t difference = actual - predicted;
  if (width == 8) return ZigZag(static_cast<std::int64_t>(difference));
  return ZigZag(static_cast<std::int32_t>(static_cast<std::uint32_t>(difference)));
}

}  // namespace

std::optional<TExecutableStreams> ExecutableStreams(std::string_view base,
                                                    std::string_view target) {
  const std::optional<TExecutable> baseExe = ReadExecutable(base);
  const std::optional<TExecutable> targetExe = ReadExecutable(target);
  if (!baseExe || !targetExe || baseExe->Kind != targetExe->Kind ||
      target.size() >= (std::size_t{1} << 31)) {
    return std::nullopt;
  }
  TExecutableStreams out;
  out.Kind = baseExe->Kind;
  const std::vector<TReference> baseReferences = FindReferences(*baseExe, base);
  const std::vector<TReference> targetReferences = FindReferences(*targetExe, target);
  const std::vector<TStep> steps =
      MatchSteps(LabelledView(*baseExe, base, baseReferences),
                 LabelledView(*targetExe, target, targetReferences), kMinGain);

  TStepMap map;
  for (const TStep& step : steps) {
    if (!map.Add(static_cast<std::uint64_t>(step.TargetStart),
                 static_cast<std::uint64_t>(step.BaseStart),
                 static_cast<std::uint64_t>(step.DiffLength),
                 TStepMap::MaxRegions(target.size()))) {
      return std::nullopt;
    }
  }
  map.Finish();

  // What the reader rebuilds before it sets the references: a predicted reference holds the
  // base's bytes, so that it costs nothing in the difference stream.
  std::string rebuilt(target);
  const TReferencePredictor predictor(*baseExe, base, *targetExe, map);
  for (const TReference& r : targetReferences) {
    const std::optional<std::uint64_t> predicted = predictor.Predict(r);
    if (!predicted) {
      PutNumber(out.Corrections, 0);
      continue;
    }
    PutNumber(out.Corrections, Difference(ReferenceValue(target, r), *predicted, r.Width));
    const std::uint64_t at = *map.BaseOf(r.Offset, r.Width);
    std::copy_n(base.data() + at, r.Width, rebuilt.data() + r.Offset);
  }
  const std::optional<TExecutable> rebuiltExe = ReadExecutable(rebuilt);
  if (!rebuiltExe || !SameLayout(*rebuiltExe, *targetExe) ||
      !SameReferences(FindReferences(*rebuiltExe, rebuilt), targetReferences)) {
    return std::nullopt;
  }
  out.Streams = StreamsOf(steps, base, rebuilt);
  return out;
}

}  // namespace pellucid
