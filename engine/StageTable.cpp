#include <array>
#include <utility>

#include "engine/Stage.h"

namespace pellucid {

namespace {

// Every open stage may also close; nothing leaves the closed stage.
constexpr std::array<std::pair<TStage, TStage>, 5> kForward = {{
    {TStage::List, TStage::List},  // the start of the run
    {TStage::List, TStage::Download},
    {TStage::Download, TStage::Unpack},
    {TStage::Unpack, TStage::Confirm},
    {TStage::Confirm, TStage::Launch},
}};

}  // namespace

bool TStageTable::Allowed(TStage from, TStage to) {
  if (from > TStage::Closed || to > TStage::Closed || from == TStage::Closed) return false;
  if (to == TStage::Closed) return true;
  for (const auto& [a, b] : kForward) {
    if (a == from && b == to) return true;
  }
  return false;
}

std::string TStageTable::Fault(TStage from, TStage to, const char* where) {
  return "stage fault: " + std::to_string(StageNumber(from)) + " -> " +
         std::to_string(StageNumber(to)) + " refused in " + where;
}

}  // namespace pellucid
