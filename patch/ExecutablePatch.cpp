#include "patch/ExecutablePatch.h"

#include <algorithm>
#include <functional>
#include <string>

#include "patch/ReferenceMatch.h"

namespace pellucid {

namespace {

constexpr std::size_t kLabelBytes = 16;

std::uint64_t Fnv(std::string_view bytes) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
  return hash;
}

// The label of an address: a hash of the bytes there, read with the references blanked, so
// that an unchanged function has one label in both files.
class TLabels {
 public:
  TLabels(const TExecutable& exe, std::string_view file, const std::vector<TReference>& references)
      : Exe(exe), Blank(file) {
    for (const TReference& r : references) SetReferenceValue(Blank.data(), r, 0);
  }
  std::uint64_t At(std::uint64_t address) const {
    const std::optional<std::uint64_t> at = Exe.OffsetOf(address);
    return at ? Fnv(std::string_view(Blank).substr(*at, kLabelBytes)) : 0;
  }
  const std::string& Blanked() const { return Blank; }

 private:
  const TExecutable& Exe;
  std::string Blank;
};

// The file with every reference replaced by the label of its target, as labelOf gives it. A
// relocation entry keeps its type and gets the label of its slot's surroundings.
std::string LabelledView(const TExecutable& exe, std::string_view file,
                         const std::vector<TReference>& references,
                         const std::vector<TRelocationEntry>& entries, const TLabels& labels,
                         const std::function<std::uint64_t(std::uint64_t)>& labelOf) {
  std::string labelled = labels.Blanked();
  for (const TReference& r : references) {
    SetReferenceValue(labelled.data(), r, labelOf(TargetOf(exe, r, ReferenceValue(file, r))));
  }
  for (const TRelocationEntry& e : entries) {
    const TReference entry{e.Offset, 2, 0, false};
    const std::uint64_t value = ReferenceValue(file, entry);
    SetReferenceValue(labelled.data(), entry,
                      (value & 0xF000) | (labels.At(e.Page + (value & 0xFFF)) & 0xFFF));
  }
  return labelled;
}

std::optional<TStepMap> MapOf(const std::vector<TStep>& steps, std::uint64_t targetSize) {
  TStepMap map;
  for (const TStep& step : steps) {
    if (!map.Add(static_cast<std::uint64_t>(step.TargetStart),
                 static_cast<std::uint64_t>(step.BaseStart),
                 static_cast<std::uint64_t>(step.DiffLength), TStepMap::MaxRegions(targetSize))) {
      return std::nullopt;
    }
  }
  map.Finish();
  return map;
}

// Sections and relocation table; the slots the table names only when slots is set.
bool SameLayout(const TExecutable& a, const TExecutable& b, bool slots) {
  if (a.Kind != b.Kind || a.ImageBase != b.ImageBase || (slots && a.Slots != b.Slots) ||
      a.RelocationStart != b.RelocationStart || a.RelocationEnd != b.RelocationEnd ||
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

bool SameEntries(const std::vector<TRelocationEntry>& a, const std::vector<TRelocationEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const TRelocationEntry& x, const TRelocationEntry& y) {
                      return x.Offset == y.Offset && x.Page == y.Page;
                    });
}

// The difference of two values of width bytes, sign-extended from that width.
std::uint64_t Difference(std::uint64_t actual, std::uint64_t predicted, unsigned width) {
  const unsigned unused = 64 - 8 * width;
  return ZigZag(static_cast<std::int64_t>((actual - predicted) << unused) >> unused);
}

// Records the correction of one value; a predicted one takes the base's bytes in rebuilt.
void Correct(std::string& corrections, std::string& rebuilt, std::string_view base,
             std::string_view target, const TReference& r,
             const std::optional<std::uint64_t>& predicted, const TStepMap& map) {
  if (!predicted) {
    PutNumber(corrections, 0);
    return;
  }
  PutNumber(corrections, Difference(ReferenceValue(target, r), *predicted, r.Width));
  const std::uint64_t at = *map.BaseOf(r.Offset, r.Width);
  std::copy_n(base.data() + at, r.Width, rebuilt.data() + r.Offset);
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
  const std::vector<TRelocationEntry> baseEntries = RelocationEntries(*baseExe, base);
  const std::vector<TRelocationEntry> targetEntries = RelocationEntries(*targetExe, target);
  const std::vector<TReference> targetTable = TableReferences(*targetExe, target);
  const auto withTable = [](std::vector<TReference> references, std::vector<TReference> table) {
    references.insert(references.end(), table.begin(), table.end());
    return references;
  };
  const std::vector<TReference> allBase =
      withTable(baseReferences, TableReferences(*baseExe, base));
  const std::vector<TReference> allTarget = withTable(targetReferences, targetTable);
  const TLabels baseLabels(*baseExe, base, allBase);
  const TLabels targetLabels(*targetExe, target, allTarget);
  const std::string baseView =
      LabelledView(*baseExe, base, allBase, baseEntries, baseLabels,
                   [&](std::uint64_t address) { return baseLabels.At(address); });
  const std::string targetView =
      LabelledView(*targetExe, target, allTarget, targetEntries, targetLabels,
                   [&](std::uint64_t address) { return targetLabels.At(address); });

  // Two matchings against one index of the base, as the first cannot tell a call to a function
  // whose first bytes changed from a call elsewhere: the second labels each target reference by
  // the base's label of where the first match carries its target back to.
  const TBaseIndex baseIndex(baseView);
  const std::optional<TStepMap> first =
      MapOf(MatchSteps(baseIndex, targetView, kMinGain), target.size());
  if (!first) return std::nullopt;
  const auto carriedBack = [&](std::uint64_t address) -> std::uint64_t {
    if (const std::optional<std::uint64_t> offset = targetExe->OffsetOf(address)) {
      if (const std::optional<std::uint64_t> at = first->BaseOf(*offset, 1)) {
        if (const std::optional<std::uint64_t> moved = baseExe->AddressOf(*at)) {
          return baseLabels.At(*moved);
        }
      }
    }
    return Fnv(std::to_string(address));  // no base address: a label unlike those of the base
  };
  const std::vector<TStep> steps = MatchSteps(
      baseIndex,
      LabelledView(*targetExe, target, allTarget, targetEntries, targetLabels, carriedBack),
      kMinGain);
  const std::optional<TStepMap> second = MapOf(steps, target.size());
  if (!second) return std::nullopt;
  const TStepMap& map = *second;

  // What the reader rebuilds before it sets the relocation entries and then the references: a
  // predicted value holds the base's bytes, so that it costs nothing in the difference stream.
  std::string rebuilt(target);
  const TReferencePredictor predictor(*baseExe, base, *targetExe, map);
  for (const TRelocationEntry& e : targetEntries) {
    Correct(out.Corrections, rebuilt, base, target, {e.Offset, 2, 0, false},
            predictor.PredictEntry(e, baseEntries), map);
  }
  for (const TReference& r : targetTable) {
    Correct(out.Corrections, rebuilt, base, target, r, predictor.Predict(r), map);
  }
  for (const TReference& r : targetReferences) {
    Correct(out.Corrections, rebuilt, base, target, r, predictor.Predict(r), map);
  }
  // The reader must find the same entries and table in what the steps give, and the same
  // references once those are set.
  std::string entriesSet = rebuilt;
  for (const TRelocationEntry& e : targetEntries) {
    std::copy_n(target.data() + e.Offset, 2, entriesSet.data() + e.Offset);
  }
  for (const TReference& r : targetTable) {
    std::copy_n(target.data() + r.Offset, r.Width, entriesSet.data() + r.Offset);
  }
  const std::optional<TExecutable> rebuiltExe = ReadExecutable(rebuilt);
  const std::optional<TExecutable> entriesSetExe = ReadExecutable(entriesSet);
  if (!rebuiltExe || !SameLayout(*rebuiltExe, *targetExe, false) ||
      !SameEntries(RelocationEntries(*rebuiltExe, rebuilt), targetEntries) ||
      !SameReferences(TableReferences(*rebuiltExe, rebuilt), targetTable) || !entriesSetExe ||
      !SameLayout(*entriesSetExe, *targetExe, true) ||
      !SameReferences(FindReferences(*entriesSetExe, entriesSet), targetReferences)) {
    return std::nullopt;
  }
  out.Streams = StreamsOf(steps, base, rebuilt);
  return out;
}

}  // namespace pellucid
