/*
 * Judges a stage change by its numbers alone and words the refusal for the caller to report.
 */
#include "app/StageTable.h"

namespace pellucid {

bool TStageTable::Allowed(std::uint8_t from, std::uint8_t to) {
  // Closed is final: this test must come first, or the next would allow 5 -> 5.
  if (from > kStageClosed || to > kStageClosed || from == kStageClosed) return false;
  if (to == kStageClosed) return true;
  if (from == kStageList && to == kStageList) return true;
  return to == from + 1;
}

std::string TStageTable::Fault(std::uint8_t from, std::uint8_t to, const char* where) {
  return "stage fault: " + std::to_string(from) + " -> " + std::to_string(to) + " refused in " +
         where;
}

}  // namespace pellucid
