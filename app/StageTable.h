#pragma once
// The stage numbers of the run and the transitions allowed between them. Every change of
// stage is checked here; one outside the table is a fault of the run, refused and reported.
#include <cstdint>
#include <string>

namespace pellucid {

enum : std::uint8_t {
  kStageList = 0,
  kStageDownload = 1,
  kStageUnpack = 2,
  kStageConfirm = 3,
  kStageLaunch = 4,
  kStageClosed = 5,
};

class TStageTable {
 public:
  // True when the run may go from one stage to the other: each stage to the next in order,
  // any open stage to closed, and the list stage to itself when the run starts.
  static bool Allowed(std::uint8_t from, std::uint8_t to);
  // The fault line of a transition outside the table.
  static std::string Fault(std::uint8_t from, std::uint8_t to, const char* where);
};

}  // namespace pellucid
