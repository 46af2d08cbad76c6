#pragma once
// The stages of a run, numbered as the run log prints them, and the transitions allowed
// between them. Every change of stage is checked against the table; one outside it is a
// fault of the run, refused and reported.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace pellucid {

class TStageWork;
class TUpdateRun;

enum class TStage : std::uint8_t {
  List = 0,
  Download = 1,
  Unpack = 2,
  Confirm = 3,
  Launch = 4,
  Closed = 5,
};

// The number the run log prints.
constexpr int StageNumber(TStage stage) { return static_cast<int>(stage); }

class TStageTable {
 public:
  static bool Allowed(TStage from, TStage to);
  // The fault line of a transition outside the table.
  static std::string Fault(TStage from, TStage to, const char* where);
  // The work of every open stage, for run.
  static std::map<TStage, std::unique_ptr<TStageWork>> MakeWorks(TUpdateRun& run);
};

}  // namespace pellucid
