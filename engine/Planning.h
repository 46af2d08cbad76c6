#pragma once
// The decision for one entry of the list: is its file current, prepared or downloaded
// already, or is its package to be fetched?
#include <optional>
#include <string>

#include "engine/RunState.h"

namespace pellucid {

class TPlanning {
 public:
  explicit TPlanning(TRunState& state) : state_(state) {}

  // True when the entry's package is to be fetched; logs the decision.
  bool CheckEntry(TUpdate& E);

 private:
  // The copies that may already wait (installed, prepared, downloaded), answering only when
  // one decides; then the versioned help file.
  std::optional<bool> JudgeWaitingCopies(TUpdate& E, const std::string& base);
  bool JudgeHelpFile(const TUpdate& E, const std::string& base);

  TRunState& state_;
};

}  // namespace pellucid
