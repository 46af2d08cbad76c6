#include "patch/ReferenceMatch.h"

#include <algorithm>

namespace pellucid {

bool TStepMap::Add(std::uint64_t targetStart, std::uint64_t baseStart, std::uint64_t length,
                   std::uint64_t limit) {
  if (length == 0) return true;
  if (Regions.size() >= limit) return false;
  Regions.push_back({static_cast<std::uint32_t>(targetStart), static_cast<std::uint32_t>(baseStart),
                     static_cast<std::uint32_t>(length)});
  return true;
}

void TStepMap::Finish() {
  ByBase.resize(Regions.size());
  for (std::uint32_t i = 0; i < ByBase.size(); ++i) ByBase[i] = i;
  std::stable_sort(ByBase.begin(), ByBase.end(), [&](std::uint32_t a, std::uint32_t b) {
    return Regions[a].Base < Regions[b].Base;
  });
}

std::optional<std::uint64_t> TStepMap::BaseOf(std::uint64_t targetOffset,
                                              std::uint64_t width) const {
  auto after = std::upper_bound(
      Regions.begin(), Regions.end(), targetOffset,
      [](std::uint64_t offset, const TRegion& region) { return offset < region.Target; });
  if (after == Regions.begin()) return std::nullopt;
  const TRegion& region = *(after - 1);
  if (targetOffset + width > std::uint64_t{region.Target} + region.Length) return std::nullopt;
  return region.Base + (targetOffset - region.Target);
}

std::optional<std::uint64_t> TStepMap::TargetOf(std::uint64_t baseOffset) const {
  // Regions overlap in the base; a few of those starting before the offset are looked at.
  constexpr int kLookBack = 8;
  auto after = std::upper_bound(
      ByBase.begin(), ByBase.end(), baseOffset,
      [&](std::uint64_t offset, std::uint32_t index) { return offset < Regions[index].Base; });
  for (int i = 0; i < kLookBack && after != ByBase.begin(); ++i) {
    --after;
    const TRegion& region = Regions[*after];
    if (baseOffset - region.Base < region.Length) return region.Target + (baseOffset - region.Base);
  }
  return std::nullopt;
}

TReferencePredictor::TReferencePredictor(const TExecutable& baseExe, std::string_view base,
                                         const TExecutable& targetExe, const TStepMap& steps)
    : BaseExe(baseExe), Base(base), TargetExe(targetExe), Steps(steps) {}

std::optional<std::uint64_t> TReferencePredictor::Predict(const TReference& reference) const {
  const std::optional<std::uint64_t> at = Steps.BaseOf(reference.Offset, reference.Width);
  if (!at) return std::nullopt;
  // The base holds a reference of the same form there whenever the instructions around it
  // matched, so the base is never decoded for it.
  TReference found = reference;
  found.Offset = static_cast<std::uint32_t>(*at);
  const std::uint64_t baseTarget = pellucid::TargetOf(BaseExe, found, ReferenceValue(Base, found));
  return ValueFor(TargetExe, reference, CarriedOver(baseTarget));
}

std::optional<std::uint64_t> TReferencePredictor::PredictEntry(
    const TRelocationEntry& entry, const std::vector<TRelocationEntry>& baseEntries) const {
  const std::optional<std::uint64_t> at = Steps.BaseOf(entry.Offset, 2);
  if (!at) return std::nullopt;
  auto found = std::lower_bound(
      baseEntries.begin(), baseEntries.end(), *at,
      [](const TRelocationEntry& e, std::uint64_t offset) { return e.Offset < offset; });
  if (found == baseEntries.end() || found->Offset != *at) return std::nullopt;
  const std::uint64_t value = ReferenceValue(Base, {found->Offset, 2, 0, false});
  const std::uint64_t slot = CarriedOver(found->Page + (value & 0xFFF));
  if (slot < entry.Page || slot - entry.Page >= 0x1000) return std::nullopt;
  return (value & 0xF000) | (slot - entry.Page);
}

// Through the match where the base's target has bytes in a region, else by how far its section
// moved, else unchanged.
std::uint64_t TReferencePredictor::CarriedOver(std::uint64_t baseTarget) const {
  if (const std::optional<std::uint64_t> offset = BaseExe.OffsetOf(baseTarget)) {
    if (const std::optional<std::uint64_t> moved = Steps.TargetOf(*offset)) {
      if (const std::optional<std::uint64_t> address = TargetExe.AddressOf(*moved)) return *address;
    }
  }
  const std::optional<std::size_t> section = BaseExe.SectionAt(baseTarget);
  if (section && *section < TargetExe.Sections.size()) {
    return baseTarget - BaseExe.Sections[*section].Address + TargetExe.Sections[*section].Address;
  }
  return baseTarget;
}

}  // namespace pellucid
