#pragma once
// What the writer and the reader of an executable patch both derive from the base and the
// steps: where a target byte came from in the base, where a base address went in the target,
// and so the value each reference of the target is predicted to hold.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "patch/Executable.h"
#include "patch/References.h"

namespace pellucid {

// The regions the steps take from the base, seen from either side.
class TStepMap {
 public:
  // Most regions an executable patch may have for a target of size bytes: far more than the
  // matching makes, and a bound on the reader's memory.
  static std::uint64_t MaxRegions(std::uint64_t targetSize) { return targetSize / 16 + 4096; }

  // In target order; false once more than limit regions were added.
  bool Add(std::uint64_t targetStart, std::uint64_t baseStart, std::uint64_t length,
           std::uint64_t limit);
  // Call once all regions are in, before BaseOf or TargetOf.
  void Finish();
  // The base offset of [targetOffset, targetOffset + width) when one region holds it whole.
  std::optional<std::uint64_t> BaseOf(std::uint64_t targetOffset, std::uint64_t width) const;
  // Where a base offset went, through the last-starting of the nearby regions that holds it.
  std::optional<std::uint64_t> TargetOf(std::uint64_t baseOffset) const;

 private:
  struct TRegion {
    std::uint32_t Target;
    std::uint32_t Base;
    std::uint32_t Length;
  };
  std::vector<TRegion> Regions;
  std::vector<std::uint32_t> ByBase;  // indices of Regions by base start
};

class TReferencePredictor {
 public:
  TReferencePredictor(const TExecutable& baseExe, std::string_view base,
                      const TExecutable& targetExe, const TStepMap& steps);

  // The value of a target reference the match puts beside base bytes: the target of a
  // reference of the same form in those bytes, carried over into the target file.
  std::optional<std::uint64_t> Predict(const TReference& reference) const;
  // The value of a target relocation entry the match puts beside an entry of the base's
  // table: the base entry's slot carried over, when it stays in the entry's page.
  std::optional<std::uint64_t> PredictEntry(const TRelocationEntry& entry,
                                            const std::vector<TRelocationEntry>& baseEntries) const;

 private:
  std::uint64_t CarriedOver(std::uint64_t baseTarget) const;

  const TExecutable& BaseExe;
  std::string_view Base;
  const TExecutable& TargetExe;
  const TStepMap& Steps;
};

}  // namespace pellucid
