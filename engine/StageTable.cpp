// The stages of a run: each with the stage it hands on to and the object that does its work.
// A new stage is one file of its own and one row here.
#include <array>
#include <memory>

#include "engine/DownloadStage.h"
#include "engine/HandOverStage.h"
#include "engine/ListStage.h"
#include "engine/Stage.h"
#include "engine/UnpackStage.h"

namespace pellucid {

namespace {

template <typename TWork>
std::unique_ptr<TStageWork> Make(TUpdateRun& run) {
  return std::make_unique<TWork>(run);
}

struct TStageRow {
  TStage Stage;
  TStage Next;  // every open stage may also close; nothing leaves the closed stage
  std::unique_ptr<TStageWork> (*MakeWork)(TUpdateRun&);
};

constexpr std::array<TStageRow, 5> kStages = {{
    {TStage::List, TStage::Download, Make<TListStage>},
    {TStage::Download, TStage::Unpack, Make<TDownloadStage>},
    {TStage::Unpack, TStage::Confirm, Make<TUnpackStage>},
    {TStage::Confirm, TStage::Launch, Make<TConfirmStage>},
    {TStage::Launch, TStage::Closed, Make<TLaunchStage>},
}};

const TStageRow* RowOf(TStage stage) {
  for (const TStageRow& row : kStages) {
    if (row.Stage == stage) return &row;
  }
  return nullptr;
}

}  // namespace

bool TStageTable::Allowed(TStage from, TStage to) {
  const TStageRow* row = RowOf(from);
  if (!row) return false;
  // The run starts by entering the list stage it is already in.
  if (from == TStage::List && to == TStage::List) return true;
  return to == row->Next || to == TStage::Closed;
}

std::string TStageTable::Fault(TStage from, TStage to, const char* where) {
  return "stage fault: " + std::to_string(StageNumber(from)) + " -> " +
         std::to_string(StageNumber(to)) + " refused in " + where;
}

std::map<TStage, std::unique_ptr<TStageWork>> TStageTable::MakeWorks(TUpdateRun& run) {
  std::map<TStage, std::unique_ptr<TStageWork>> works;
  for (const TStageRow& row : kStages) works.emplace(row.Stage, row.MakeWork(run));
  return works;
}

}  // namespace pellucid
