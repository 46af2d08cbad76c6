#include "patch/ExecutablePatch.h"

#include <algorithm>
#include <functional>
#include <future>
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

// The file with every reference replaced by a label of its target: a hash of the bytes there,
// read with the references blanked, so that an unchanged function has one label in both files.
// A relocation entry keeps its type and gets the label of its slot's surroundings.
std::string LabelledView(const TExecutable& exe, std::string_view file,
                         const std::vector<TReference>& references,
                         const std::vector<TRelocationEntry>& entries) {
  std::string blank(file);
  for (const TReference& r : references) SetReferenceValue(blank.data(), r, 0);
  const auto labelAt = [&](std::uint64_t address) -> std::uint64_t {
    const std::optional<std::uint64_t> at = exe.OffsetOf(address);
    return at ? Fnv(std::string_view(blank).substr(*at, kLabelBytes)) : 0;
  };
  std::string labelled = blank;
  for (const TReference& r : references) {
    SetReferenceValue(labelled.data(), r, labelAt(TargetOf(exe, r, ReferenceValue(file, r))));
  }
  for (const TRelocationEntry& e : entries) {
    const TReference entry{e.Offset, 2, 0, false};
    const std::uint64_t value = ReferenceValue(file, entry);
    SetReferenceValue(labelled.data(), entry,
                      (value & 0xF000) | (labelAt(e.Page + (value & 0xFFF)) & 0xFFF));
  }
  return labelled;
}

// The second view: each reference labelled by its target as an address of the base, which
// toBase gives for the target file's.
std::string MatchedView(const TExecutable& exe, std::string_view file,
                        const std::vector<TReference>& references, std::string labelled,
                        const std::function<std::uint64_t(std::uint64_t)>& toBase) {
  for (const TReference& r : references) {
    SetReferenceValue(labelled.data(), r,
                      Fnv(std::to_string(toBase(TargetOf(exe, r, ReferenceValue(file, r))))));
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
  const std::string baseView = LabelledView(*baseExe, base, allBase, baseEntries);
  const std::string targetView = LabelledView(*targetExe, target, allTarget, targetEntries);

  // Two matchings, as the first cannot tell a call to a function whose first bytes changed
  // from a call elsewhere: the second labels each reference by its target's address in the
  // base, the target file's carried back through the first match. The second base view does
  // not depend on the first match, so its suffix array is sorted meanwhile.
  const std::string matchedBaseView =
      MatchedView(*baseExe, base, allBase, baseView, [](std::uint64_t address) { return address; });
  auto matchedIndex = std::async(std::launch::async, [&] { return TBaseIndex(matchedBaseView); });
  const std::optional<TStepMap> first =
      MapOf(MatchSteps(baseView, targetView, kMinGain), target.size());
  if (!first) return std::nullopt;
  const auto carriedBack = [&](std::uint64_t address) -> std::uint64_t {
    if (const std::optional<std::uint64_t> offset = targetExe->OffsetOf(address)) {
      if (const std::optional<std::uint64_t> at = first->BaseOf(*offset, 1)) {
        if (const std::optional<std::uint64_t> moved = baseExe->AddressOf(*at)) return *moved;
      }
    }
    return ~address;  // no base address: a label unlike those of the base
  };
  const std::vector<TStep> steps =
      MatchSteps(matchedIndex.get(),
                 MatchedView(*targetExe, target, allTarget, targetView, carriedBack), kMinGain);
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
